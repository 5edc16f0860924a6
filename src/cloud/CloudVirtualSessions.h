#pragma once

// The point database's cloud side on the real cloud link: its update session
// on the core cloud network's device and its command session spawned from
// the core session "Core". Either answers "no cloud link" (1) while the link,
// the core network or "Core" is missing.

// Installs the record in the point database (VirtualManager_SetSessions);
// it takes effect at the next VirtualManager_Initialize.
void CloudVirtualSessions_Install(void);
// Back to the point database's default ("no cloud link").
void CloudVirtualSessions_Uninstall(void);

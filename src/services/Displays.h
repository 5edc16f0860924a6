#pragma once
#include "foundation/LinkedList.h"
#include "foundation/wString.h"

#include <cstdint>

// The display registry: the display descriptions that running logic
// applications offer, listed to the cloud with a digest (an unchanged list
// is not sent again), one uploaded through the file-transfer client on
// request, and the unit's start page "startpage.widget". Its commands come
// on its own session and are served only for an authenticated sender.

struct ComMessage;
struct wComSession;
typedef struct json_t json_t;

#define DISPLAYS_APP_ID "383375b8-09c4-4b0e-8add-ace43cf7e2b6"
#define DISPLAYS_STARTPAGE "startpage.widget"

struct Displays {
    wString folder;
    wComSession* session;
    LinkedList displays;   // of json_t descriptors, one reference each, in registration order
};

extern Displays* g_Displays;

// 0; 1 a registry is live already (nothing changes); -1 no memory; -2 failed.
int Displays_InitializeGlobal(void);
// 0; -1 the folder cannot be created.
int Displays_Initialize(Displays* registry, const char* folder);
int Displays_InitializePtr(const char* folder, Displays** out);
// 0 added (one reference kept); 1 that "uuid" is registered already; -1
// "uuid" is no canonical uuid text (it names a file under /tmp).
int Displays_RegisterDisplay(Displays* registry, json_t* display);
void Displays_UnregisterDisplay(Displays* registry, json_t* display);
json_t* Displays_GetDisplay(Displays* registry, const char* uuid);
int Displays_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
// 0 released; 1 refused while descriptors are registered.
int Displays_Dispose(Displays* registry);
int Displays_DisposePtr(Displays** registry);
int Displays_DisposeGlobal(void);
// Drops every registered descriptor and frees the registry (the program's
// exit: the logic applications are gone).
void Displays_DisposeForce(void);
// Walks the folder's entries and keeps nothing (nothing registers from
// files); 0, also when the folder does not open. Nothing calls it.
int Displays_LoadPath(Displays* registry, const char* path);

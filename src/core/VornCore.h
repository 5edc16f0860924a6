#pragma once
#include <cstdint>

// The one core object of the controller. It owns the device identity, the
// configuration, the reboot deadline and the process time zone.
struct VornCore {
    uint8_t rebootNow;
    uint8_t shutdown;
    uint8_t firstStart;
    uint8_t otaCheckDone;
    uint8_t timezoneSet; // set once TZ has been applied; calendar values wait for it
};

extern VornCore g_VornCore;

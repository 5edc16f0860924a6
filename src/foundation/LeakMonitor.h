#pragma once
#include <cstdint>

// Watches the leak tracker's stack records while the system runs: every
// 5 s each record's outstanding count and bytes are compared with the last
// look; a stack that keeps growing for 5 looks is flagged, its growth rate
// smoothed, and a severity of 1-100 says how soon the growth would use up a
// budget of 983040 bytes. One thread; stepped from the core's work cycle.

enum {
    LEAKMONITOR_INTERVAL_MS = 5000,
    LEAKMONITOR_STREAK = 5,            // looks of growth before a stack counts as leaking
    LEAKMONITOR_BUDGET = 983040,       // bytes
    LEAKMONITOR_SEVERITY_SCALE = 12000, // seconds to exhaustion that give severity 1
    LEAKMONITOR_RENOTIFY_MS = 60000,
    LEAKMONITOR_RENOTIFY_CHANGE = 10,  // severity change that is news again
    LEAKMONITOR_FREE_HEAP = 1048576,
};

enum { LEAKMONITOR_WATCHING = 0, LEAKMONITOR_CONFIRMED = 1, LEAKMONITOR_FLAGGED = 2 };

// One per tracker stack record, at the same index; zero when not in use.
struct LeakMonitorRecord {
    uint32_t hash; // of the watched stack record; 0 = not in use
    int32_t lastOutstanding;
    uint32_t lastBytes;
    int32_t streak;
    float rate;               // smoothed growth, bytes per second
    uint8_t severity;         // 0, or 1-100 while the streak is 5 or more
    uint8_t notifiedSeverity; // at the last notification
    int32_t state;            // LEAKMONITOR_WATCHING, _CONFIRMED, _FLAGGED
    uint64_t notifiedAt;      // monotonic ms of the last notification
};

// Handed to the callback; valid during the call only (reused every time).
struct LeakMonitorNotification {
    uint32_t hash;
    uint8_t severity; // 0 when the leak has ended
    int32_t outstanding;
    float rate;                      // bytes per second
    uint32_t secondsToExhaustion;    // budget / rate, 0 when rate is 0, saturated
    const uint32_t* returnAddresses; // each with its top two bits made 01
    const uint32_t* secondary;
    int32_t depth;
    const char* task;
};

typedef void (*LeakMonitorCallback)(const LeakMonitorNotification* notification);

struct LeakMonitorSummary {
    int32_t leakers;
    int32_t totalOutstanding;
    float combinedRate;
    uint32_t combinedSeconds; // to exhaustion at the combined rate, saturated
    uint8_t combinedSeverity;
    uint8_t maxSeverity;
    uint32_t freeHeap; // always LEAKMONITOR_FREE_HEAP
};

// Stores the callback (NULL: none), forgets every record and becomes active;
// the first LeakMonitor_Work looks at once.
void LeakMonitor_Init(LeakMonitorCallback callback);
// One step at now (monotonic ms): 0 a look was made, 1 nothing to do
// (inactive, paused, not due, or the tracker not running).
int LeakMonitor_Work(uint64_t now);
void LeakMonitor_Pause(void);
void LeakMonitor_Resume(void);
uint8_t LeakMonitor_GetMaxSeverity(void); // 0 when not active
void LeakMonitor_GetSummary(LeakMonitorSummary* summary); // all zero when not active
void LeakMonitor_DumpActive(void);
// When active: logs the final state, forgets the callback, becomes inactive.
void LeakMonitor_Dispose(void);
const LeakMonitorRecord* LeakMonitor_GetRecords(void); // LEAKTRACKER_MAX_STACKS records

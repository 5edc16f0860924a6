#pragma once
#include <cstdint>
#include <ctime>

// Clocks of the system in unsigned 64-bit milliseconds. Periods, time-outs
// and task due times use the monotonic clock; stamps, calendars and files
// use the wall clock.

extern uint8_t g_SystemTimeMS_IsSet; // 1 once SetSystemTimeMS set a non-zero time

uint64_t SystemTimeMS(uint64_t* out);       // wall-clock ms since 1970; also stored through out
uint32_t SystemTime(void);                  // wall-clock seconds since 1970
uint64_t SystemMonotonicMS(uint64_t* out);  // monotonic ms; also stored through out
uint32_t SystemMonotonic(void);             // monotonic seconds
// 0 clock set, 1 nothing done (already within 1000 ms), -1 the platform refused.
int SetSystemTimeMS(const uint64_t* timeMS);

// The clock sources, replaceable so that tests never read or set the host
// clock. A NULL member keeps the platform's own.
struct SystemTimeHooks {
    void (*readRealtime)(struct timespec* ts);
    void (*readMonotonic)(struct timespec* ts);
    int (*setRealtime)(const struct timeval* tv); // 0 ok, -1 refused
};
void SystemTime_SetHooks(const SystemTimeHooks* hooks); // NULL restores the platform clocks
// Forgets the last values returned, as at process start (tests only).
void SystemTime_ResetHistory(void);

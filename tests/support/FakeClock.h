/*
 * Serves SystemTime from two static millisecond counters through hooks, so time stands still until
 * a test or SetWall writes them; Remove leaves their values and refuseSet as they are for the next
 * Install.
 */
#pragma once
// Injected wall and monotonic clocks: tests never read or set the host clock.
#include "foundation/SystemTime.h"
#include <cstdint>
#include <sys/time.h>

struct FakeClock {
    static inline uint64_t wallMS = 1704283207500ull; // 2024-01-03 12:00:07.500 UTC
    static inline uint64_t monoMS = 1000000ull;
    static inline bool refuseSet = false;

    static void Install()
    {
        // Static, so the pointer handed over stays valid after Install returns.
        static const SystemTimeHooks hooks = {ReadWall, ReadMono, SetWall};
        SystemTime_ResetHistory();
        SystemTime_SetHooks(&hooks);
    }
    static void Remove()
    {
        SystemTime_SetHooks(nullptr);
        SystemTime_ResetHistory();
    }

private:
    static void ToTs(uint64_t ms, struct timespec* ts)
    {
        ts->tv_sec = (time_t)(ms / 1000);
        // The remainder keeps tv_nsec below one second: 1704283207500 gives 500000000.
        ts->tv_nsec = (long)(ms % 1000) * 1000000L;
    }
    static void ReadWall(struct timespec* ts) { ToTs(wallMS, ts); }
    static void ReadMono(struct timespec* ts) { ToTs(monoMS, ts); }
    static int SetWall(const struct timeval* tv)
    {
        if (refuseSet)
            return -1;
        // Microseconds below a whole millisecond are dropped: 1999 adds 1.
        wallMS = (uint64_t)tv->tv_sec * 1000 + (uint64_t)tv->tv_usec / 1000;
        return 0;
    }
};

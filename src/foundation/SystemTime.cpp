/*
 * Reads the wall and monotonic clocks, through the hooks when they are set, and turns both into
 * milliseconds. The seconds functions divide the millisecond results. Wall-clock reads remember
 * their last value to report a clock that went backwards; setting the clock starts with such a
 * read.
 */
#include "foundation/SystemTime.h"

#include <cinttypes>
#include <cstdio>
#include <sys/time.h>

uint8_t g_SystemTimeMS_IsSet = 0;

static uint64_t s_lastTimeMS = 0;
static uint32_t s_lastTime = 0;
static uint64_t s_lastMonotonicMS = 0;
static SystemTimeHooks s_hooks = {NULL, NULL, NULL};

void SystemTime_SetHooks(const SystemTimeHooks* hooks)
{
    if (hooks == NULL)
        s_hooks = SystemTimeHooks{NULL, NULL, NULL};
    else
        s_hooks = *hooks;
}

void SystemTime_ResetHistory(void)
{
    s_lastTimeMS = 0;
    s_lastTime = 0;
    s_lastMonotonicMS = 0;
    g_SystemTimeMS_IsSet = 0;
}

static uint64_t SystemTime_ToMS(const struct timespec* ts)
{
    // Fractions of a millisecond are cut off: 1 s and 250999999 ns give 1250.
    return (uint64_t)ts->tv_sec * 1000u + (uint64_t)ts->tv_nsec / 1000000u;
}

uint64_t SystemTimeMS(uint64_t* out)
{
    struct timespec ts = {0, 0};
    if (s_hooks.readRealtime != NULL)
        s_hooks.readRealtime(&ts);
    else
        clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t ms = SystemTime_ToMS(&ts);
    // A backward step is only reported; the earlier time is still returned and becomes the new
    // reference.
    if (ms < s_lastTimeMS)
        printf("Warning! SystemTimeMS har been reversed by %" PRIu64 " ms!\r\n", s_lastTimeMS - ms);
    s_lastTimeMS = ms;
    if (out != NULL)
        *out = ms;
    return ms;
}

uint32_t SystemTime(void)
{
    uint32_t seconds = (uint32_t)(SystemTimeMS(NULL) / 1000u);
    if (seconds < s_lastTime)
        printf("Warning! SystemTime har been reversed!\r\n");
    s_lastTime = seconds;
    return seconds;
}

uint64_t SystemMonotonicMS(uint64_t* out)
{
    struct timespec ts = {0, 0};
    if (s_hooks.readMonotonic != NULL)
        s_hooks.readMonotonic(&ts);
    else
        clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = SystemTime_ToMS(&ts);
    s_lastMonotonicMS = ms;
    if (out != NULL)
        *out = ms;
    return ms;
}

uint32_t SystemMonotonic(void) { return (uint32_t)(SystemMonotonicMS(NULL) / 1000u); }

int SetSystemTimeMS(const uint64_t* timeMS)
{
    // A NULL pointer counts as time 0.
    uint64_t t = timeMS != NULL ? *timeMS : 0;
    uint64_t now = SystemTimeMS(NULL);
    // Subtracts the smaller from the larger because an unsigned difference would wrap.
    uint64_t diff = now > t ? now - t : t - now;
    if (diff < 1000)
        return 1;
    struct timeval tv;
    // Splits the milliseconds into whole seconds and microseconds: 1234567 becomes 1234 s and
    // 567000 us.
    tv.tv_sec = (time_t)(t / 1000u);
    tv.tv_usec = (suseconds_t)((t % 1000u) * 1000u);
    int rc = s_hooks.setRealtime != NULL ? s_hooks.setRealtime(&tv) : settimeofday(&tv, NULL);
    if (rc != 0)
        return -1;
    if (t != 0)
        g_SystemTimeMS_IsSet = 1;
    return 0;
}

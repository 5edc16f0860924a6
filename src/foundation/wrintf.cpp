/*
 * Formats a UTC-stamped line in one static buffer and writes it to standard output; each call
 * overwrites the line before.
 */
#include "foundation/wrintf.h"

#include "foundation/SystemTime.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

static char g_wrintf_buffer[2048];

void wrintf(const char* fmt, ...)
{
    memset(g_wrintf_buffer, 0, sizeof(g_wrintf_buffer));
    time_t seconds = (time_t)SystemTime();
    struct tm utc;
    size_t p = 0;
    if (gmtime_r(&seconds, &utc) != NULL)
        p = strftime(g_wrintf_buffer, sizeof(g_wrintf_buffer), "%Y-%m-%d %H:%M:%S: ", &utc);

    va_list args;
    va_start(args, fmt);
    // p stays 0 when the time cannot be converted, and the text then starts the line.
    vsnprintf(g_wrintf_buffer + p, sizeof(g_wrintf_buffer) - 1 - p, fmt, args);
    va_end(args);

    fputs(g_wrintf_buffer, stdout);
    size_t len = strlen(fmt);
    if (len >= 2 && !(fmt[len - 2] == '\r' && fmt[len - 1] == '\n'))
        fputs("\r\n", stdout);
}

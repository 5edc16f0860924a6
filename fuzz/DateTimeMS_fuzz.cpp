// Date and time texts of outside data (booking and price times, schedule
// entries) read by the fixed forms and by a format. The first byte steers:
// bit 0 the text is UTC, bit 1 a format precedes the text up to a NUL. In
// the zone UTC0 the two halves are one clock: a fixed-form text that lands
// on a positive instant reads back, as the other half's normalised text, to
// the same instant.
#include "core/VornCore.h"
#include "foundation/DateTimeMS.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

static void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

static void CheckHalf(const DateTimeMSHalf& half)
{
    Check(memchr(half.text, 0, sizeof half.text) != NULL);
    Check(memchr(half.date, 0, sizeof half.date) != NULL);
    Check(memchr(half.time, 0, sizeof half.time) != NULL);
}

static void Setup(void)
{
    setenv("TZ", "UTC0", 1);
    tzset();
    g_VornCore.timezoneSet = 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int ready = (Setup(), 1);
    (void)ready;
    if (size == 0)
        return 0;
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    const int utc = data[0] & 1;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    DateTimeMS dt;

    if (data[0] & 2) {
        size_t nul = rest.find('\0');
        std::string format = rest.substr(0, nul);
        std::string text = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
        const char* t = text.c_str();
        DateTimeMSFields fields = {-1, -1, -1, -1, -1, -1, -1};
        const char* end = my_strptime(t, format.c_str(), &fields);
        Check(end == NULL || (end >= t && end <= t + strlen(t)));
        int r = DateTimeMS_ParseCustom(&dt, t, utc, format.c_str());
        Check(r == 0 || r == -1 || r == -2);
        if (r == 0) {
            CheckHalf(dt.utc);
            CheckHalf(dt.local);
        }
        char printed[64];
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = fields.year;
        tm.tm_mon = fields.month;
        tm.tm_mday = fields.day;
        tm.tm_hour = fields.hours;
        tm.tm_min = fields.minutes;
        tm.tm_sec = fields.seconds;
        tm.tm_wday = fields.weekday;
        size_t n = my_strftime(printed, sizeof printed, format.c_str(), &tm);
        Check(n < sizeof printed && strlen(printed) == n);
        return 0;
    }

    const char* text = rest.c_str();
    int r = DateTimeMS_Parse(&dt, text, utc);
    Check(r <= 0 && r >= -6);
    if (r != 0)
        return 0;
    CheckHalf(dt.utc);
    CheckHalf(dt.local);
    const DateTimeMSHalf& other = utc ? dt.local : dt.utc;
    if (dt.epoch == 0 || strlen(other.text) != 19)
        return 0;
    DateTimeMS again;
    Check(DateTimeMS_Parse(&again, other.text, !utc) == 0);
    Check(again.epoch == dt.epoch);
    return 0;
}

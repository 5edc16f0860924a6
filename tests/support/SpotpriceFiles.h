#pragma once
// Price files for the spot-price tests: local times of the process zone and
// whole days of quarter-hour prices in the price server's form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace spotfiles {

constexpr const char* kZone = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

// Epoch ms of a local time.
inline uint64_t Local(int y, int mo, int d, int h, int mi)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    return (uint64_t)mktime(&tm) * 1000u;
}

// "YYYY-MM-DDTHH:MM:SS+hh:mm" of an instant.
inline std::string TimeStart(uint64_t ms)
{
    time_t s = (time_t)(ms / 1000);
    struct tm tm;
    localtime_r(&s, &tm);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff / 60;
    char zone[48];
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', labs(off) / 60, labs(off) % 60);
    return std::string(text) + zone;
}

// A file of the quarters from dayStart with these prices in öre (SEK x 100).
inline std::string File(uint64_t dayStart, const std::vector<double>& ore)
{
    std::string out = "[";
    for (size_t i = 0; i < ore.size(); i++) {
        char price[48];
        snprintf(price, sizeof price, "%.6f", ore[i] / 100.0);
        out += std::string(i ? "," : "") + "{\"SEK_per_kWh\": " + price + ", \"time_start\": \"" +
               TimeStart(dayStart + i * 900000ull) + "\"}";
    }
    return out + "]";
}

} // namespace spotfiles

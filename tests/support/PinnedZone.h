#pragma once
// Pins the process time zone for a test (setenv + tzset) and puts the old
// one back afterwards, so calendar arithmetic is the same on every host.
#include <cstdlib>
#include <ctime>
#include <string>

// Central European time with its summer time: the last Sunday of March at
// 02:00 jumps to 03:00, the last Sunday of October at 03:00 goes back to 02:00.
inline constexpr const char* kPinnedZoneCET = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

class PinnedZone {
public:
    explicit PinnedZone(const char* zone = kPinnedZoneCET)
    {
        const char* old = getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~PinnedZone()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    PinnedZone(const PinnedZone&) = delete;
    PinnedZone& operator=(const PinnedZone&) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

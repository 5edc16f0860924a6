/*
 * Finds sunrise and sunset in UTC hours for a date and place, and from them whether a moment lies
 * in the night. CalcTime refines one event by iteration, RiseSet moves to a neighbouring day when
 * the event falls outside the date, and sunTime and isNightPeriod turn its result into clock
 * fields or a yes or no. Longitudes count east as positive. Besides times, CalcTime returns 0 for
 * a sun that stays down and 180 for one that stays up, so its result must be tested before use.
 */
#include "logics/support/solar.h"

#include "foundation/Memory.h"
#include "foundation/SystemTime.h"
#include "logics/support/clock.h"

#include <cmath>
#include <cstring>

static const double kPi = 3.141592653589793;
// 2000-01-01 12:00:00 UTC, and the century of the time scale: 36524 days
// (not the Julian 36525), used for days (1/36524) and hours (1/876576) alike.
static const double kEpoch2000 = 946728000.0;
static const double kCentury = 3155673600.0;
static const double kDay = 1.0 / 36524.0;
static const double kHour = 1.0 / 876576.0;

double radian(double degrees) { return degrees * kPi / 180.0; }

double degree(double radians) { return radians * 180.0 / kPi; }

static double Solar_Turns(double degrees)
{
    // fmod keeps the sign of its argument, so -30 stays -30 and needs the full turn added to
    // become 330.
    double x = fmod(degrees, 360.0);
    return x < 0 ? x + 360.0 : x;
}

double CalcTime(double T, double latitude, double longitude, int flag, double guess)
{
    double tOld = guess;
    double tNew = guess;
    double phi = radian(latitude);
    for (int pass = 0; pass < 10; pass++) {
        double L = Solar_Turns(280.46 + 35999.7856376 * T);
        double g = radian(Solar_Turns(357.528 + 35998.0653572 * T));
        double lambda = radian(L + 1.915 * sin(g) + 0.020 * sin(2 * g));
        double epsilon = radian(23.439 - 0.0146096 * T);
        double y = tan(epsilon / 2) * tan(epsilon / 2);
        double alpha = degree(lambda - y * sin(2 * lambda) + (y * y / 2) * sin(4 * lambda));
        // alpha is built from the same reduced L, so the difference stays a small angle and does
        // not jump by 360.
        double E = L - alpha;
        double delta = asin(sin(epsilon) * sin(lambda));
        double R = 1.00014 - 0.01671 * cos(g) - 0.00014 * cos(2 * g);
        // The event is taken with the sun's centre slightly below the horizon, about 0.83 degrees
        // for R = 1.
        double h0 = radian(-(0.2666 / R + 0.5666666666666667));
        // Cosine of the hour angle at which the sun reaches h0. At 1 or more it never climbs that
        // high, at -1 or less it never sinks that low.
        double cosH = sin(h0) / (cos(delta) * cos(phi)) - tan(delta) * tan(phi);
        double H;
        if (cosH >= 1)
            return 0.0;
        if (cosH <= -1) {
            H = 180;
        } else {
            H = degree(acos(cosH));
            if (H == 0)
                return 0.0;
        }
        if (fabs(H) == 180)
            return 180.0;
        if (flag == 0)
            H = -H;
        // 15 degrees make an hour. With E = 0, longitude 15 and H = 90 sunrise is 12 - 105 / 15 =
        // 5; the negated H gives sunset at 17.
        tNew = 12 - (E + longitude + H) / 15;
        double dt = tNew - tOld;
        // Moves the sun's position to the new estimate for the next pass; the loop ends once a
        // pass changes the time by less than 6 seconds.
        T += dt * kHour;
        if (fabs(dt) < 1.0 / 600.0)
            break;
        tOld = tNew;
    }
    return tNew;
}

// Only CalcTime's codes of a neighbouring day: 2 down, 1 up, else 0 with its time.
static int RiseSet_Neighbour(double T, double latitude, double longitude, int flag, double guess, double* t)
{
    *t = CalcTime(T, latitude, longitude, flag, guess);
    if (*t == 0)
        return 2;
    if (fabs(*t) == 180)
        return 1;
    return 0;
}

int RiseSet(int year, int month, int day, double latitude, double longitude, double* hours, int flag, int offset)
{
    *hours = 0;
    // Noon by the sun at this longitude, in UTC hours: 15 degrees east gives 11.
    double guess = 12 - longitude / 15;
    int hour = (int)Memory_DoubleToInt64(guess, -48, 48);
    double T = difftime(AbsTime(year, month, day, hour, 0), (time_t)kEpoch2000) / kCentury;
    double t = CalcTime(T, latitude, longitude, flag, guess);
    if (t == 0)
        return 2;
    double x;
    if (fabs(t) == 180) {
        // Even if the sun stays up on this date, the previous day's event may run past midnight
        // into it; 24 or more hours there means that it does.
        int r = RiseSet_Neighbour(T - kDay, latitude, longitude, flag, guess, &t);
        if (r != 0)
            return r;
        x = offset + t;
        if (x < 24)
            return 1;
        *hours = x - 24;
        return 0;
    }
    x = offset + t;
    if (x > 24) {
        // The event found belongs to the next date, so the previous day's is tried: a sunset at
        // hour 26 of that day is 02:00 on this one. If it comes before hour 24, no such event
        // falls on this date.
        int r = RiseSet_Neighbour(T - kDay, latitude, longitude, flag, guess, &t);
        if (r != 0)
            return r;
        x = offset + t;
        if (x < 24)
            return flag == 1 ? 1 : 2;
    } else if (x < 0) {
        // The next day's codes as the previous day's: a sun that stays down
        // or up there has no event to take a time from.
        int r = RiseSet_Neighbour(T + kDay, latitude, longitude, flag, guess, &t);
        if (r != 0)
            return r;
        x = offset + t;
        if (x > 0)
            return flag == 1 ? 1 : 2;
    }
    x = fmod(x, 24.0);
    if (x < 0)
        x += 24.0;
    // A tiny negative x plus 24 can round to exactly 24, which would lie outside the day.
    if (x >= 24.0)
        x = 0;
    *hours = x;
    return 0;
}

int sunTime(int year, int month, int day, double latitude, double longitude, int flag, int* hour, int* minute,
            int* second)
{
    *hour = 0;
    *minute = 0;
    *second = 0;
    double hours = 0;
    int r = RiseSet(year, month, day, latitude, longitude, &hours, flag, 0);
    // The codes swap here: RiseSet gives 1 for up and 2 for down, this function 2 for up and 1 for
    // down.
    if (r == 1)
        return 2;
    if (r == 2)
        return 1;
    int64_t s = Memory_DoubleToInt64(hours * 3600.0, 0, 86400);
    *hour = (int)(s / 3600) % 24;
    *minute = (int)(s % 3600 / 60);
    *second = (int)(s % 60);
    return 0;
}

int isNightPeriod(double t, double latitude, double longitude)
{
    int year, month, day, hour, minute, second;
    Clock_PrintDate(t, &year, &month, &day, &hour, &minute, &second);
    double rise = 0;
    double set = 0;
    int r = RiseSet(year, month, day, latitude, longitude, &rise, 1, 0);
    if (r == 1)
        return 0;
    if (r == 2)
        return 1;
    r = RiseSet(year, month, day, latitude, longitude, &set, 0, 0);
    if (r == 1)
        return 0;
    if (r == 2)
        return 1;
    double now = hour + minute / 60.0 + second / 3600.0;
    // The ordinary case: with sunrise at 6 and sunset at 18, 20:00 is night. Sunset itself counts
    // as night, sunrise as day.
    if (rise < set)
        return now < rise || now >= set ? 1 : 0;
    // The day spans UTC midnight: the sunset of the date comes before its sunrise.
    if (now < set)
        return 0;
    // With sunset at 2 and sunrise at 14, 05:00 is night and 20:00 is day.
    return now < rise ? 1 : 0;
}

time_t AbsTime(int year, int month, int day, int hour, int minute)
{
    time_t now = (time_t)SystemTime();
    struct tm parts;
    memset(&parts, 0, sizeof parts);
    gmtime_r(&now, &parts);
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    // May lie outside 0 to 23, as RiseSet can pass such hours; mktime carries them into the
    // neighbouring day.
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = 0;
    // Must match Clock_GetTimeZone, which also measures standard time; otherwise summer dates
    // would be an hour off.
    parts.tm_isdst = 0;
    // mktime reads the fields as local standard time; the zone's offset
    // turns the result back into the UTC reading of the same fields.
    return mktime(&parts) - (time_t)Clock_GetTimeZone() * 3600;
}

#pragma once
#include <ctime>

// Sunrise and sunset for a UTC date and a position (latitude north and
// longitude east positive, degrees), from a low-precision solar position
// iterated to the event: horizon altitude -(semi-diameter + 34' refraction).
// The time scale T counts centuries of 36524 days from 2000-01-01 12:00 UTC.

// UT time of the sunrise (flag 1) or sunset (flag 0) of a UTC date that
// falls within that date: 0 with the time (hour 24 given as 0); 1 when the
// sun stays below the horizon all day, 2 when it stays above (the outputs 0).
int sunTime(int year, int month, int day, double latitude, double longitude, int flag, int* hour, int* minute,
            int* second);
// The same as fractional hours in [0, 24) after adding a whole-hour offset:
// 0 found, 1 the sun stays up, 2 it stays down (the opposite codes of sunTime).
int RiseSet(int year, int month, int day, double latitude, double longitude, double* hours, int flag, int offset);
// The iteration from a first guess in hours: the event in UT hours; 0.0 when
// the sun stays below the horizon, 180.0 when it stays above.
double CalcTime(double T, double latitude, double longitude, int flag, double guess);
// 1 when the moment (epoch seconds) lies in the night at the position, else 0.
int isNightPeriod(double t, double latitude, double longitude);
// Epoch seconds of a UTC date and time, through mktime of the process zone.
time_t AbsTime(int year, int month, int day, int hour, int minute);
double radian(double degrees);
double degree(double radians);

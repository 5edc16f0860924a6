#!/usr/bin/env python3
"""Writes sun_reference.csv: sunrise and sunset in UT for a year at a few
positions, from NOAA's solar calculator equations (the ones of its
spreadsheet: Julian centuries of 36525 days, apparent longitude with
nutation, corrected obliquity, equation of time, and a horizon at 90.833
degrees from the zenith), each event iterated so that the sun's position
is taken at the event itself.

Each row is one UTC date and one event: the sunrise ("rise") or sunset
("set") that falls within that UTC date, as seconds after 00:00 UT (code
0), or the code of a date on which the sun stays up (2) or down (1) all
day. Dates within a week of a polar transition carry no row (the event
times are ill-conditioned there), nor dates that hold no such event or
two, nor events within five minutes of midnight.

    python3 noaa_sun.py > sun_reference.csv
"""
import datetime
import math

YEAR = 2024
POSITIONS = [  # latitude, longitude (north and east positive)
    (0.0, 0.0),
    (35.0, 170.0),
    (-33.9, 151.2),
    (59.3, 18.07),
    (69.7, 18.9),
    (78.2, 15.6),
    (-77.9, 166.7),
]
MARGIN_DAYS = 7
MIDNIGHT_MARGIN = 300


def sun(unix):
    """Declination (degrees) and equation of time (minutes) at a moment."""
    jd = unix / 86400.0 + 2440587.5
    jc = (jd - 2451545.0) / 36525.0
    l0 = (280.46646 + jc * (36000.76983 + jc * 0.0003032)) % 360.0
    m = 357.52911 + jc * (35999.05029 - 0.0001537 * jc)
    e = 0.016708634 - jc * (0.000042037 + 0.0000001267 * jc)
    rm = math.radians(m)
    c = (math.sin(rm) * (1.914602 - jc * (0.004817 + 0.000014 * jc))
         + math.sin(2 * rm) * (0.019993 - 0.000101 * jc) + math.sin(3 * rm) * 0.000289)
    true_long = l0 + c
    omega = math.radians(125.04 - 1934.136 * jc)
    app_long = true_long - 0.00569 - 0.00478 * math.sin(omega)
    mean_obliq = 23.0 + (26.0 + (21.448 - jc * (46.815 + jc * (0.00059 - jc * 0.001813))) / 60.0) / 60.0
    obliq = mean_obliq + 0.00256 * math.cos(omega)
    decl = math.degrees(math.asin(math.sin(math.radians(obliq)) * math.sin(math.radians(app_long))))
    y = math.tan(math.radians(obliq / 2.0)) ** 2
    rl0 = math.radians(l0)
    eqt = 4.0 * math.degrees(y * math.sin(2 * rl0) - 2 * e * math.sin(rm) + 4 * e * y * math.sin(rm) * math.cos(2 * rl0)
                             - 0.5 * y * y * math.sin(4 * rl0) - 1.25 * e * e * math.sin(2 * rm))
    return decl, eqt


def cos_hour_angle(lat, decl):
    rl, rd = math.radians(lat), math.radians(decl)
    return math.cos(math.radians(90.833)) / (math.cos(rl) * math.cos(rd)) - math.tan(rl) * math.tan(rd)


def events(lat, lon, noon_day):
    """The solar day whose noon falls near UTC date noon_day: its rise and
    set as unix seconds, or the code 1 (down all day) / 2 (up all day)."""
    base = noon_day * 86400.0
    noon = base + (720.0 - 4.0 * lon) * 60.0
    decl, eqt = sun(noon)
    c = cos_hour_angle(lat, decl)
    if c >= 1:
        return 1
    if c <= -1:
        return 2
    result = {}
    for kind, sign in (("rise", -1), ("set", 1)):
        t = noon + sign * math.degrees(math.acos(c)) * 4.0 * 60.0
        for _ in range(20):
            decl, eqt = sun(t)
            ct = cos_hour_angle(lat, decl)
            if ct >= 1 or ct <= -1:
                return 1 if ct >= 1 else 2
            t_new = base + (720.0 - 4.0 * lon - eqt + sign * 4.0 * math.degrees(math.acos(ct))) * 60.0
            if abs(t_new - t) < 0.01:
                t = t_new
                break
            t = t_new
        result[kind] = t
    return result


def main():
    first = datetime.date(YEAR, 1, 1)
    last = datetime.date(YEAR, 12, 31)
    day0 = (first - datetime.date(1970, 1, 1)).days
    ndays = (last - first).days + 1
    print("latitude,longitude,date,event,code,seconds")
    for lat, lon in POSITIONS:
        solar = {n: events(lat, lon, n) for n in range(day0 - MARGIN_DAYS - 2, day0 + ndays + MARGIN_DAYS + 2)}
        for n in range(day0, day0 + ndays):
            date = datetime.date(1970, 1, 1) + datetime.timedelta(days=n)
            near = [solar[k] for k in range(n - MARGIN_DAYS, n + MARGIN_DAYS + 1)]
            for kind in ("rise", "set"):
                if all(v == 1 for v in near) or all(v == 2 for v in near):
                    print("%.2f,%.2f,%s,%s,%d," % (lat, lon, date.isoformat(), kind, near[0]))
                    continue
                if not all(isinstance(v, dict) for v in near):
                    continue
                inside = [solar[k][kind] - n * 86400.0 for k in range(n - 2, n + 3)]
                inside = [s for s in inside if 0 <= s < 86400.0]
                if len(inside) != 1:
                    continue
                s = inside[0]
                if s < MIDNIGHT_MARGIN or s > 86400.0 - MIDNIGHT_MARGIN:
                    continue
                print("%.2f,%.2f,%s,%s,0,%.1f" % (lat, lon, date.isoformat(), kind, s))


if __name__ == "__main__":
    main()

// ISO 8601 texts of moments held as integer counts since 1970-01-01
// (numpy datetime64, pandas Timestamp columns) and of Python dates, built
// without going through Python. Only years 1 to 9999 are written here; a
// caller hands any other moment to Python's own formatting.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include <Python.h>

namespace hostproxy::iso {

enum class Unit { ns, us, ms, s, m, h, D, Other };

inline Unit unit_from(std::string_view name) {
    if (name == "ns") return Unit::ns;
    if (name == "us") return Unit::us;
    if (name == "ms") return Unit::ms;
    if (name == "s") return Unit::s;
    if (name == "m") return Unit::m;
    if (name == "h") return Unit::h;
    if (name == "D") return Unit::D;
    return Unit::Other;
}

inline constexpr int64_t NAT = INT64_MIN;
inline constexpr int64_t MAX_DAYS = int64_t{1} << 40;

// a = q * b + r with 0 <= r < b (b > 0), rounded towards the past; no
// intermediate product, so counts near the ends of int64 do not overflow.
inline void divmod(int64_t a, int64_t b, int64_t &q, int64_t &r) {
    q = a / b;
    r = a % b;
    if (r < 0) {
        r += b;
        --q;
    }
}

// A moment split into whole days since 1970-01-01, the second of that day
// and the nanoseconds within that second, all rounded towards the past.
struct Moment {
    int64_t days = 0;
    int32_t second_of_day = 0;
    int32_t sub_ns = 0;
};

// False when the count cannot be split without overflow (far outside years 1..9999).
inline bool moment_of(int64_t v, Unit u, Moment &out) {
    int64_t secs = 0;
    int64_t sub = 0;
    switch (u) {
        case Unit::ns: divmod(v, 1000000000, secs, sub); break;
        case Unit::us: divmod(v, 1000000, secs, sub); sub *= 1000; break;
        case Unit::ms: divmod(v, 1000, secs, sub); sub *= 1000000; break;
        case Unit::s: secs = v; break;
        case Unit::m:
            if (v > INT64_MAX / 60 || v < INT64_MIN / 60) return false;
            secs = v * 60;
            break;
        case Unit::h:
            if (v > INT64_MAX / 3600 || v < INT64_MIN / 3600) return false;
            secs = v * 3600;
            break;
        case Unit::D:
            // Far outside years 1..9999, and beyond what the calendar
            // arithmetic below holds without overflow.
            if (v > MAX_DAYS || v < -MAX_DAYS) return false;
            out.days = v;
            out.second_of_day = 0;
            out.sub_ns = 0;
            return true;
        case Unit::Other: return false;
    }
    int64_t second_of_day = 0;
    divmod(secs, 86400, out.days, second_of_day);
    out.second_of_day = static_cast<int32_t>(second_of_day);
    out.sub_ns = static_cast<int32_t>(sub);
    return true;
}

// Proleptic Gregorian calendar date of a day count (H. Hinnant's algorithm).
inline void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

// How the fraction of a second is written.
enum class Fraction {
    Datetime,   // as datetime.isoformat(): ".ffffff" when there are microseconds
    Timestamp,  // as pandas Timestamp.isoformat(): nine digits when there are nanoseconds
    Micro,      // always ".ffffff"
};

inline char *put_digits(char *p, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

inline char *put_date(char *p, int64_t y, unsigned m, unsigned d) {
    p = put_digits(p, static_cast<uint64_t>(y), 4);
    *p++ = '-';
    p = put_digits(p, m, 2);
    *p++ = '-';
    return put_digits(p, d, 2);
}

// Writes the text into buf (at least 48 bytes); returns its length, or 0 when
// the year lies outside 1..9999.
inline size_t format(const Moment &mo, Fraction f, bool utc_offset, char *buf) {
    int64_t y;
    unsigned m, d;
    civil_from_days(mo.days, y, m, d);
    if (y < 1 || y > 9999) return 0;
    char *p = put_date(buf, y, m, d);
    *p++ = 'T';
    const unsigned sod = static_cast<unsigned>(mo.second_of_day);
    p = put_digits(p, sod / 3600, 2);
    *p++ = ':';
    p = put_digits(p, (sod / 60) % 60, 2);
    *p++ = ':';
    p = put_digits(p, sod % 60, 2);
    const uint64_t sub = static_cast<uint64_t>(mo.sub_ns);
    switch (f) {
        case Fraction::Datetime:
            if (sub / 1000 != 0) {
                *p++ = '.';
                p = put_digits(p, sub / 1000, 6);
            }
            break;
        case Fraction::Timestamp:
            if (sub % 1000 != 0) {
                *p++ = '.';
                p = put_digits(p, sub, 9);
            } else if (sub != 0) {
                *p++ = '.';
                p = put_digits(p, sub / 1000, 6);
            }
            break;
        case Fraction::Micro:
            *p++ = '.';
            p = put_digits(p, sub / 1000, 6);
            break;
    }
    if (utc_offset) {
        std::memcpy(p, "+00:00", 6);
        p += 6;
    }
    return static_cast<size_t>(p - buf);
}

// ------------------------------------------------------------ durations

// Attoseconds in one unit of a duration unit of fixed length; 0 for the units
// without one (years, months, no unit).
inline __int128 attoseconds_per(std::string_view unit) {
    constexpr __int128 s = 1000000000000000000;
    if (unit == "W") return 7 * 86400 * s;
    if (unit == "D") return 86400 * s;
    if (unit == "h") return 3600 * s;
    if (unit == "m") return 60 * s;
    if (unit == "s") return s;
    if (unit == "ms") return s / 1000;
    if (unit == "us") return s / 1000000;
    if (unit == "ns") return s / 1000000000;
    if (unit == "ps") return 1000000;
    if (unit == "fs") return 1000;
    if (unit == "as") return 1;
    return 0;
}

// The text that str() gives for a datetime.timedelta ("[-]D day[s], H:MM:SS
// [.ffffff]") of `count` units of `per` attoseconds each (numpy's multiple
// of the unit `mult` included), also beyond that type's range (more days)
// and precision (the fraction with 9, 12, 15 or 18 digits, the fewest that
// hold it exactly). buf holds at least 96 bytes; returns the length.
inline size_t duration_format(int64_t count, int64_t mult, __int128 per, char *buf) {
    constexpr __int128 atto_s = 1000000000000000000;
    constexpr __int128 atto_day = 86400 * atto_s;
    // units per day (a week is not a whole number of them: 7 days a unit)
    __int128 days = 0, rest_atto = 0;
    const __int128 q = static_cast<__int128>(count) * mult;
    if (per >= atto_day) {
        days = q * (per / atto_day);
    } else {
        const __int128 per_day = atto_day / per;
        days = q / per_day;
        __int128 rem = q % per_day;
        if (rem < 0) {
            rem += per_day;
            --days;
        }
        rest_atto = rem * per;
    }
    const uint64_t secs = static_cast<uint64_t>(rest_atto / atto_s);
    uint64_t frac = static_cast<uint64_t>(rest_atto % atto_s);
    char *p = buf;
    if (days != 0) {
        char digits[48];
        int n = 0;
        unsigned __int128 a = days < 0 ? static_cast<unsigned __int128>(-(days + 1)) + 1 : static_cast<unsigned __int128>(days);
        do {
            digits[n++] = static_cast<char>('0' + static_cast<int>(a % 10));
            a /= 10;
        } while (a != 0);
        if (days < 0) *p++ = '-';
        while (n > 0) *p++ = digits[--n];
        const bool one = days == 1 || days == -1;
        std::memcpy(p, one ? " day, " : " days, ", one ? 6 : 7);
        p += one ? 6 : 7;
    }
    const uint64_t hours = secs / 3600;
    p = put_digits(p, hours, hours >= 10 ? 2 : 1);
    *p++ = ':';
    p = put_digits(p, (secs / 60) % 60, 2);
    *p++ = ':';
    p = put_digits(p, secs % 60, 2);
    if (frac != 0) {
        int width = 18;
        for (int d = 6; d < 18; d += 3) {
            uint64_t scale = 1;
            for (int i = d; i < 18; ++i) scale *= 10;
            if (frac % scale == 0) {
                frac /= scale;
                width = d;
                break;
            }
        }
        *p++ = '.';
        p = put_digits(p, frac, width);
    }
    return static_cast<size_t>(p - buf);
}

// A new ASCII text object of the given bytes.
inline PyObject *ascii_text(const char *buf, size_t len) {
    PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
    if (s == nullptr) return nullptr;
    std::memcpy(PyUnicode_1BYTE_DATA(s), buf, len);
    return s;
}

}  // namespace hostproxy::iso

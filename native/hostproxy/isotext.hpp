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

// A new ASCII text object of the given bytes.
inline PyObject *ascii_text(const char *buf, size_t len) {
    PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
    if (s == nullptr) return nullptr;
    std::memcpy(PyUnicode_1BYTE_DATA(s), buf, len);
    return s;
}

}  // namespace hostproxy::iso

/*
 * Converts cell references to and from column and row numbers, and turns numbers, date serials and
 * ISO date strings into the text forms the header lists. It also turns calendar dates into serials
 * and encodes and decodes the _xHHHH_ escapes. All date work goes through a count of days from
 * 1970-01-01: days_from_civil and civil_from_days convert in each direction, and the two epoch
 * constants anchor the 1900 and 1904 serial systems. Decoding and encoding share is_escape_at, so
 * both recognise the same seven-character pattern.
 */
#include "workbook/cell_text.hpp"

#include "core/column_match.hpp"
#include "core/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace mirukare::workbook {

namespace {

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years are counted from 1 March, so January and February belong to the year before and a leap
    // day falls at the end of its year; for example, 2000-02-29 is handled as a day in year 1999.
    y -= m <= 2;
    // Floor division for negative years, so era is the 400-year cycle of 146097 days that holds y.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day of the year counted from 1 March; (153 * month + 2) / 5 is the number of days before
    // that month, e.g. 0 for March and (153 + 2) / 5 = 31 for April.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant shifts the count so that 1970-01-01 gives 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days at 4, 100 and 400 years from the day of the era before dividing by
    // 365, so the last day of a leap year stays in that year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Month indexes 10 and 11 are January and February, which belong to the next civil year; the
    // year is raised for them on the line below.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
}

// Serial 0 of each system as a day count; with the phantom 29 February of 1900, serial 1 lands on
// 1899-12-30 + 1 + 1 = 1900-01-01.
const long long EPOCH_1899_12_30 = days_from_civil(1899, 12, 30);
const long long EPOCH_1904_01_01 = days_from_civil(1904, 1, 1);

// Only the last two decimal digits are kept: 123 gives "23".
std::string two(unsigned v) {
    char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
    return b;
}

std::string time_text(long long secs) {
    return two(static_cast<unsigned>(secs / 3600)) + ":" + two(static_cast<unsigned>(secs / 60 % 60)) + ":" +
           two(static_cast<unsigned>(secs % 60));
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An escape is exactly seven characters: "_x", four hex digits in either case, then "_".
bool is_escape_at(std::string_view s, std::size_t i) {
    if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
    for (std::size_t k = 2; k < 6; ++k)
        if (hexval(s[i + k]) < 0) return false;
    return true;
}

}  // namespace

// Takes up to three letters in either case, then one to seven digits and nothing after them. For
// "AB12": A gives 1, then 1 * 26 + 2 = 28; the row is 12. "A" alone, "12" and "ABCD1" are all
// refused.
bool parse_ref(std::string_view ref, std::uint32_t& col, std::uint32_t& row) {
    std::size_t i = 0;
    std::uint32_t c = 0, r = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        char ch = ref[i];
        if (ch >= 'a') ch = static_cast<char>(ch - 'a' + 'A');
        c = c * 26 + static_cast<std::uint32_t>(ch - 'A' + 1);
        if (++i > 3) return false;
    }
    if (i == 0 || i == ref.size()) return false;
    std::size_t digits = 0;
    for (; i < ref.size(); ++i, ++digits) {
        if (ref[i] < '0' || ref[i] > '9' || digits >= 7) return false;
        r = r * 10 + static_cast<std::uint32_t>(ref[i] - '0');
    }
    if (c == 0 || c > MAX_COLS || r == 0 || r > MAX_ROWS) return false;
    col = c;
    row = r;
    return true;
}

// Bijective base 26: for 28, (28 - 1) % 26 = 1 gives 'B', then (27 / 26) = 1 gives 'A', so the
// result is "AB". Column 0 gives an empty string.
std::string column_name(std::uint32_t col) {
    std::string s;
    while (col > 0) {
        std::uint32_t rem = (col - 1) % 26;
        s.insert(s.begin(), static_cast<char>('A' + rem));
        col = (col - 1) / 26;
    }
    return s;
}

std::string make_ref(std::uint32_t row, std::uint32_t col) { return column_name(col) + std::to_string(row); }

// Whole values below 9e18 go through long long, so they never get an exponent or a ".0". Larger
// whole values are printed with %.0f, and anything else takes to_chars' shortest round-trip form.
// Both 0.0 and -0.0 print as "0".
std::string number_text(double v) {
    if (v == 0) return "0";
    char buf[64];
    if (std::isfinite(v) && v == std::floor(v)) {
        if (std::fabs(v) < 9.0e18) {
            auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
            return std::string(buf, res.ptr);
        }
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::optional<std::string> serial_text(double serial, bool date1904) {
    if (!std::isfinite(serial) || serial < 0 || serial >= 2958466.0) return std::nullopt;
    // Rounding to whole seconds comes first: 0.5 gives 43200 and prints as "12:00:00".
    long long secs = std::llround(serial * 86400.0);
    char buf[20];
    auto put2 = [&](char* at, unsigned v) {
        at[0] = static_cast<char>('0' + v / 10 % 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    auto put_time = [&](char* at, long long t) {
        put2(at, static_cast<unsigned>(t / 3600));
        at[2] = ':';
        put2(at + 3, static_cast<unsigned>(t / 60 % 60));
        at[5] = ':';
        put2(at + 6, static_cast<unsigned>(t % 60));
    };
    // A serial just under 1 that rounds up to 86400 seconds is no longer a time of day and is
    // printed as the date 1900-01-01 00:00:00.
    if (serial < 1 && secs < 86400) {
        put_time(buf, secs);
        return std::string(buf, 8);
    }
    long long day = secs / 86400;
    long long rest = secs % 86400;
    long long days;
    if (date1904) {
        days = EPOCH_1904_01_01 + day;
    } else {
        // The 1900 system counts a 29 February 1900 that never was; serials before it
        // are one day off.
        days = EPOCH_1899_12_30 + day + (day < 60 ? 1 : 0);
    }
    int y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    if (y > 9999) return std::nullopt;
    // The year is written as two two-digit halves; the check above keeps it at four digits or
    // fewer.
    put2(buf, static_cast<unsigned>(y / 100));
    put2(buf + 2, static_cast<unsigned>(y % 100));
    buf[4] = '-';
    put2(buf + 5, m);
    buf[7] = '-';
    put2(buf + 8, d);
    buf[10] = ' ';
    put_time(buf + 11, rest);
    return std::string(buf, 19);
}

std::optional<std::string> iso_date_text(std::string_view iso) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    char rest[8] = {};
    std::string str(iso);
    // "12:30:00" stops the first pattern after one field, because "-" does not follow 12, so it
    // falls through to the time-only parse; "2024-05-01" gives three fields and midnight.
    int n = std::sscanf(str.c_str(), "%d-%d-%dT%d:%d:%lf%7s", &y, &mo, &d, &h, &mi, &s, rest);
    if (n < 3) {
        // A time alone: "12:30:00"
        n = std::sscanf(str.c_str(), "%d:%d:%lf", &h, &mi, &s);
        if (n < 2) return std::nullopt;
        long long secs = h * 3600LL + mi * 60LL + std::llround(s);
        if (secs < 0 || secs >= 86400) return std::nullopt;
        return time_text(secs);
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    long long secs = h * 3600LL + mi * 60LL + std::llround(s);
    // Seconds past one day roll into the day count, so "T24:00:00" lands on the next day.
    long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + secs / 86400;
    secs %= 86400;
    // Times of day are stored on the day before the 1900 epoch's first day.
    if (days == EPOCH_1899_12_30 || days == EPOCH_1899_12_30 + 1) {
        if (y == 1899) return time_text(secs);
    }
    int yy;
    unsigned mm, dd;
    civil_from_days(days, yy, mm, dd);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u ", yy, mm, dd);
    return std::string(buf) + time_text(secs);
}

double date_serial(int year, int month, int day, bool date1904) {
    long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    if (date1904) return static_cast<double>(days - EPOCH_1904_01_01);
    long long serial = days - EPOCH_1899_12_30;
    // Mirrors serial_text: dates before the phantom 29 February get one less, so 1900-01-01 gives
    // 2 - 1 = 1 while 1900-03-01 stays at 61.
    if (serial < 61) serial -= 1;
    return static_cast<double>(serial);
}

void decode_ooxml_escapes(std::string& s) {
    if (s.find("_x") == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    const auto unit_at = [&](std::size_t i) {
        unsigned u = 0;
        for (std::size_t k = 2; k < 6; ++k) u = u * 16 + static_cast<unsigned>(hexval(s[i + k]));
        return u;
    };
    for (std::size_t i = 0; i < s.size();) {
        if (!is_escape_at(s, i)) {
            out += s[i++];
            continue;
        }
        unsigned long cp = unit_at(i);
        i += 7;
        // The escapes are UTF-16 units: a pair is one character, half of one is none.
        if (cp >= 0xD800 && cp <= 0xDBFF && is_escape_at(s, i) && unit_at(i) >= 0xDC00 && unit_at(i) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit_at(i) - 0xDC00);
            i += 7;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        out += core::encode_utf8(std::u32string(1, static_cast<char32_t>(cp)));
    }
    s = std::move(out);
}

// The inverse of decode_ooxml_escapes. An underscore that starts something shaped like an escape
// becomes "_x005F_", so "_x0041_" is written as "_x005F_x0041_" and decodes back to itself.
std::string encode_ooxml_escapes(std::string_view text) {
    // Whatever reaches a sheet is well-formed UTF-8: a broken byte would make the part
    // unreadable for every program.
    std::string repaired;
    std::string_view s = text;
    if (!core::is_valid_utf8(s)) {
        repaired = std::string(text);
        core::repair_utf8(repaired);
        s = repaired;
    }
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '_' && is_escape_at(s, i)) {
            out += "_x005F_";
        } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
            // Characters XML cannot carry (and CR, which XML would turn into LF).
            char buf[8];
            // For example, CR (0x0D) becomes "_x000D_".
            std::snprintf(buf, sizeof buf, "_x%04X_", c);
            out += buf;
        } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
            // U+FFFE and U+FFFF are no XML characters either.
            out += static_cast<unsigned char>(s[i + 2]) == 0xBE ? "_xFFFE_" : "_xFFFF_";
            // The two remaining bytes of the three-byte sequence are already written as part of
            // the escape.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace mirukare::workbook

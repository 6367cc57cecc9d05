/*
 * Builds zone-less wall-clock values from calendar fields, reads them back as fields, drops the
 * fraction or zone, and shifts them by whole seconds. Values are written out through a small
 * strftime-like formatter. "Now" comes from a function set with set_now_function, or from the
 * system's local clock when none is set.
 */
#include "core/datetime.hpp"

#include <cstdio>
#include <ctime>

namespace mirukare::core {

using namespace std::chrono;

std::optional<DateTime> make_datetime(int year, int month, int day, int hour, int minute,
                                      int second, int micro) {
    // These range checks run before the casts to unsigned below, so a negative month or day never
    // wraps into a large value.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    if (micro < 0 || micro > 999999) return std::nullopt;
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    // Catches days that do not exist in that month. For example, 2023-02-29 and April 31 both fail
    // here and return nullopt.
    if (!ymd.ok()) return std::nullopt;
    DateTime dt;
    dt.wall = local_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + Micros{micro};
    return dt;
}

DateTimeFields fields_of(const DateTime& dt) {
    // floor, not truncation, keeps the day start at or before the value even before the epoch, so
    // the time of day below is never negative.
    auto day_start = floor<days>(dt.wall);
    year_month_day ymd{day_start};
    hh_mm_ss<Micros> tod{dt.wall - day_start};
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(tod.hours().count()),
            static_cast<int>(tod.minutes().count()),
            static_cast<int>(tod.seconds().count()),
            static_cast<int>(tod.subseconds().count())};
}

DateTime with_whole_seconds(const DateTime& dt) {
    DateTime r = dt;
    r.wall = floor<seconds>(dt.wall);
    return r;
}

DateTime wall_clock_only(const DateTime& dt) {
    DateTime r = with_whole_seconds(dt);
    r.offset.reset();
    return r;
}

DateTime add_seconds(const DateTime& dt, long long secs) {
    DateTime r = dt;
    r.wall += seconds{secs};
    return r;
}

namespace {

// Zero-padded decimal; the same text as printf's "%0<width>d".
void append_padded(std::string& out, int v, int width) {
    // Only 0–9999 for width 4, or 0–99 for width 2, use the digit loop. Anything else goes to
    // snprintf, which handles the sign and extra digits.
    if (v < 0 || v >= (width == 4 ? 10000 : 100)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%0*d", width, v);
        out += buf;
        return;
    }
    char digits[4];
    // Fills from the right, so 7 at width 2 gives "07".
    for (int k = width - 1; k >= 0; --k, v /= 10) digits[k] = static_cast<char>('0' + v % 10);
    out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

std::string format_datetime(const DateTime& dt, std::string_view fmt) {
    const auto f = fields_of(dt);
    std::string out;
    for (size_t i = 0; i < fmt.size(); ++i) {
        // A '%' that ends the format is copied as plain text.
        if (fmt[i] != '%' || i + 1 == fmt.size()) {
            out += fmt[i];
            continue;
        }
        switch (fmt[++i]) {
            case 'Y': append_padded(out, f.year, 4); break;
            case 'm': append_padded(out, f.month, 2); break;
            case 'd': append_padded(out, f.day, 2); break;
            case 'H': append_padded(out, f.hour, 2); break;
            case 'M': append_padded(out, f.minute, 2); break;
            case 'S': append_padded(out, f.second, 2); break;
            case '%': out += '%'; break;
            // An unknown directive is kept as written, so "%x" stays "%x".
            default: out += '%'; out += fmt[i]; break;
        }
    }
    return out;
}

DateTime system_now_local() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    // tm_sec may be 60 on a leap second, which make_datetime would reject, so it is clamped to 59.
    return *make_datetime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec > 59 ? 59 : tm.tm_sec);
}

namespace {
NowFn g_now = nullptr;
}

void set_now_function(NowFn fn) { g_now = fn; }

DateTime now_local() { return g_now ? g_now() : system_now_local(); }

}  // namespace mirukare::core

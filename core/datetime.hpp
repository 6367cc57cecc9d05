#pragma once
// A wall-clock date-time with an optional fixed UTC offset. No global time-zone
// state: "local" always means the wall clock written in the value.
#include <chrono>
#include <optional>
#include <string>

namespace mirukare::core {

using Micros = std::chrono::microseconds;
using LocalTime = std::chrono::local_time<Micros>;

struct DateTime {
    LocalTime wall{};                          // wall-clock reading, microsecond precision
    std::optional<std::chrono::minutes> offset;  // zone as offset from UTC; none = zone-less

    bool has_zone() const { return offset.has_value(); }
    bool operator==(const DateTime&) const = default;
};

// Builds a zone-less value; returns nullopt when the fields do not form a real date-time.
std::optional<DateTime> make_datetime(int year, int month, int day, int hour = 0, int minute = 0,
                                      int second = 0, int micro = 0);

struct DateTimeFields {
    int year, month, day, hour, minute, second, micro;
};
DateTimeFields fields_of(const DateTime& dt);

// The same wall clock without zone and without fraction of a second.
DateTime wall_clock_only(const DateTime& dt);
DateTime with_whole_seconds(const DateTime& dt);
DateTime add_seconds(const DateTime& dt, long long seconds);

// strftime-like formatting for %Y %m %d %H %M %S %% (enough for every text the system writes).
std::string format_datetime(const DateTime& dt, std::string_view fmt);

// Orders by wall clock; only meaningful for two zone-less values.
inline bool wall_less(const DateTime& a, const DateTime& b) { return a.wall < b.wall; }

// The clock that "now" and "today" come from; tests replace it.
using NowFn = DateTime (*)();
DateTime system_now_local();
void set_now_function(NowFn fn);  // nullptr restores the system clock
DateTime now_local();

}  // namespace mirukare::core

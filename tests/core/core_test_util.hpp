/*
 * Gives GoogleTest a readable DateTime printer and gives the tests two builders that turn calendar
 * numbers, and an optional offset in minutes, into a DateTime.
 */
#pragma once
// Small builders shared by the core tests.
#include <optional>
#include <ostream>
#include <string>

#include "core/datetime.hpp"

namespace mirukare::core {

// Lets GoogleTest print date-times in failure messages.
inline void PrintTo(const DateTime& dt, std::ostream* os) {
    const auto f = fields_of(dt);
    *os << format_datetime(dt, "%Y-%m-%d %H:%M:%S");
    // Microseconds print unpadded and only when non-zero, so 5 shows as .5 and 750000 as .750000.
    if (f.micro) *os << "." << f.micro;
    if (dt.offset) *os << " offset " << dt.offset->count() << "min";
}

}  // namespace mirukare::core

namespace test_util {

inline mirukare::core::DateTime dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0,
                                   int micro = 0, std::optional<int> offset_minutes = std::nullopt) {
    // make_datetime's result is dereferenced unchecked, so the numbers must form a real date-time.
    auto v = *mirukare::core::make_datetime(y, mo, d, h, mi, s, micro);
    if (offset_minutes) v.offset = std::chrono::minutes{*offset_minutes};
    return v;
}

inline mirukare::core::DateTime zoned(int y, int mo, int d, int h, int mi, int offset_minutes) {
    return dt(y, mo, d, h, mi, 0, 0, offset_minutes);
}

}  // namespace test_util

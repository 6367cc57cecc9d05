#pragma once
// The Japanese eras, in one table: reading 令和9年 or R9 as a western year, and back.
#include <optional>
#include <string>

namespace mirukare::core {

struct JapaneseEra {
    const char* name;  // 令和
    char letter;       // R
    int year, month, day;  // its first day
};

// The era named `name` (its kanji or its letter, either case), or none.
const JapaneseEra* find_era(const std::u32string& name);

// The western year of the era's year n, when n/month/day lies inside the era; none otherwise.
std::optional<int> era_to_year(const JapaneseEra& era, int n, int month, int day);

// The era a date falls in (the latest whose first day is on or before it), or none before the first.
const JapaneseEra* era_of(int year, int month, int day);

}  // namespace mirukare::core

/*
 * Reads an era name (kanji or letter) and converts between an era's years and western years, from
 * one table in date order; both conversions take the next row's first day as the end of an era.
 */
#include "core/japanese_era.hpp"

#include <array>
#include <iterator>
#include <tuple>

#include "core/column_match.hpp"

namespace mirukare::core {

namespace {

// Keep the rows in date order: the next row marks where each era ends.
const std::array<JapaneseEra, 5> ERAS{{
    {"明治", 'M', 1868, 1, 25},
    {"大正", 'T', 1912, 7, 30},
    {"昭和", 'S', 1926, 12, 25},
    {"平成", 'H', 1989, 1, 8},
    {"令和", 'R', 2019, 5, 1},
}};

bool before(int y, int m, int d, const JapaneseEra& e) {
    return std::tie(y, m, d) < std::tie(e.year, e.month, e.day);
}

}  // namespace

const JapaneseEra* find_era(const std::u32string& name) {
    for (const auto& e : ERAS) {
        if (name.size() == 1 && (name[0] == static_cast<char32_t>(e.letter) ||
                                 name[0] == static_cast<char32_t>(e.letter - 'A' + 'a')))
            return &e;
        if (name == decode_utf8(e.name)) return &e;
    }
    return nullptr;
}

std::optional<int> era_to_year(const JapaneseEra& era, int n, int month, int day) {
    if (n < 1 || n > 200) return std::nullopt;
    // 令和9 gives 2019 + 9 - 1 = 2027; 平成31年5月1日 gives 2019 and is refused below, as 令和 has begun.
    const int year = era.year + n - 1;
    if (before(year, month, day, era)) return std::nullopt;
    const auto next = std::next(ERAS.begin() + (&era - ERAS.data()));
    if (next != ERAS.end() && !before(year, month, day, *next)) return std::nullopt;
    return year;
}

const JapaneseEra* era_of(int year, int month, int day) {
    const JapaneseEra* found = nullptr;
    // Keeps overwriting, so the last era begun on or before the date wins.
    for (const auto& e : ERAS)
        if (!before(year, month, day, e)) found = &e;
    return found;
}

}  // namespace mirukare::core

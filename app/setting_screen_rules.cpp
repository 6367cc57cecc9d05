// The settings screen's text rules: how cells are cleaned, which header names are
// usable, and what the confirmation says. Kept free of widgets.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "app/setting_screen.hpp"
#include "core/column_match.hpp"
#include "core/logic_sync.hpp"

namespace mirukare::app {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text is not all digits, so callers do their own empty checks.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// A month or day field: one or two digits, a leading zero allowed.
std::optional<int> short_number(std::string_view s) {
    // Takes "0" to "99", leading zeros included; valid_day rejects month 0 or day 0. For example
    // "07" gives 7 and "123" gives none.
    if (s.empty() || s.size() > 2 || !all_digits(s)) return std::nullopt;
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool valid_day(int year, int month, int day) {
    // Month lengths of a common year; February gains one day when is_leap holds.
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    const int last = DAYS[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    return day <= last;
}

// Splits at every slash and keeps empty pieces: "4//1" gives three parts and "" gives one empty
// part, so callers can test the part count exactly.
std::vector<std::string_view> split_slash(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = s.find('/', start);
        // When no slash is left, substr with npos takes the rest of the text.
        parts.push_back(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// "%m/%d" in a year that is not a leap year, so 2/29 is no date.
bool reads_as_month_day(std::string_view s) {
    const auto parts = split_slash(s);
    if (parts.size() != 2) return false;
    const auto m = short_number(parts[0]);
    const auto d = short_number(parts[1]);
    // 1900 is divisible by 100 but not by 400, so it is not a leap year: "2/29" is no date and
    // stays usable as a name, while "12/31" is rejected.
    return m && d && valid_day(1900, *m, *d);
}

// "%Y/%m/%d" forming a real calendar date.
bool reads_as_date(std::string_view s) {
    const auto parts = split_slash(s);
    // The year must be exactly four ASCII digits, so stoi below cannot fail or overflow.
    if (parts.size() != 3 || parts[0].size() != 4 || !all_digits(parts[0])) return false;
    const int year = std::stoi(std::string(parts[0]));
    const auto m = short_number(parts[1]);
    const auto d = short_number(parts[2]);
    // year >= 1 rejects "0000/01/01"; "2024/2/29" passes and "2023/2/29" fails in valid_day.
    return year >= 1 && m && d && valid_day(year, *m, *d);
}

// Strings come back as they are and other non-null JSON values in their dump form, so a number 3
// becomes "3". The result is empty when the mapping is not an object, lacks the key or holds null.
std::string mapping_text(const core::Settings& mapping, const char* key) {
    if (!mapping.is_object()) return {};
    const auto it = mapping.find(key);
    if (it == mapping.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::string clean_cell_text(const std::string& text) {
    std::string s = core::nfkc(text);
    std::erase_if(s, [](char c) { return c == '\n' || c == '\t'; });
    return core::trim_ws(s);
}

// Every test runs on the cleaned text. The "Unnamed" prefix test is case sensitive.
bool is_valid_header(const std::string& h, bool date_header) {
    const std::string s = clean_cell_text(h);
    if (s.empty()) return false;
    if (s.starts_with("Unnamed")) return false;
    if (date_header) return false;
    if (all_digits(s)) return false;
    if (reads_as_month_day(s)) return false;
    if (reads_as_date(s)) return false;
    return true;
}

// Column order is kept. Names are cleaned again for storing, so they match what the screen shows
// and saves.
std::vector<std::string> usable_header_names(const core::SheetTable& table) {
    std::vector<std::string> names;
    const auto& columns = table.columns();
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (is_valid_header(columns[i], table.date_header(i)))
            names.push_back(clean_cell_text(columns[i]));
    // The search is made over cleaned names, so a column headed " ID " already counts as present.
    // The list therefore always holds "ID" and is never empty.
    if (std::find(names.begin(), names.end(), "ID") == names.end())
        names.insert(names.begin(), "ID");
    return names;
}

// All six field lines are always written; a field without a mapping shows nothing after its colon.
std::string confirmation_text(int header_row, const core::Settings& mapping) {
    std::ostringstream out;
    out << "以下の内容で設定を保存しました\n"
        << "\n"
        << "ヘッダー行：" << header_row << " 行目\n"
        << "カレンダーのタイトル列名称：" << mapping_text(mapping, "title") << "\n"
        << "開始日：" << mapping_text(mapping, "start_date") << "\n"
        << "終了日：" << mapping_text(mapping, "end_date") << "\n"
        << "開始時刻：" << mapping_text(mapping, "start_time") << "\n"
        << "終了時刻：" << mapping_text(mapping, "end_time") << "\n"
        << "内容：" << mapping_text(mapping, "body") << "\n";
    return out.str();
}

int initial_header_row(const core::Settings& settings) {
    constexpr int DEFAULT_ROW = 2;
    if (!settings.is_object()) return DEFAULT_ROW;
    const auto it = settings.find("header_row");
    if (it == settings.end()) return DEFAULT_ROW;
    // A hand-edited value that names no sheet row would make every save fail.
    if (it->is_number_integer() || it->is_number_unsigned()) {
        // Only integers in 1 to 1,048,576, the row count of an Excel worksheet, are kept. A float
        // such as 2.0, a string "2" or 0 falls back to row 2.
        const auto v = it->get<long long>();
        if (v >= 1 && v <= 1'048'576) return static_cast<int>(v);
    }
    return DEFAULT_ROW;
}

namespace {

// A number as a cell shows it: a date serial, an amount, 1.5.
bool reads_as_number(const std::string& s) {
    // The whole text must be consumed by strtod: "1.5", "45292" and "1e3" count as numbers,
    // "12abc" does not.
    if (s.empty()) return false;
    char* end = nullptr;
    (void)std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

// A cleaned cell text that can name a column: no date, time or number.
bool names_a_column(const std::string& s) {
    // This is stricter than is_valid_header, because it also rejects decimals and whatever
    // parse_loose_datetime reads.
    return is_valid_header(s, false) && !reads_as_number(s) && !core::parse_loose_datetime(s);
}

// Gives the cleaned, non-empty names of header_mapping in FORM_FIELDS order, so category is never
// collected. It is empty when settings or header_mapping is not an object.
std::vector<std::string> mapping_names(const core::Settings& settings) {
    std::vector<std::string> out;
    const auto m = settings.is_object() ? settings.find("header_mapping") : settings.end();
    if (!settings.is_object() || m == settings.end() || !m->is_object()) return out;
    for (const auto& field : FORM_FIELDS)
        if (std::string name = clean_cell_text(mapping_text(*m, field.key)); !name.empty()) out.push_back(name);
    return out;
}

// Counts the names found in the row; a name listed twice in names counts twice.
std::size_t names_found(const std::vector<std::string>& row, const std::vector<std::string>& names) {
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [&](const std::string& n) {
        return std::find(row.begin(), row.end(), n) != row.end();
    }));
}

}  // namespace

// Null cells are skipped and the first occurrence of a text wins, so the order follows the row's
// columns.
std::vector<std::string> header_choices(const std::vector<core::Cell>& cells) {
    std::vector<std::string> out;
    for (const auto& cell : cells) {
        if (!cell) continue;
        std::string s = clean_cell_text(*cell);
        if (names_a_column(s) && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
    return out;
}

namespace {

struct RowGuess {
    std::optional<int> first;     // the first row of mostly texts
    std::optional<int> by_names;  // the one of them holding the most names (at least one)
};

// filled counts non-empty cleaned cells, duplicates included, while texts holds the distinct
// usable names. With 5 filled and 3 texts, 6 > 5 qualifies; with 4 filled and 2 texts, 4 <= 4 is
// skipped. by_names moves only on a strictly greater count, so ties keep the upper row, and it
// stays empty when no row holds any name.
RowGuess guess_rows(const std::vector<std::vector<core::Cell>>& rows, const std::vector<std::string>& names) {
    RowGuess g;
    std::size_t best = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::size_t filled = 0;
        for (const auto& cell : rows[r])
            if (cell && !clean_cell_text(*cell).empty()) ++filled;
        const std::vector<std::string> texts = header_choices(rows[r]);
        // Mostly texts, and at least two: a title line above the table has one.
        if (texts.size() < 2 || texts.size() * 2 <= filled) continue;
        // Rows are reported 1-based, the same way header_row counts them.
        const int row = static_cast<int>(r) + 1;
        if (!g.first) g.first = row;
        if (const std::size_t found = names_found(texts, names); found > best) {
            best = found;
            g.by_names = row;
        }
    }
    return g;
}

}  // namespace

std::optional<int> guess_header_row(const std::vector<std::vector<core::Cell>>& rows,
                                    const std::vector<std::string>& names) {
    const RowGuess g = guess_rows(rows, names);
    // The row holding the most saved names wins, else the first row of mostly texts; the result is
    // none when no row qualifies.
    return g.by_names ? g.by_names : g.first;
}

int choose_header_row(const core::Settings& settings, const std::vector<std::vector<core::Cell>>& rows) {
    const std::vector<std::string> names = mapping_names(settings);
    const int row = initial_header_row(settings);
    // Without a saved header_row the guess decides, and row 2 is used when nothing is guessed.
    if (!(settings.is_object() && settings.contains("header_row"))) return guess_header_row(rows, names).value_or(row);
    // The saved row stands unless another row holds the saved column names and it does not
    // (another workbook, or the table moved down).
    if (names.empty() || row > static_cast<int>(rows.size()) ||
        names_found(header_choices(rows[static_cast<std::size_t>(row - 1)]), names) > 0)
        return row;
    // This is reached only when the saved names are known, the saved row lies inside the preview
    // and holds none of them. For example, saved row 2 holds neither "件名" nor "開始日" but row 4
    // holds both, so 4 is chosen.
    return guess_rows(rows, names).by_names.value_or(row);
}

// The match uses the cleaned name, while each line shows the raw mapping text, so a missing title
// "件名 " gives "タイトル：件名 ".
std::vector<std::string> names_missing_from_header(const core::Settings& mapping,
                                                   const std::vector<std::string>& header_names) {
    std::vector<std::string> lines;
    for (const auto& field : FORM_FIELDS) {
        const std::string name = clean_cell_text(mapping_text(mapping, field.key));
        if (name.empty()) continue;
        if (std::find(header_names.begin(), header_names.end(), name) == header_names.end())
            lines.push_back(std::string(field.label) + "：" + mapping_text(mapping, field.key));
    }
    return lines;
}

}  // namespace mirukare::app

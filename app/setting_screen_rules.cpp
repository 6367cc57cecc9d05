// The settings screen's text rules: how cells are cleaned, which header names are
// usable, and what the confirmation says. Kept free of widgets.
#include <algorithm>
#include <sstream>
#include <string_view>

#include "app/setting_screen.hpp"
#include "core/column_match.hpp"

namespace mirukare::app {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// A month or day field: one or two digits, a leading zero allowed.
std::optional<int> short_number(std::string_view s) {
    if (s.empty() || s.size() > 2 || !all_digits(s)) return std::nullopt;
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool valid_day(int year, int month, int day) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    const int last = DAYS[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    return day <= last;
}

std::vector<std::string_view> split_slash(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = s.find('/', start);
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
    return m && d && valid_day(1900, *m, *d);
}

// "%Y/%m/%d" forming a real calendar date.
bool reads_as_date(std::string_view s) {
    const auto parts = split_slash(s);
    if (parts.size() != 3 || parts[0].size() != 4 || !all_digits(parts[0])) return false;
    const int year = std::stoi(std::string(parts[0]));
    const auto m = short_number(parts[1]);
    const auto d = short_number(parts[2]);
    return year >= 1 && m && d && valid_day(year, *m, *d);
}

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

std::vector<std::string> usable_header_names(const core::SheetTable& table) {
    std::vector<std::string> names;
    const auto& columns = table.columns();
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (is_valid_header(columns[i], table.date_header(i)))
            names.push_back(clean_cell_text(columns[i]));
    if (std::find(names.begin(), names.end(), "ID") == names.end())
        names.insert(names.begin(), "ID");
    return names;
}

std::string confirmation_text(int header_row, const core::Settings& mapping) {
    std::ostringstream out;
    out << "以下の内容で設定を保存します\n"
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
        const auto v = it->get<long long>();
        if (v >= 1 && v <= 1'048'576) return static_cast<int>(v);
    }
    return DEFAULT_ROW;
}

}  // namespace mirukare::app

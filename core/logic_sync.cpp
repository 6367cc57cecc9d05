#include "core/logic_sync.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "core/column_match.hpp"
#include "core/config.hpp"
#include "core/diagnostics.hpp"
#include "core/japanese_era.hpp"

namespace mirukare::core {

namespace {

// Builds the line only when someone reads it: the import normalises every appointment.
template <class... Parts>
void compare_diag(const Parts&... parts) {
    if (!diagnostics_enabled()) return;
    std::string line = "[normalize_dt_for_compare] ";
    ((line += parts), ...);
    diag(line);
}

// Code points of a text without the white space around it; the same as decoding the
// trimmed text, with one decoding instead of two.
std::u32string trimmed_code_points(const std::string& text) {
    std::u32string s = decode_utf8(text);
    std::size_t e = s.size();
    while (e > 0 && is_unicode_space(s[e - 1])) --e;
    s.resize(e);
    std::size_t b = 0;
    while (b < e && is_unicode_space(s[b])) ++b;
    s.erase(0, b);
    return s;
}

// A cursor over the code points of one trimmed text.
class Scanner {
public:
    explicit Scanner(std::u32string s) : s_(std::move(s)) {}

    bool done() const { return pos_ == s_.size(); }
    std::size_t pos() const { return pos_; }
    void reset(std::size_t p) { pos_ = p; }
    char32_t peek() const { return done() ? U'\0' : s_[pos_]; }

    bool take(char32_t c) {
        if (peek() != c || done()) return false;
        ++pos_;
        return true;
    }
    // Between min and max ASCII digits; any more digits make it fail.
    std::optional<int> number(std::size_t min, std::size_t max) {
        const std::size_t start = pos_;
        int v = 0;
        while (!done() && is_digit(s_[pos_]) && pos_ - start < max) {
            v = v * 10 + static_cast<int>(s_[pos_] - U'0');
            ++pos_;
        }
        const std::size_t n = pos_ - start;
        if (n < min || (!done() && is_digit(s_[pos_]))) {
            pos_ = start;
            return std::nullopt;
        }
        return v;
    }
    // Exactly n ASCII digits, whatever follows.
    std::optional<int> fixed(std::size_t n) {
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (pos_ + k >= s_.size() || !is_digit(s_[pos_ + k])) return std::nullopt;
            v = v * 10 + static_cast<int>(s_[pos_ + k] - U'0');
        }
        pos_ += n;
        return v;
    }
    std::size_t skip_blanks() {
        const std::size_t start = pos_;
        while (!done() && is_unicode_space(s_[pos_])) ++pos_;
        return pos_ - start;
    }

    static bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

private:
    std::u32string s_;
    std::size_t pos_ = 0;
};

struct TimeOfDay {
    int hour = 0, minute = 0, second = 0, micro = 0;
};

// H[H]:MM[:SS[.fraction]]
std::optional<TimeOfDay> scan_time(Scanner& sc) {
    const std::size_t start = sc.pos();
    const auto fail = [&] {
        sc.reset(start);
        return std::nullopt;
    };
    TimeOfDay t;
    auto h = sc.number(1, 2);
    if (!h || !sc.take(U':')) return fail();
    auto m = sc.number(2, 2);
    if (!m) return fail();
    t.hour = *h;
    t.minute = *m;
    if (sc.take(U':')) {
        auto s = sc.number(2, 2);
        if (!s) return fail();
        t.second = *s;
        if (sc.take(U'.')) {
            int micro = 0, digits = 0;
            if (!Scanner::is_digit(sc.peek())) return fail();
            while (Scanner::is_digit(sc.peek())) {
                if (digits < 6) micro = micro * 10 + static_cast<int>(sc.peek() - U'0');
                ++digits;
                sc.take(sc.peek());
            }
            for (; digits < 6; ++digits) micro *= 10;
            t.micro = micro;
        }
    }
    return t;
}

// H[H]時[M[M]分[S[S]秒]] or H[H]時半, after an optional 午前 / 午後 (either form, or
// H:MM[:SS]). A 12-hour time takes 0 to 11 only: 午後12時 means noon to some and
// midnight to others. colon_form: the time was written with colons (a zone may follow).
std::optional<TimeOfDay> scan_any_time(Scanner& sc, bool& colon_form) {
    const std::size_t start = sc.pos();
    const auto fail = [&] {
        sc.reset(start);
        return std::nullopt;
    };
    int half_day = -1;  // 0 morning, 1 afternoon
    if (sc.take(U'午')) {
        if (sc.take(U'前')) half_day = 0;
        else if (sc.take(U'後')) half_day = 1;
        else return fail();
        sc.skip_blanks();
    }
    std::optional<TimeOfDay> t = scan_time(sc);
    colon_form = t.has_value();
    if (!t) {
        auto h = sc.number(1, 2);
        if (!h || !sc.take(U'時')) return fail();
        t = TimeOfDay{};
        t->hour = *h;
        if (sc.take(U'半')) {
            t->minute = 30;
        } else if (auto m = sc.number(1, 2)) {
            if (!sc.take(U'分')) return fail();
            t->minute = *m;
            if (auto sec = sc.number(1, 2)) {
                if (!sc.take(U'秒')) return fail();
                t->second = *sec;
            }
        }
    }
    if (half_day >= 0) {
        if (t->hour > 11) return fail();
        t->hour += 12 * half_day;
    }
    return t;
}

struct DateParts {
    int year = 0, month = 0, day = 0;
    bool numeric = false;        // digits and separators only (a "T" may join the time)
    bool ends_in_digit = false;  // a time must then be set apart by blanks
};

// The year that puts month/day nearest to today (the later one on a tie); none when the
// day exists in none of the three years around today.
std::optional<int> nearest_year(int month, int day) {
    using namespace std::chrono;
    const auto today = fields_of(now_local());
    const sys_days now{year{today.year} / today.month / today.day};
    std::optional<int> best;
    long long best_gap = 0;
    for (int y = today.year - 1; y <= today.year + 1; ++y) {
        const year_month_day ymd{year{y}, std::chrono::month{static_cast<unsigned>(month)},
                                 std::chrono::day{static_cast<unsigned>(day)}};
        if (!ymd.ok()) continue;
        const long long gap = std::llabs((sys_days{ymd} - now).count());
        if (!best || gap <= best_gap) {
            best = y;
            best_gap = gap;
        }
    }
    return best;
}

// "年M月D日" or, with a separator, "sep M sep D" after the year.
bool scan_month_day(Scanner& sc, DateParts& d, bool kanji_only) {
    sc.skip_blanks();
    if (sc.take(U'年')) {
        sc.skip_blanks();
        auto m = sc.number(1, 2);
        sc.skip_blanks();
        if (!m || !sc.take(U'月')) return false;
        sc.skip_blanks();
        auto day = sc.number(1, 2);
        sc.skip_blanks();
        if (!day || !sc.take(U'日')) return false;
        d.month = *m;
        d.day = *day;
        return true;
    }
    if (kanji_only) return false;
    const char32_t sep = sc.peek();
    if (sep != U'-' && sep != U'/' && sep != U'.') return false;
    sc.take(sep);
    auto m = sc.number(1, 2);
    if (!m || !sc.take(sep)) return false;
    auto day = sc.number(1, 2);
    if (!day) return false;
    d.month = *m;
    d.day = *day;
    d.numeric = d.ends_in_digit = true;
    return true;
}

// A date in one of the forms people type: 2027-01-12, 2027/1/12, 2027.1.12, 2027年1月12日,
// 令和9年1月12日 (元年 too), R9.1.12, and without a year 1/12 or 1月12日; any of them
// followed by its weekday in brackets, (火) or (火曜日), which must be the date's own.
std::optional<DateParts> scan_date(Scanner& sc) {
    DateParts d;
    const std::size_t start = sc.pos();
    if (auto y = sc.number(4, 4)) {
        if (*y < 1 || !scan_month_day(sc, d, false)) return std::nullopt;
        d.year = *y;
    } else if (const JapaneseEra* era = [&]() -> const JapaneseEra* {
                   // Two kanji (令和) or one letter (R) followed by the era's year.
                   for (std::size_t len : {2u, 1u}) {
                       sc.reset(start);
                       std::u32string name;
                       for (std::size_t k = 0; k < len && !sc.done(); ++k) {
                           name += sc.peek();
                           sc.take(sc.peek());
                       }
                       const std::size_t after = sc.pos();
                       sc.skip_blanks();
                       const bool year_follows = Scanner::is_digit(sc.peek()) || sc.peek() == U'元';
                       sc.reset(after);
                       if (const JapaneseEra* e = find_era(name); e && year_follows) return e;
                   }
                   sc.reset(start);
                   return nullptr;
               }()) {
        sc.skip_blanks();
        int n = 1;
        if (!sc.take(U'元')) {
            auto v = sc.number(1, 2);
            if (!v) return std::nullopt;
            n = *v;
        }
        if (!scan_month_day(sc, d, false)) return std::nullopt;
        auto y = era_to_year(*era, n, d.month, d.day);
        if (!y) return std::nullopt;
        d.year = *y;
        d.numeric = false;
    } else if (auto m = sc.number(1, 2)) {
        sc.skip_blanks();
        auto day = std::optional<int>();
        if (sc.take(U'月')) {
            sc.skip_blanks();
            day = sc.number(1, 2);
            sc.skip_blanks();
            if (!day || !sc.take(U'日')) return std::nullopt;
        } else if (sc.take(U'/')) {
            day = sc.number(1, 2);
            if (!day) return std::nullopt;
            d.ends_in_digit = true;
        } else {
            return std::nullopt;
        }
        auto y = nearest_year(*m, *day);
        if (!y) return std::nullopt;
        d.year = *y;
        d.month = *m;
        d.day = *day;
    } else {
        return std::nullopt;
    }

    // (火), (火曜), (火曜日): checked against the date, so a slip in either is not taken.
    const std::size_t before_weekday = sc.pos();
    sc.skip_blanks();
    if (sc.take(U'(')) {
        static const std::u32string WEEKDAYS = U"日月火水木金土";
        const auto at = WEEKDAYS.find(sc.peek());
        if (sc.done() || at == std::u32string::npos) return std::nullopt;
        sc.take(sc.peek());
        if (sc.take(U'曜')) sc.take(U'日');
        if (!sc.take(U')')) return std::nullopt;
        using namespace std::chrono;
        const year_month_day ymd{year{d.year}, month{static_cast<unsigned>(d.month)},
                                 day{static_cast<unsigned>(d.day)}};
        if (!ymd.ok() || weekday{sys_days{ymd}}.c_encoding() != at) return std::nullopt;
        d.ends_in_digit = false;
        d.numeric = false;
    } else {
        sc.reset(before_weekday);
    }
    if (!d.ends_in_digit) d.numeric = false;
    return d;
}

// Z, or +HH, +HHMM, +HH:MM (also with "-").
std::optional<std::chrono::minutes> scan_zone(Scanner& sc) {
    const std::size_t start = sc.pos();
    const auto fail = [&] {
        sc.reset(start);
        return std::nullopt;
    };
    if (sc.take(U'Z') || sc.take(U'z')) return std::chrono::minutes{0};
    int sign = 0;
    if (sc.take(U'+')) sign = 1;
    else if (sc.take(U'-')) sign = -1;
    else return std::nullopt;
    auto h = sc.fixed(2);
    if (!h) return fail();
    int m = 0;
    const std::size_t after_hours = sc.pos();
    const bool colon = sc.take(U':');
    if (auto mm = sc.number(2, 2)) m = *mm;
    else if (colon) return fail();
    else sc.reset(after_hours);
    if (*h > 23 || m > 59) return fail();
    return std::chrono::minutes{sign * (*h * 60 + m)};
}

// A whole number written as text: blanks around, an optional sign, decimal digits. A trailing
// ".0" is taken too, since automation layers hand whole numbers over as floating values.
std::optional<long long> whole_number(const std::string& text) {
    const std::u32string s = trimmed_code_points(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) negative = s[i++] == U'-';
    const std::size_t digits_start = i;
    long long v = 0;
    for (; i < s.size() && Scanner::is_digit(s[i]); ++i) {
        if (v > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<long long>(s[i] - U'0');
    }
    if (i == digits_start) return std::nullopt;
    if (i < s.size() && s[i] == U'.') {
        ++i;
        while (i < s.size() && s[i] == U'0') ++i;
    }
    if (i != s.size()) return std::nullopt;
    return negative ? -v : v;
}

std::optional<DateTime> from_fields(const CalendarFields& f) {
    const auto part = [](const std::string& text) -> std::optional<long long> {
        if (trim_ws(text).empty()) return 0;
        return whole_number(text);
    };
    auto y = whole_number(f.year), mo = whole_number(f.month), d = whole_number(f.day);
    auto h = part(f.hour), mi = part(f.minute), s = part(f.second);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    const auto fits = [](long long v) { return v >= 0 && v <= 9999; };
    if (*y < 1 || !fits(*y) || !fits(*mo) || !fits(*d) || !fits(*h) || !fits(*mi) || !fits(*s))
        return std::nullopt;
    return make_datetime(static_cast<int>(*y), static_cast<int>(*mo), static_cast<int>(*d),
                         static_cast<int>(*h), static_cast<int>(*mi), static_cast<int>(*s));
}

std::string text_of(const CalendarFields& f) {
    const auto or_zero = [](const std::string& t) { return trim_ws(t).empty() ? "0" : t; };
    return f.year + "-" + f.month + "-" + f.day + " " + or_zero(f.hour) + ":" +
           or_zero(f.minute) + ":" + or_zero(f.second);
}

std::optional<DateTime> normalize_impl(const LooseValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    if (const auto* dt = std::get_if<DateTime>(&value)) {
        compare_diag("日時の値: ゾーンと秒未満を落とします");
        return wall_clock_only(*dt);
    }
    std::string text;
    if (const auto* f = std::get_if<CalendarFields>(&value)) {
        if (auto dt = from_fields(*f)) {
            compare_diag("年月日の値から組み立てました");
            return dt;
        }
        compare_diag("年月日の値から組み立てられないため文字列として読みます");
        text = text_of(*f);
    } else {
        text = std::get<std::string>(value);
    }
    auto parsed = parse_loose_datetime(text);
    if (!parsed) {
        compare_diag("日時として読めません: '", text, "'");
        return std::nullopt;
    }
    compare_diag("文字列から読みました: '", text, "'");
    return wall_clock_only(*parsed);
}

// A settings value used as a column name: texts as they are, numbers as written; anything
// else (null, true/false, lists, objects) names no column.
std::optional<std::string> name_of(const Settings& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return std::nullopt;
}

std::optional<std::string> mapped_name(const Settings& mapping, const char* key) {
    if (!mapping.is_object()) return std::nullopt;
    auto it = mapping.find(key);
    if (it == mapping.end()) return std::nullopt;
    return name_of(*it);
}

constexpr long long DEFAULT_LIMIT_DAYS = 365;
// Keeps the window end inside the calendar's years whatever a user writes.
constexpr long long MAX_LIMIT_DAYS = 3'000'000;

long long read_limit_days(const Settings& settings) {
    auto it = settings.find("limit_days");
    if (it == settings.end()) return DEFAULT_LIMIT_DAYS;
    const Settings& v = *it;
    std::optional<long long> days;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        days = v.get<long long>();
    } else if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u <= static_cast<unsigned long long>(MAX_LIMIT_DAYS)) days = static_cast<long long>(u);
        else days = MAX_LIMIT_DAYS + 1;
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 1e15)
            days = static_cast<long long>(d);
    } else if (v.is_string()) {
        days = whole_number(v.get<std::string>());
    }
    if (!days)
        throw SettingsError("設定 limit_days の値 " + v.dump() +
                            " を日数(整数)として読めません。config.json を確認してください。");
    if (*days > MAX_LIMIT_DAYS || *days < -MAX_LIMIT_DAYS)
        throw SettingsError("設定 limit_days の値 " + v.dump() +
                            " は日数として範囲外です。config.json を確認してください。");
    return *days;
}

}  // namespace

std::optional<DateTime> parse_loose_datetime(const std::string& text) {
    try {
        // NFKC first: full-width digits, colons, slashes and brackets read as ASCII ones.
        Scanner sc(trimmed_code_points(nfkc(text)));
        if (sc.done()) return std::nullopt;

        const auto date = scan_date(sc);
        if (!date) return std::nullopt;

        TimeOfDay tod;
        std::optional<std::chrono::minutes> zone;
        if (!sc.done()) {
            // "T" joins a numeric date and a time directly; otherwise blanks do, or nothing
            // after a date that ends in a character (2027年1月12日10時).
            const bool joined = (date->numeric && (sc.take(U'T') || sc.take(U't'))) || sc.skip_blanks() > 0 ||
                                !date->ends_in_digit;
            if (!joined) return std::nullopt;
            bool colon_form = false;
            auto first = scan_any_time(sc, colon_form);
            if (!first) return std::nullopt;
            tod = *first;
            const auto try_zone = [&] {
                if (!colon_form) return;
                const std::size_t after = sc.pos();
                sc.skip_blanks();
                zone = scan_zone(sc);
                if (!zone) sc.reset(after);
            };
            try_zone();
            // A date-time followed by a time of day: the trailing time wins. This is what
            // a date cell joined with a time cell reads as.
            if (!zone && sc.skip_blanks() > 0) {
                auto second = scan_any_time(sc, colon_form);
                if (!second) return std::nullopt;
                tod = *second;
                try_zone();
            }
            if (!sc.done()) return std::nullopt;
        }

        auto dt = make_datetime(date->year, date->month, date->day, tod.hour, tod.minute, tod.second, tod.micro);
        if (!dt) return std::nullopt;
        dt->offset = zone;
        return dt;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// A text cut into runs of ASCII digits and single other characters, blanks dropped.
struct Piece {
    std::u32string text;
    bool number = false;
};

std::vector<Piece> pieces_of(const std::u32string& s) {
    std::vector<Piece> out;
    for (char32_t c : s) {
        if (is_unicode_space(c)) continue;
        const bool digit = c >= U'0' && c <= U'9';
        if (digit && !out.empty() && out.back().number) out.back().text += c;
        else out.push_back({std::u32string(1, c), digit});
    }
    return out;
}

bool zero_padded(const std::u32string& field) { return field.size() >= 2 && field[0] == U'0'; }

// The number, with a leading zero to two digits when `pad`.
std::u32string field_like(int v, bool pad) {
    std::string t = std::to_string(v);
    if (pad && t.size() < 2) t.insert(0, 1, '0');
    return decode_utf8(t);
}

// Back to the sample's own characters: full-width digits, colons and brackets stay so.
std::string in_sample_width(const std::u32string& ascii, const std::string& sample) {
    const std::u32string raw = decode_utf8(sample);
    const auto has = [&](char32_t c) { return raw.find(c) != std::u32string::npos; };
    bool wide_digits = false;
    for (char32_t c : raw) wide_digits = wide_digits || (c >= U'０' && c <= U'９');
    std::u32string out;
    for (char32_t c : ascii) {
        if (wide_digits && c >= U'0' && c <= U'9') c = c - U'0' + U'０';
        else if (c == U'(' && has(U'（')) c = U'（';
        else if (c == U')' && has(U'）')) c = U'）';
        else if (c == U':' && has(U'：')) c = U'：';
        else if (c == U'/' && has(U'／')) c = U'／';
        out += c;
    }
    return encode_utf8(out);
}

// The text, when it reads back (after `before`) as the value it was written for.
template <class Same>
std::optional<std::string> reading_back(std::string text, const std::string& before, Same same) {
    const auto back = parse_loose_datetime(before + text);
    if (!back || !same(fields_of(*back))) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> format_date_like(const std::string& sample, const DateTime& v) {
    try {
        std::vector<Piece> p = pieces_of(trimmed_code_points(nfkc(sample)));
        // A weekday in brackets at the end: recomputed for the new date.
        std::optional<std::u32string> weekday_tail;
        if (p.size() >= 3 && p.back().text == U")") {
            std::size_t open = p.size();
            for (std::size_t k = p.size(); k-- > 0;)
                if (p[k].text == U"(") {
                    open = k;
                    break;
                }
            if (open == p.size() || open + 2 > p.size() - 1) return std::nullopt;
            std::u32string tail;
            for (std::size_t k = open + 2; k + 1 < p.size(); ++k) tail += p[k].text;  // 曜 / 曜日
            weekday_tail = tail;
            p.resize(open);
        }
        const auto f = fields_of(v);
        std::u32string out;
        const auto is = [&](std::size_t k, const char32_t* t) { return k < p.size() && p[k].text == t; };
        const auto num = [&](std::size_t k) { return k < p.size() && p[k].number; };
        std::size_t k = 0;
        if (!p.empty() && !p[0].number) {
            // An era: two kanji or one letter, then its year.
            std::size_t len = p.size() > 1 && !p[1].number && !is(1, U"元") ? 2 : 1;
            std::u32string name;
            for (std::size_t j = 0; j < len; ++j) name += p[j].text;
            const JapaneseEra* era = find_era(name);
            const JapaneseEra* now = era_of(f.year, f.month, f.day);
            if (!era || !now) return std::nullopt;
            k = len;
            if (!num(k) && !is(k, U"元")) return std::nullopt;
            const int n = f.year - now->year + 1;
            if (len == 2) out += decode_utf8(now->name);
            else out += static_cast<char32_t>(name[0] >= U'a' ? now->letter - 'A' + 'a' : now->letter);
            out += is(k, U"元") && n == 1 ? std::u32string(U"元") : field_like(n, num(k) && zero_padded(p[k].text));
            ++k;
        } else if (num(0) && p[0].text.size() == 4 && !is(1, U"月")) {
            out += decode_utf8(std::to_string(f.year));
            k = 1;
        } else if (!num(0) || !(is(1, U"/") || is(1, U"月"))) {
            return std::nullopt;
        }
        // The year's separator (none for a year-less date), month, separator, day.
        const bool yearless = k == 0;
        if (!yearless) {
            if (!(is(k, U"年") || is(k, U"-") || is(k, U"/") || is(k, U"."))) return std::nullopt;
            out += p[k++].text;
        }
        if (!num(k) || !num(k + 2)) return std::nullopt;
        // Month and day both with a leading zero when the sample gives either one.
        const bool pad = zero_padded(p[k].text) || zero_padded(p[k + 2].text);
        out += field_like(f.month, pad);
        if (!(is(k + 1, U"月") || is(k + 1, U"-") || is(k + 1, U"/") || is(k + 1, U"."))) return std::nullopt;
        out += p[k + 1].text;
        out += field_like(f.day, pad);
        k += 3;
        if (is(k, U"日")) out += p[k++].text;
        if (k != p.size()) return std::nullopt;
        if (weekday_tail) {
            using namespace std::chrono;
            const weekday w{sys_days{year{f.year} / f.month / f.day}};
            out += U'(';
            out += std::u32string(U"日月火水木金土").substr(w.c_encoding(), 1);
            out += *weekday_tail + U")";
        }
        return reading_back(in_sample_width(out, sample), "", [&](const DateTimeFields& b) {
            return b.year == f.year && b.month == f.month && b.day == f.day;
        });
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> format_time_like(const std::string& sample, const DateTime& v) {
    try {
        std::vector<Piece> p = pieces_of(trimmed_code_points(nfkc(sample)));
        const auto f = fields_of(v);
        std::u32string out;
        std::size_t k = 0;
        int hour = f.hour;
        if (!p.empty() && p[0].text == U"午") {
            if (p.size() < 2 || (p[1].text != U"前" && p[1].text != U"後")) return std::nullopt;
            out += hour < 12 ? U"午前" : U"午後";
            hour %= 12;
            k = 2;
        }
        const auto is = [&](std::size_t j, const char32_t* t) { return j < p.size() && p[j].text == t; };
        if (k >= p.size() || !p[k].number) return std::nullopt;
        out += field_like(hour, zero_padded(p[k].text));
        if (is(k + 1, U":")) {
            if (k + 2 >= p.size() || !p[k + 2].number) return std::nullopt;
            out += U':';
            out += field_like(f.minute, true);
            const bool seconds = is(k + 3, U":");
            if (seconds) {
                out += U':';
                out += field_like(f.second, true);
            }
            if (k + (seconds ? 5 : 3) != p.size()) return std::nullopt;
        } else if (is(k + 1, U"時")) {
            out += U'時';
            const std::size_t rest = k + 2;
            const bool minutes = rest < p.size() && p[rest].number;
            if (f.second) return std::nullopt;
            if (f.minute == 30 && is(rest, U"半")) out += U'半';
            else if (f.minute || minutes) out += field_like(f.minute, minutes && zero_padded(p[rest].text)) + U"分";
        } else {
            return std::nullopt;
        }
        return reading_back(in_sample_width(out, sample), "2000-01-01 ", [&](const DateTimeFields& b) {
            return b.hour == f.hour && b.minute == f.minute && b.second == f.second;
        });
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<DateTime> normalize_dt_for_compare(const LooseValue& value) {
    try {
        return normalize_impl(value);
    } catch (const std::exception& e) {
        compare_diag("失敗: ", e.what());
        return std::nullopt;
    } catch (...) {
        compare_diag("失敗");
        return std::nullopt;
    }
}

// --- sheet -> calendar -------------------------------------------------------------

namespace {

// A row's texts under the fixed keys build_event reads; `id` is the ID it goes out under.
// `id_cell`, when given, is read in place of the row's ID cell.
RowRecord transfer_record(const SheetTable& table, const Mapping& mapping, std::size_t i, std::string id,
                          const std::string* id_cell = nullptr) {
    const auto text = [&](const char* key) {
        auto it = mapping.find(key);
        const std::string column = it == mapping.end() ? std::string{} : it->second;
        if (id_cell && column == "ID") return *id_cell;
        return table.cell(i, column).value_or("");
    };
    return RowRecord{
        {"開始日", text("start_date")},   {"終了日", text("end_date")},
        {"タスク", text("title")},        {"開始時刻", text("start_time")},
        {"終了時刻", text("end_time")},   {"備考", text("body")},
        {"ID", std::move(id)},
    };
}

}  // namespace

namespace {

// The columns whose cells make a row hold something: the mapped fields and the ID column.
std::vector<std::size_t> content_columns(const SheetTable& table, const Mapping& mapping) {
    std::vector<std::size_t> cols;
    for (const char* key : {"title", "start_date", "end_date", "start_time", "end_time", "body"})
        if (auto it = mapping.find(key); it != mapping.end() && !it->second.empty())
            if (auto c = table.column_index(it->second)) cols.push_back(*c);
    const auto id = mapping.find("id");
    if (auto c = table.column_index(id != mapping.end() ? id->second : std::string("ID"))) cols.push_back(*c);
    return cols;
}

bool holds_something(const SheetTable& table, std::size_t i, const std::vector<std::size_t>& cols) {
    for (std::size_t c : cols)
        if (const auto cell = table.view(i, c); cell && !trim_ws(std::string(*cell)).empty()) return true;
    return false;
}

}  // namespace

SyncPlan plan_excel_to_service(SheetTable& table, const Mapping& mapping, std::optional<std::size_t> first_sheet_row,
                               const std::set<std::size_t>& skip, const EventRules& rules) {
    SyncPlan plan;
    // A field read from the ID column itself reads what the cell held before the planning.
    bool field_reads_ids = false;
    for (const auto& [key, column] : mapping) field_reads_ids = field_reads_ids || column == "ID";
    // An ID belongs to one row: a row copied with its ID would otherwise write both rows
    // into one appointment. The first row keeps it; later ones get new IDs.
    std::set<std::string> seen;
    std::vector<std::size_t> content;  // worked out at the first row without a start
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string cell = table.cell(i, "ID").value_or("");
        std::string id = trim_ws(cell);
        if (!id.empty() && !seen.insert(id).second) id.clear();
        if (skip.count(i)) continue;
        const auto where = first_sheet_row ? std::optional<std::size_t>(*first_sheet_row + i) : std::nullopt;
        auto ev = build_event(transfer_record(table, mapping, i, std::move(id)), "Japan (JST)", where, stdout_logger, rules);
        if (!ev) {
            if (content.empty()) content = content_columns(table, mapping);
            if (holds_something(table, i, content)) plan.skipped.push_back(i);
            continue;
        }
        if (field_reads_ids && cell != ev->id) plan.id_cells_before.emplace(i, cell);
        try {
            table.set_cell(i, "ID", Cell{ev->id});
        } catch (const std::exception&) {
            // The item still goes out; only its ID cell stays as it was.
            plan.unsaved_ids.emplace(i, ev->id);
        }
        plan.rows.push_back(i);
    }
    return plan;
}


std::vector<std::size_t> rows_without_start(const SheetTable& table, const Mapping& mapping) {
    const auto text = [&](std::size_t i, const char* key) {
        auto it = mapping.find(key);
        if (it == mapping.end() || it->second.empty()) return std::string();
        const auto c = table.column_index(it->second);
        return c ? std::string(table.view(i, *c).value_or(std::string_view())) : std::string();
    };
    const std::vector<std::size_t> cols = content_columns(table, mapping);
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (!parse_loose_datetime(trim_ws(text(i, "start_date") + " " + text(i, "start_time"))) &&
            holds_something(table, i, cols))
            rows.push_back(i);
    return rows;
}

std::optional<SyncItem> planned_item(const SheetTable& table, const Mapping& mapping, const SyncPlan& plan,
                                     std::size_t k, const EventRules& rules) {
    const std::size_t i = plan.rows.at(k);
    std::string id;
    if (auto it = plan.unsaved_ids.find(i); it != plan.unsaved_ids.end()) id = it->second;
    else id = trim_ws(table.cell(i, "ID").value_or(""));
    if (id.empty()) return std::nullopt;
    auto before = plan.id_cells_before.find(i);
    const std::string* id_cell = before == plan.id_cells_before.end() ? nullptr : &before->second;
    // Built once more: the planning already told whatever there was to tell about the row.
    auto ev = build_event(transfer_record(table, mapping, i, id, id_cell), "Japan (JST)", std::nullopt, Logger{}, rules);
    if (!ev) return std::nullopt;
    return SyncItem{ev->id, std::move(*ev), i};
}

std::vector<SyncItem> sync_excel_to_service(SheetTable& table, const Mapping& mapping, const EventRules& rules) {
    const SyncPlan plan = plan_excel_to_service(table, mapping, std::nullopt, {}, rules);
    std::vector<SyncItem> items;
    items.reserve(plan.rows.size());
    for (std::size_t k = 0; k < plan.rows.size(); ++k)
        if (auto item = planned_item(table, mapping, plan, k, rules)) items.push_back(std::move(*item));
    return items;
}

std::set<std::string> detect_deletions_excel_to_service(const std::set<std::string>& excel_ids,
                                                        const std::set<std::string>& service_ids) {
    std::set<std::string> out;
    for (const auto& id : service_ids)
        if (!excel_ids.count(id)) out.insert(id);
    return out;
}

// --- calendar -> sheet -------------------------------------------------------------

std::string norm_col_name_local(const std::optional<std::string>& s) { return norm_col_name(s); }

std::set<std::string> detect_deletions_service_to_excel(const std::set<std::string>& excel_ids,
                                                        const std::set<std::string>& service_ids) {
    std::set<std::string> out;
    for (const auto& id : excel_ids)
        if (!service_ids.count(id)) out.insert(id);
    return out;
}

namespace {

// The normalised column names the import works with.
struct ImportColumns {
    std::string title, body, sd, st, ed, et, id;
};

ImportColumns import_columns(const Settings& s) {
    static const Settings EMPTY = Settings::object();
    auto hm_it = s.find("header_mapping");
    const Settings& hm = (hm_it != s.end() && hm_it->is_object()) ? *hm_it : EMPTY;
    ImportColumns c;
    c.title = norm_col_name_local(mapped_name(hm, "title"));
    c.body = norm_col_name_local(mapped_name(hm, "body"));
    c.sd = norm_col_name_local(mapped_name(hm, "start_date"));
    c.st = norm_col_name_local(mapped_name(hm, "start_time"));
    c.ed = norm_col_name_local(mapped_name(hm, "end_date"));
    c.et = norm_col_name_local(mapped_name(hm, "end_time"));
    std::optional<std::string> id_setting;
    if (auto it = s.find("id_col"); it != s.end()) id_setting = name_of(*it);
    c.id = norm_col_name_local(id_setting.value_or("ID"));
    return c;
}

// The first column whose normalised name is `name`.
std::optional<std::size_t> normalised_column(const SheetTable& table, const std::string& name) {
    if (name.empty()) return std::nullopt;
    for (std::size_t k = 0; k < table.column_count(); ++k)
        if (norm_col_name_local(table.columns()[k]) == name) return k;
    return std::nullopt;
}

// Each row's ID, trimmed; empty where the cell is missing or blank.
std::vector<std::string> row_ids_of(const SheetTable& table, const std::optional<std::size_t>& id_col) {
    std::vector<std::string> ids(id_col ? table.size() : 0);
    if (id_col)
        for (std::size_t i = 0; i < table.size(); ++i)
            if (const auto id = table.view(i, *id_col)) ids[i] = trim_ws(std::string(*id));
    return ids;
}

}  // namespace

std::set<std::string> import_delete_candidates(const SheetTable& table, const std::vector<ImportItem>& items,
                                               const Settings& settings) {
    static const Settings EMPTY = Settings::object();
    const ImportColumns c = import_columns(settings.is_object() ? settings : EMPTY);
    return import_delete_candidates(table, items, settings, normalised_column(table, c.id),
                                    normalised_column(table, c.sd));
}

std::set<std::string> import_delete_candidates(const SheetTable& table, const std::vector<ImportItem>& items,
                                               const Settings& settings, std::optional<std::size_t> id_col,
                                               std::optional<std::size_t> sd_col) {
    std::set<std::string> service_ids;
    for (const auto& it : items) service_ids.insert(trim_ws(it.id));
    return import_delete_candidates(
        table, [&](const std::string& id) { return service_ids.count(id) > 0; }, settings, id_col, sd_col);
}

std::set<std::string> import_delete_candidates(const SheetTable& table,
                                               const std::function<bool(const std::string& id)>& held,
                                               const Settings& settings, std::optional<std::size_t> id_col,
                                               std::optional<std::size_t> sd_col) {
    static const Settings EMPTY = Settings::object();
    const Settings& s = settings.is_object() ? settings : EMPTY;
    const long long limit_days = read_limit_days(s);

    // Window end: today's local midnight plus limit_days.
    const auto today = fields_of(now_local());
    const DateTime window_end =
        add_seconds(*make_datetime(today.year, today.month, today.day), limit_days * 86400);

    // IDs in range that no appointment holds; there is no lower bound.
    std::set<std::string> out;
    if (id_col && sd_col) {
        // Row by row: the IDs of a large sheet are not copied out at once.
        for (std::size_t i = 0; i < table.size(); ++i) {
            const auto cell = table.view(i, *id_col);
            if (!cell) continue;
            const std::string id = trim_ws(std::string(*cell));
            if (id.empty()) continue;
            const auto sd = table.view(i, *sd_col);
            if (!sd || sd->empty()) continue;
            auto start = parse_loose_datetime(std::string(*sd));
            if (!start) continue;
            // A zoned start counts by its wall clock, as every other comparison does.
            if (wall_clock_only(*start).wall <= window_end.wall && !held(id)) out.insert(id);
        }
    }
    return out;
}

ServiceToExcelResult sync_service_to_excel(const SheetTable& table,
                                           const std::vector<ImportItem>& items,
                                           const Settings& settings) {
    static const Settings EMPTY = Settings::object();
    const Settings& s = settings.is_object() ? settings : EMPTY;
    ServiceToExcelResult result;
    result.delete_candidates = import_delete_candidates(table, items, s);

    const ImportColumns cols = import_columns(s);
    const std::string &c_title = cols.title, &c_body = cols.body, &c_sd = cols.sd, &c_st = cols.st,
                      &c_ed = cols.ed, &c_et = cols.et, &c_id = cols.id;
    SheetTable work = table;
    {
        std::vector<std::string> names;
        names.reserve(work.column_count());
        for (const auto& n : work.columns()) names.push_back(norm_col_name_local(n));
        work.set_columns(std::move(names));
    }
    const std::vector<std::string> row_ids = row_ids_of(work, c_id.empty() ? std::nullopt : work.column_index(c_id));
    std::vector<std::string> item_ids;
    item_ids.reserve(items.size());
    for (const auto& it : items) item_ids.push_back(trim_ws(it.id));

    // Expected columns; afterwards every configured name has one.
    for (const auto* col : {&c_id, &c_title, &c_body, &c_sd, &c_st, &c_ed, &c_et})
        if (!col->empty() && !work.has_column(*col)) work.add_column(*col, true);

    // ID index: an ID belongs to the first row that holds it; a later copy of that row
    // is no longer its appointment's row. A column added above holds no IDs.
    std::unordered_map<std::string_view, std::size_t> id_index;
    id_index.reserve(row_ids.size());
    for (std::size_t i = 0; i < row_ids.size(); ++i)
        if (!row_ids[i].empty()) id_index.emplace(row_ids[i], i);

    // Lay each appointment over the table.
    const auto write = [&](std::size_t row, const std::string& col, const std::string& value) {
        if (!col.empty()) work.set_cell(row, col, Cell{value});
    };
    for (std::size_t k = 0; k < items.size(); ++k) {
        const ImportItem& item = items[k];
        std::string eid = std::move(item_ids[k]);
        const AppointmentView* appt = item.appointment.get();

        std::optional<DateTime> start, end;
        if (item.start) start = normalize_dt_for_compare(LooseValue{*item.start});
        else if (appt) {
            auto raw = appt->start();
            start = normalize_dt_for_compare(raw ? LooseValue{*raw} : LooseValue{});
        }
        if (appt) {
            auto raw = appt->end();
            end = normalize_dt_for_compare(raw ? LooseValue{*raw} : LooseValue{});
        }
        std::string subject = appt ? appt->subject().value_or("") : std::string{};
        std::string body = appt ? appt->body().value_or("") : std::string{};

        const auto fmt = [](const std::optional<DateTime>& dt, const char* f) {
            return dt ? format_datetime(*dt, f) : std::string{};
        };
        std::string sd = fmt(start, "%Y-%m-%d"), st = fmt(start, "%H:%M");
        std::string ed = fmt(end, "%Y-%m-%d"), et = fmt(end, "%H:%M");

        if (auto idx = id_index.find(eid); idx != id_index.end()) {
            const std::size_t row = idx->second;
            write(row, c_title, subject);
            write(row, c_body, body);
            write(row, c_sd, sd);
            write(row, c_st, st);
            write(row, c_ed, ed);
            write(row, c_et, et);
            result.updated_rows.push_back(UpdatedRow{row, std::move(eid), std::move(subject),
                                                     std::move(body), std::move(sd), std::move(st),
                                                     std::move(ed), std::move(et)});
        } else {
            // Unconfigured (empty) names get no entry; of two equal names the later field wins.
            std::map<std::string, std::string> rec;
            const std::pair<const std::string*, std::string*> fields[] = {
                {&c_id, &eid}, {&c_title, &subject}, {&c_body, &body}, {&c_sd, &sd},
                {&c_st, &st},  {&c_ed, &ed},         {&c_et, &et}};
            for (const auto& [col, value] : fields)
                if (!col->empty()) rec[*col] = std::move(*value);
            result.new_rows.push_back(std::move(rec));
        }
    }

    result.table = std::move(work);
    return result;
}

}  // namespace mirukare::core

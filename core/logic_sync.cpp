#include "core/logic_sync.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "core/column_match.hpp"
#include "core/config.hpp"
#include "core/diagnostics.hpp"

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
        Scanner sc(trimmed_code_points(text));
        if (sc.done()) return std::nullopt;

        auto year = sc.number(4, 4);
        if (!year || *year < 1) return std::nullopt;
        const char32_t sep = sc.peek();
        if (sep != U'-' && sep != U'/') return std::nullopt;
        sc.take(sep);
        auto month = sc.number(1, 2);
        if (!month || !sc.take(sep)) return std::nullopt;
        auto day = sc.number(1, 2);
        if (!day) return std::nullopt;

        TimeOfDay tod;
        std::optional<std::chrono::minutes> zone;
        if (!sc.done()) {
            // "T" joins date and time directly; otherwise blanks do.
            if (!(sc.take(U'T') || sc.take(U't')) && sc.skip_blanks() == 0) return std::nullopt;
            auto first = scan_time(sc);
            if (!first) return std::nullopt;
            tod = *first;
            const std::size_t after_first = sc.pos();
            sc.skip_blanks();
            zone = scan_zone(sc);
            if (!zone) sc.reset(after_first);
            // A date-time followed by a time of day: the trailing time wins. This is what
            // a date cell joined with a time cell reads as.
            if (!zone && sc.skip_blanks() > 0) {
                auto second = scan_time(sc);
                if (!second) return std::nullopt;
                tod = *second;
                const std::size_t after_second = sc.pos();
                sc.skip_blanks();
                zone = scan_zone(sc);
                if (!zone) sc.reset(after_second);
            }
            if (!sc.done()) return std::nullopt;
        }

        auto dt = make_datetime(*year, *month, *day, tod.hour, tod.minute, tod.second, tod.micro);
        if (!dt) return std::nullopt;
        dt->offset = zone;
        return dt;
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

SyncPlan plan_excel_to_service(SheetTable& table, const Mapping& mapping, const EventRules& rules) {
    SyncPlan plan;
    // A field read from the ID column itself reads what the cell held before the planning.
    bool field_reads_ids = false;
    for (const auto& [key, column] : mapping) field_reads_ids = field_reads_ids || column == "ID";
    // An ID belongs to one row: a row copied with its ID would otherwise write both rows
    // into one appointment. The first row keeps it; later ones get new IDs.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string cell = table.cell(i, "ID").value_or("");
        std::string id = trim_ws(cell);
        if (!id.empty() && !seen.insert(id).second) id.clear();
        auto ev = build_event(transfer_record(table, mapping, i, std::move(id)), "Japan (JST)", std::nullopt,
                              stdout_logger, rules);
        if (!ev) continue;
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
    const SyncPlan plan = plan_excel_to_service(table, mapping, rules);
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
    const Settings& s = settings.is_object() ? settings : EMPTY;
    const ImportColumns c = import_columns(s);
    const long long limit_days = read_limit_days(s);
    const auto id_col = normalised_column(table, c.id);
    const std::vector<std::string> row_ids = row_ids_of(table, id_col);

    // Window end: today's local midnight plus limit_days.
    const auto today = fields_of(now_local());
    const DateTime window_end =
        add_seconds(*make_datetime(today.year, today.month, today.day), limit_days * 86400);

    // IDs in range; there is no lower bound.
    std::set<std::string> in_range;
    const auto sd_col = normalised_column(table, c.sd);
    if (id_col && sd_col) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (row_ids[i].empty()) continue;
            const auto sd = table.view(i, *sd_col);
            if (!sd || sd->empty()) continue;
            auto start = parse_loose_datetime(std::string(*sd));
            if (!start) continue;
            // A zoned start counts by its wall clock, as every other comparison does.
            if (wall_clock_only(*start).wall <= window_end.wall) in_range.insert(row_ids[i]);
        }
    }
    std::set<std::string> service_ids;
    for (const auto& it : items) service_ids.insert(trim_ws(it.id));
    return detect_deletions_service_to_excel(in_range, service_ids);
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

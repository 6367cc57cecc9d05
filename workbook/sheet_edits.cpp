#include "workbook/sheet_edits.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "core/column_match.hpp"
#include "core/event_mapper.hpp"
#include "core/logic_sync.hpp"
#include "workbook/cell_text.hpp"
#include "workbook/errors.hpp"
#include "workbook/template_row.hpp"

namespace mirukare::workbook {

namespace {

using core::DateTime;

constexpr long long ONE_HOUR = 3600;

bool same_wall(const DateTime& a, const DateTime& b) {
    return core::wall_clock_only(a).wall == core::wall_clock_only(b).wall;
}

bool same_day(const DateTime& a, const DateTime& b) {
    const auto fa = core::fields_of(a), fb = core::fields_of(b);
    return fa.year == fb.year && fa.month == fb.month && fa.day == fb.day;
}

bool has_time(const DateTime& v) {
    const auto f = core::fields_of(v);
    return f.hour || f.minute || f.second;
}

double day_fraction(const DateTime& v) {
    const auto f = core::fields_of(v);
    return (f.hour * 3600 + f.minute * 60 + f.second) / 86400.0;
}

double serial_of(const DateTime& v, bool date1904, bool with_time) {
    const auto f = core::fields_of(v);
    return date_serial(f.year, f.month, f.day, date1904) + (with_time ? day_fraction(v) : 0.0);
}

bool holds_something(const CellState& c) { return c.formula || c.kind != CellKind::Empty; }

bool is_blank(const CellState& c) { return !c.formula && core::trim_ws(c.text).empty(); }

CellEdit text_edit(std::uint32_t row, std::uint32_t col, const std::string& text) {
    CellEdit e;
    e.row = row;
    e.col = col;
    e.op = text.empty() ? CellEdit::Op::Clear : CellEdit::Op::Text;
    e.text = text;
    return e;
}

CellEdit number_edit(std::uint32_t row, std::uint32_t col, double v, bool date_format = false) {
    CellEdit e;
    e.row = row;
    e.col = col;
    e.op = CellEdit::Op::Number;
    e.number = v;
    e.date_format = date_format;
    return e;
}

// What a cell reads as once the edit is applied.
std::string text_after(const CellEdit& e, bool date1904) {
    switch (e.op) {
        case CellEdit::Op::Text: return e.text;
        case CellEdit::Op::Number: return serial_text(e.number, date1904).value_or(number_text(e.number));
        case CellEdit::Op::Clear: break;
    }
    return {};
}

std::optional<double> number_in(const std::string& text) {
    const std::string t = core::trim_ws(text);
    double v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

// A text value into a cell of the given kind: a number cell stays a number where it can.
CellEdit value_edit(std::uint32_t row, std::uint32_t col, const CellState& cur, const std::string& text) {
    if (cur.kind == CellKind::Number)
        if (auto n = number_in(text)) return number_edit(row, col, *n);
    return text_edit(row, col, text);
}

// A date (or, without a time column, a date-time) into the date cell, in the cell's kind.
CellEdit date_edit(std::uint32_t row, std::uint32_t col, const CellState& cur, const DateTime& v, bool time_mapped,
                   bool date1904) {
    const bool with_time = !time_mapped && has_time(v);
    // A date stored as ISO text (t="d") may carry no date format; as a serial it needs one.
    switch (cur.kind) {
        case CellKind::DateTime:
        case CellKind::Time: return number_edit(row, col, serial_of(v, date1904, true), !cur.date_style);
        case CellKind::Date: return number_edit(row, col, serial_of(v, date1904, with_time), !cur.date_style);
        case CellKind::Number: return number_edit(row, col, serial_of(v, date1904, with_time));
        case CellKind::Empty: return number_edit(row, col, serial_of(v, date1904, with_time), !cur.date_style);
        default: break;
    }
    // A date typed as text keeps its form (2027年1月12日, R9.1.12, 1/12(火) ...).
    if (cur.kind == CellKind::Text && !with_time)
        if (auto text = core::format_date_like(cur.text, v)) return text_edit(row, col, *text);
    return text_edit(row, col, core::format_datetime(v, with_time ? "%Y-%m-%d %H:%M" : "%Y-%m-%d"));
}

// A time of day into the time cell, in the cell's kind; an empty cell takes a time text
// unless its format already shows times.
CellEdit time_edit(std::uint32_t row, std::uint32_t col, const CellState& cur, const DateTime& v, bool date1904) {
    switch (cur.kind) {
        case CellKind::Time:
        case CellKind::Number: return number_edit(row, col, day_fraction(v));
        case CellKind::Date:
        case CellKind::DateTime: return number_edit(row, col, serial_of(v, date1904, true));
        case CellKind::Empty:
            if (cur.date_style) return number_edit(row, col, day_fraction(v));
            break;
        default: break;
    }
    if (cur.kind == CellKind::Text)
        if (auto text = core::format_time_like(cur.text, v)) return text_edit(row, col, *text);
    return text_edit(row, col, core::format_datetime(v, "%H:%M"));
}

// Writes a start or end into its date and time cells where what the transfer would read
// from them differs from `v`. Cells holding formulas are never written.
void write_datetime(std::vector<CellEdit>& out, std::uint32_t row, std::uint32_t dcol, std::uint32_t tcol,
                    const CellState& d, const CellState& t, const DateTime& v, bool date1904) {
    if (!dcol) return;
    const bool time_mapped = tcol != 0;
    std::string d_text = d.text;
    if (!d.formula) {
        const auto cur = sheet_datetime(d.text, "");
        const bool write = !cur || (time_mapped ? !same_day(*cur, v) : !same_wall(*cur, v));
        if (write) {
            out.push_back(date_edit(row, dcol, d, v, time_mapped, date1904));
            d_text = text_after(out.back(), date1904);
        }
    }
    if (time_mapped && !t.formula) {
        // A blank time already reads as the date's own time (midnight for a date).
        const auto combined = sheet_datetime(d_text, t.text);
        if (!combined || !same_wall(*combined, v)) out.push_back(time_edit(row, tcol, t, v, date1904));
    }
}

// The end the transfer makes of a row: none or one before the start gives start + 1 h.
std::optional<DateTime> effective_end(const std::optional<DateTime>& start, const std::optional<DateTime>& end) {
    if (!start) return end;
    if (!end || end->wall < start->wall) return core::add_seconds(*start, ONE_HOUR);
    return end;
}

struct RowCells {
    CellState title, body, sd, st, ed, et;
};

RowCells read_row(const SheetView& sheet, const ImportLayout& l, std::uint32_t row) {
    const auto at = [&](std::uint32_t col) { return col ? sheet.cell(row, col) : CellState{}; };
    return RowCells{at(l.title), at(l.body), at(l.start_date), at(l.start_time), at(l.end_date), at(l.end_time)};
}

std::string details_of(const std::string& body) { return core::trim_ws(remove_managed_block(body)); }

bool blank(const CellState& c) { return !c.formula && core::trim_ws(c.text).empty(); }

// An all-day appointment's first and last day into the date cells, its time cells emptied:
// the row the transfer reads back as the same days. A blank end already means one day.
void write_days(std::vector<CellEdit>& out, const ImportLayout& l, std::uint32_t row, const RowCells& c,
                const AppointmentValues& a) {
    const auto put = [&](std::uint32_t dcol, std::uint32_t tcol, const CellState& d, const CellState& t,
                         const DateTime& v) {
        write_datetime(out, row, dcol, 0, d, t, v, l.date1904);
        if (dcol && tcol && !blank(t) && !t.formula) out.push_back(text_edit(row, tcol, ""));
    };
    if (a.start) put(l.start_date, l.start_time, c.sd, c.st, *a.start);
    const bool one_day_left_blank = a.start && blank(c.ed) && blank(c.et) && same_day(*a.end, *a.start);
    if (a.end && !one_day_left_blank) put(l.end_date, l.end_time, c.ed, c.et, *a.end);
}

void update_row(std::vector<CellEdit>& out, const SheetView& sheet, const ImportLayout& l, std::uint32_t row,
                const AppointmentValues& a) {
    const RowCells c = read_row(sheet, l, row);
    if (l.title && !c.title.formula && core::trim_ws(c.title.text) != core::trim_ws(a.title))
        out.push_back(value_edit(row, l.title, c.title, a.title));
    if (l.body && !c.body.formula) {
        // The transfer replaces a few symbols in the details; what comes back from them is
        // the cell's own text all the same.
        const std::string want = core::unify_line_ends(details_of(a.body));
        const std::string cur = core::trim_ws(c.body.text);
        if (want != core::unify_line_ends(cur) && want != core::unify_line_ends(core::trim_ws(core::sanitize_body_text(cur))))
            out.push_back(value_edit(row, l.body, c.body, details_of(a.body)));
    }
    if (a.all_day) return write_days(out, l, row, c, a);
    const auto start = sheet_datetime(c.sd.text, c.st.text);
    const bool same_start = a.start && start && same_wall(*start, *a.start);
    // The row as it stands says what the calendar says (an end left out or typed before the
    // start included, as the transfer reads it): nothing to write.
    const auto end = effective_end(start, sheet_datetime(c.ed.text, c.et.text));
    if (same_start && a.end && end && same_wall(*end, *a.end)) return;
    if (a.start && !same_start)
        write_datetime(out, row, l.start_date, l.start_time, c.sd, c.st, *a.start, l.date1904);
    if (!a.end) return;
    // An end left blank still means an hour after the (new) start. Any other end is compared
    // cell by cell with the calendar's: the transfer's repair of an end before the start
    // must not make an old end look right next to a new start.
    const bool blank_end = (!l.end_date || is_blank(c.ed)) && (!l.end_time || is_blank(c.et));
    if (blank_end && a.start && same_wall(core::add_seconds(*a.start, ONE_HOUR), *a.end)) return;
    // An end date left blank reads as no end at all, so it is written with the time.
    write_datetime(out, row, l.end_date, l.end_time, c.ed, c.et, *a.end, l.date1904);
}

// The kind a new row's cell takes: the template cell's, without its value. A template
// formula's cell takes the kind its format shows.
CellState template_kind(const SheetView& sheet, std::uint32_t template_row, std::uint32_t col) {
    CellState s;
    if (!template_row || !col) return s;
    const CellState t = sheet.cell(template_row, col);
    s.date_style = t.date_style;
    if (!t.formula && t.kind != CellKind::Bool && t.kind != CellKind::Error) s.kind = t.kind;
    return s;
}

NewRowEdit new_row(const SheetView& sheet, const ImportLayout& l, std::uint32_t row, std::uint32_t template_row,
                   const AppointmentValues& a) {
    NewRowEdit r;
    r.row = row;
    r.template_row = template_row;
    for (std::uint32_t col : {l.id, l.title, l.body, l.start_date, l.start_time, l.end_date, l.end_time})
        if (col) r.filled.push_back(col);
    const auto kind = [&](std::uint32_t col) { return template_kind(sheet, template_row, col); };
    if (l.id) r.cells.push_back(text_edit(row, l.id, core::trim_ws(a.id)));
    if (l.title && !a.title.empty()) r.cells.push_back(value_edit(row, l.title, kind(l.title), a.title));
    if (l.body && !details_of(a.body).empty()) r.cells.push_back(text_edit(row, l.body, details_of(a.body)));
    if (a.all_day) {  // days alone: the time cells stay empty
        if (a.start) write_datetime(r.cells, row, l.start_date, 0, kind(l.start_date), {}, *a.start, l.date1904);
        if (a.end) write_datetime(r.cells, row, l.end_date, 0, kind(l.end_date), {}, *a.end, l.date1904);
        return r;
    }
    if (a.start) write_datetime(r.cells, row, l.start_date, l.start_time, kind(l.start_date), kind(l.start_time),
                                *a.start, l.date1904);
    if (a.end) write_datetime(r.cells, row, l.end_date, l.end_time, kind(l.end_date), kind(l.end_time), *a.end,
                              l.date1904);
    return r;
}

}  // namespace

std::optional<DateTime> sheet_datetime(const std::string& date_text, const std::string& time_text) {
    auto v = core::parse_loose_datetime(core::trim_ws(date_text + " " + time_text));
    if (!v) return std::nullopt;
    return core::wall_clock_only(*v);
}

ImportPlanner::ImportPlanner(const ImportLayout& layout, const std::vector<AppointmentValues>& appointments,
                             const std::set<std::string>& flag_ids, SheetEdits& edits)
    : l_(layout), appointments_(appointments), edits_(edits), last_used_(layout.header_row),
      last_before_totals_(layout.header_row) {
    // Appointments by trimmed ID, each ID's in the calendar's order.
    next_same_.assign(appointments.size(), NONE);
    std::unordered_map<std::string, std::size_t> last_of;
    for (std::size_t k = 0; k < appointments.size(); ++k) {
        std::string id = core::trim_ws(appointments[k].id);
        if (id.empty()) continue;
        if (auto it = last_of.find(id); it != last_of.end()) {
            next_same_[it->second] = k;
            it->second = k;
        } else {
            last_of.emplace(id, k);
            first_of_.emplace(std::move(id), k);
        }
    }
    if (l_.flag)
        for (const auto& candidate : flag_ids) flag_ids_.insert(core::trim_ws(candidate));
}

void ImportPlanner::row(const SheetView& sheet, std::uint32_t r) {
    if (r <= l_.header_row) return;
    // New rows go below everything the sheet holds; a row with any content is never a target.
    for (std::uint32_t c = 1, n = sheet.max_col(); c <= n; ++c)
        if (holds_something(sheet.cell(r, c))) {
            last_used_ = std::max(last_used_, r);
            if (r < l_.totals_row) last_before_totals_ = std::max(last_before_totals_, r);
            break;
        }
    if (!l_.id) return;
    // Each ID belongs to the first row that holds it, blanks around it aside.
    std::string id = core::trim_ws(sheet.cell(r, l_.id).text);
    if (id.empty() || !matched_.insert(id).second) return;
    if (flag_ids_.count(id) && sheet.cell(r, l_.flag).text != DELETE_FLAG) edits_.flagged.push_back(r);
    if (auto it = first_of_.find(id); it != first_of_.end())
        for (std::size_t k = it->second; k != NONE; k = next_same_[k]) update_row(edits_.cells, sheet, l_, r, appointments_[k]);
}

void ImportPlanner::finish(const SheetView& sheet, bool into_table) {
    const bool above_totals = into_table && totals_row_last();
    const std::uint32_t last = above_totals ? last_before_totals_ : last_used_;
    std::uint32_t next_row = last + 1;
    const std::uint32_t first_row = l_.header_row + 1;
    const std::uint32_t template_row = first_row <= last ? first_row : 0;
    // Appointments no row holds are appended in the calendar's order; a second one under
    // the same ID goes into the row the first one got.
    std::unordered_map<std::string, std::uint32_t> added;
    for (const auto& a : appointments_) {
        std::string id = core::trim_ws(a.id);
        if (id.empty() || matched_.count(id)) continue;
        if (auto it = added.find(id); it != added.end()) {
            update_row(edits_.cells, sheet, l_, it->second, a);
            continue;
        }
        if (next_row > MAX_ROWS) throw WorkbookError(Cause::Io, "row");
        edits_.rows.push_back(new_row(sheet, l_, next_row, template_row, a));
        added.emplace(std::move(id), next_row++);
    }
}

void plan_import_edits(const SheetView& sheet, const ImportLayout& l, const std::vector<AppointmentValues>& appointments,
                       const std::set<std::string>& flag_ids, SheetEdits& edits) {
    ImportPlanner planner(l, appointments, flag_ids, edits);
    for (std::uint32_t r = l.header_row + 1, n = sheet.max_row(); r <= n; ++r) planner.row(sheet, r);
    planner.finish(sheet);
}

}  // namespace mirukare::workbook

// The import's edit planning on cells given as plain values: which cells an appointment
// changes, and in which kind.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "workbook/sheet_edits.hpp"

using namespace mirukare;
using workbook::AppointmentValues;
using workbook::CellEdit;
using workbook::CellKind;
using workbook::CellState;
using workbook::ImportLayout;
using workbook::SheetEdits;

namespace {

// In-memory SheetView for the planner. Cells live in a map keyed by (row, column), and the extent
// is the largest row and column ever passed to put, whatever the cell holds. An empty CellState
// therefore still stretches max_row and max_col.
class FakeSheet : public workbook::SheetView {
public:
    // Ordered by row, then column. A position that was never put reads back as a default
    // CellState.
    std::map<std::pair<std::uint32_t, std::uint32_t>, CellState> cells;
    std::uint32_t rows = 0, cols = 0;

    // Overwrites any earlier state at the same position. The extents only grow, so putting an
    // empty state never shrinks the sheet.
    void put(std::uint32_t r, std::uint32_t c, CellState s) {
        cells[{r, c}] = std::move(s);
        rows = std::max(rows, r);
        cols = std::max(cols, c);
    }
    std::uint32_t max_row() const override { return rows; }
    std::uint32_t max_col() const override { return cols; }
    // Returns a copy, so callers cannot change the stored cell through it.
    CellState cell(std::uint32_t r, std::uint32_t c) const override {
        auto it = cells.find({r, c});
        return it == cells.end() ? CellState{} : it->second;
    }
};

// Fields in order: kind, displayed text, number, then two flags. The text helper clears both
// flags, while the date and time helpers set the second, the same flag the tests below set on
// empty cells to mark them as formatted for a date or time.
CellState text(const std::string& t) { return {CellKind::Text, t, 0, false, false}; }
// A date-only cell's text carries a midnight time, as in "2025-05-01 00:00:00".
CellState date(const std::string& t, double serial) { return {CellKind::Date, t + " 00:00:00", serial, false, true}; }
CellState date_time(const std::string& t, double serial) { return {CellKind::DateTime, t, serial, false, true}; }
CellState time_of_day(const std::string& t, double serial) { return {CellKind::Time, t, serial, false, true}; }

// The optional from make_datetime is dereferenced without a check, so callers must pass a valid
// date and time.
core::DateTime at(int y, int m, int d, int h = 0, int mi = 0) { return *core::make_datetime(y, m, d, h, mi); }

// Columns: A title, B start date, C end date, D start time, E end time, F details, G ID.
ImportLayout layout(bool times = true) {
    // Columns are 1-based. A 0 leaves a time column unmapped, and the tests then expect full
    // date-times to be written into the date columns.
    ImportLayout l;
    l.title = 1;
    l.start_date = 2;
    l.end_date = 3;
    l.start_time = times ? 4 : 0;
    l.end_time = times ? 5 : 0;
    l.body = 6;
    l.id = 7;
    return l;
}

// 2025-05-01 is serial 45778 in the 1900 date base.
FakeSheet one_row(bool times = true) {
    // Row 1 is a header of seven "h" cells, so the data sits in row 2, where every in-place edit
    // in these tests is expected.
    FakeSheet s;
    for (std::uint32_t c = 1; c <= 7; ++c) s.put(1, c, text("h"));
    s.put(2, 1, text("定例会議"));
    if (times) {
        s.put(2, 2, date("2025-05-01", 45778));
        s.put(2, 3, date("2025-05-01", 45778));
        // Times of day are fractions of a day: 10:00 is 10/24 ≈ 0.41667 and 11:30 is 11.5/24 ≈
        // 0.47917.
        s.put(2, 4, time_of_day("10:00:00", 10.0 / 24));
        s.put(2, 5, time_of_day("11:30:00", 11.5 / 24));
    } else {
        // Without time columns the date cells hold date-times: 09:30 on 2025-05-01 is 45778 +
        // 9.5/24 ≈ 45778.39583.
        s.put(2, 2, date_time("2025-05-01 09:30:00", 45778 + 9.5 / 24));
        s.put(2, 3, date_time("2025-05-01 18:00:00", 45778 + 18.0 / 24));
    }
    // These details differ from the appointment's body only in the arrow and mark characters and
    // the managed prefix, and the first case below expects no edit in column 6.
    s.put(2, 6, text("10:00→11:00 ※要確認"));
    // The padded ID still finds this row. With the appointment ID "id-1", the tests expect edits
    // in row 2 and no new row.
    s.put(2, 7, text("  id-1 "));
    return s;
}

// Fields in order: ID, title, body, start, end. The default title and body match one_row, so only
// a changed start, end or title should produce edits.
AppointmentValues appointment(core::DateTime start, core::DateTime end,
                              const std::string& title = "定例会議") {
    return {"id-1", title, "[ManagedByApp]\nID:id-1\n10:00->11:00 *要確認", start, end};
}

// Each call gets a fresh SheetEdits, so results from different cases never mix.
SheetEdits plan(const FakeSheet& s, const ImportLayout& l, const std::vector<AppointmentValues>& a,
                const std::set<std::string>& flags = {}) {
    SheetEdits e;
    workbook::plan_import_edits(s, l, a, flags, e);
    return e;
}

TEST(ImportEdits, OnlyCellsWhoseMeaningChangedInTheirOwnKind) {
    struct Case {
        const char* what;
        bool times;
        AppointmentValues appointment;
        // Expected Number edits in the order the planner emits them. The loop pairs them by
        // position, so a different order fails.
        std::vector<std::pair<std::uint32_t, double>> numbers;  // column, value
        std::vector<std::pair<std::uint32_t, std::string>> texts;
    };
    // Worked values: the next day, 2025-05-02, is 45778 + 1 = 45779 in both date cells. Without
    // time columns, 10:00 on 2025-05-01 is 45778 + 10/24 ≈ 45778.41667, while the unchanged 18:00
    // end produces no edit.
    const Case cases[] = {
        {"unchanged (details after the transfer's replacements)", true,
         appointment(at(2025, 5, 1, 10), at(2025, 5, 1, 11, 30)), {}, {}},
        {"start time moved: the time cell gets a time serial", true,
         appointment(at(2025, 5, 1, 9), at(2025, 5, 1, 11, 30)), {{4, 9.0 / 24}}, {}},
        {"new day: the date cell gets the date serial, its time stays", true,
         appointment(at(2025, 5, 2, 10), at(2025, 5, 2, 11, 30)), {{2, 45779}, {3, 45779}}, {}},
        {"new title", true, appointment(at(2025, 5, 1, 10), at(2025, 5, 1, 11, 30), "定例会議（変更）"), {},
         {{1, "定例会議（変更）"}}},
        {"no time columns, unchanged date-times", false, appointment(at(2025, 5, 1, 9, 30), at(2025, 5, 1, 18)),
         {}, {}},
        {"no time columns: the date cell takes the date-time", false,
         appointment(at(2025, 5, 1, 10), at(2025, 5, 1, 18)), {{2, 45778 + 10.0 / 24}}, {}},
    };
    for (const auto& c : cases) {
        const SheetEdits e = plan(one_row(c.times), layout(c.times), {c.appointment});
        // A row already holding the ID is only edited in place: no new rows, no header edits and
        // no flags.
        EXPECT_TRUE(e.rows.empty() && e.header.empty() && e.flagged.empty()) << c.what;
        std::size_t numbers = 0, texts = 0;
        for (const CellEdit& edit : e.cells) {
            EXPECT_EQ(edit.row, 2u) << c.what;
            // These cells already have their formats, so no edit asks for a date format.
            EXPECT_FALSE(edit.date_format) << c.what;
            // Any edit that is not a Number is checked as text.
            if (edit.op == CellEdit::Op::Number) {
                ASSERT_LT(numbers, c.numbers.size()) << c.what << ": column " << edit.col;
                EXPECT_EQ(edit.col, c.numbers[numbers].first) << c.what;
                EXPECT_NEAR(edit.number, c.numbers[numbers].second, 1e-9) << c.what;
                ++numbers;
            } else {
                ASSERT_LT(texts, c.texts.size()) << c.what << ": column " << edit.col;
                EXPECT_EQ(edit.col, c.texts[texts].first) << c.what;
                EXPECT_EQ(edit.text, c.texts[texts].second) << c.what;
                ++texts;
            }
        }
        // Counting after the loop catches an expected edit that the planner never emitted.
        EXPECT_EQ(numbers, c.numbers.size()) << c.what;
        EXPECT_EQ(texts, c.texts.size()) << c.what;
    }
}

// Which cells of row 2 an appointment changes: column -> new number (times and dates as
// serials; 2025-05-01 is 45778).
std::map<std::uint32_t, double> changed_numbers(const FakeSheet& s, const AppointmentValues& a) {
    // Keyed by column, so the order of edits does not matter. Each edit must be numeric, and a
    // column edited twice keeps its last value.
    std::map<std::uint32_t, double> out;
    for (const CellEdit& e : plan(s, layout(), {a}).cells) {
        EXPECT_EQ(e.op, CellEdit::Op::Number) << "column " << e.col;
        out[e.col] = e.number;
    }
    return out;
}

TEST(ImportEdits, AMovedAppointmentMovesEveryCellThatHoldsIt) {
    FakeSheet typed_end_before_start = one_row();
    typed_end_before_start.put(2, 5, time_of_day("09:00:00", 9.0 / 24));  // the transfer reads 11:00
    FakeSheet no_end = one_row();  // end cells empty, formatted for a date and a time
    // An empty cell with only the format flag set. Moving 10:00 to 11:00–12:00 edits only the
    // start time, while making it 10:00–12:00 fills end date 45778 and end time 12/24 = 0.5.
    no_end.put(2, 3, CellState{CellKind::Empty, "", 0, false, true});
    no_end.put(2, 5, CellState{CellKind::Empty, "", 0, false, true});
    struct Case {
        const char* what;
        // Held by reference, so the sheets declared above must outlive the case array.
        const FakeSheet& sheet;
        AppointmentValues appointment;
        std::map<std::uint32_t, double> expected;
    };
    // Shared by three cases and declared before the array that refers to it.
    const FakeSheet row = one_row();
    // For the row whose typed end of 09:00 comes before its 10:00 start, an unchanged 10:00–11:00
    // appointment writes nothing, so the typed 09:00 stays. Moving it to 13:00–14:00 rewrites both
    // time cells.
    const Case cases[] = {
        {"10:00-11:30 moved to 14:00-15:00: the old end is not left before the new start", row,
         appointment(at(2025, 5, 1, 14), at(2025, 5, 1, 15)), {{4, 14.0 / 24}, {5, 15.0 / 24}}},
        {"moved to another day at the same times: both dates", row,
         appointment(at(2025, 5, 3, 10), at(2025, 5, 3, 11, 30)), {{2, 45780}, {3, 45780}}},
        {"a one-hour appointment moved to another day", row, appointment(at(2025, 5, 3, 10), at(2025, 5, 3, 11)),
         {{2, 45780}, {3, 45780}, {5, 11.0 / 24}}},
        {"an end typed before the start, calendar unchanged", typed_end_before_start,
         appointment(at(2025, 5, 1, 10), at(2025, 5, 1, 11)), {}},
        {"an end typed before the start, the appointment moved", typed_end_before_start,
         appointment(at(2025, 5, 1, 13), at(2025, 5, 1, 14)), {{4, 13.0 / 24}, {5, 14.0 / 24}}},
        {"no end in the row, moved by an hour: still an hour long, the end stays blank", no_end,
         appointment(at(2025, 5, 1, 11), at(2025, 5, 1, 12)), {{4, 11.0 / 24}}},
        {"no end in the row, made two hours long", no_end, appointment(at(2025, 5, 1, 10), at(2025, 5, 1, 12)),
         {{3, 45778}, {5, 12.0 / 24}}},
    };
    for (const auto& c : cases) {
        const auto got = changed_numbers(c.sheet, c.appointment);
        // Equal sizes mean no cell beyond the expected ones was edited.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (const auto& [col, v] : c.expected) {
            ASSERT_TRUE(got.count(col)) << c.what << ": column " << col;
            EXPECT_NEAR(got.at(col), v, 1e-9) << c.what << ": column " << col;
        }
    }
}

TEST(ImportEdits, ANewRowTakesTheAppointmentsValuesWhereTheTemplateComputesThem) {
    FakeSheet s = one_row();
    CellState title_formula = text("定例会議");
    title_formula.formula = true;
    s.put(2, 1, title_formula);  // the title computed in the template row
    CellState end_formula = time_of_day("11:30:00", 11.5 / 24);
    end_formula.formula = true;
    s.put(2, 5, end_formula);
    // 09:00–09:45 on 2025-06-01 under an ID found in no row, so it becomes one new row.
    AppointmentValues fresh{"new-1", "追加", "[ManagedByApp]\nID:new-1\n", at(2025, 6, 1, 9), at(2025, 6, 1, 9, 45)};
    const SheetEdits e = plan(s, layout(), {fresh});
    ASSERT_EQ(e.rows.size(), 1u);
    std::map<std::uint32_t, CellEdit> by_col;
    for (const auto& c : e.rows[0].cells) by_col[c.col] = c;
    EXPECT_EQ(by_col.at(1).text, "追加");
    // 09:45 is 9.75/24 = 0.40625 of a day.
    EXPECT_NEAR(by_col.at(5).number, 9.75 / 24, 1e-9);  // a time serial, as the template shows times
    // Every mapped column holds the appointment's value or nothing: no template formula.
    EXPECT_EQ(std::set<std::uint32_t>(e.rows[0].filled.begin(), e.rows[0].filled.end()),
              (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(ImportEdits, NewRowsGoAboveATotalsRowThatEndsTheSheet) {
    // Rows 2-3 data, 4-5 blank rows of the table, 6 its totals row.
    FakeSheet s = one_row();
    // Row 3 is a second data row. Rows 4 and 5 are never put, so they read as blank.
    s.put(3, 1, text("打合せ"));
    s.put(3, 7, text("id-3"));
    s.put(6, 1, text("合計"));
    ImportLayout l = layout();
    // Marks row 6 as the totals row, which decides where new appointments may go.
    l.totals_row = 6;
    std::vector<AppointmentValues> fresh;
    for (const char* id : {"n1", "n2", "n3", "n4"})
        fresh.push_back({id, id, "", at(2025, 6, 1, 9), at(2025, 6, 1, 10)});
    // Drives ImportPlanner directly. Each sheet row from 2 to max_row is offered in order, then
    // finish places the appointments that matched no row. into_table chooses whether they first
    // fill the table's blank rows.
    const auto rows_of = [&](bool into_table, const FakeSheet& sheet) {
        SheetEdits e;
        workbook::ImportPlanner planner(l, fresh, {}, e);
        for (std::uint32_t r = 2; r <= sheet.max_row(); ++r) planner.row(sheet, r);
        planner.finish(sheet, into_table);
        std::vector<std::uint32_t> rows;
        for (const auto& r : e.rows) rows.push_back(r.row);
        return rows;
    };
    // The table's blank rows first, then from the totals row on (the writer inserts those).
    EXPECT_EQ(rows_of(true, s), (std::vector<std::uint32_t>{4, 5, 6, 7}));
    // Outside the table they start right below the totals row: rows 7 to 10.
    EXPECT_EQ(rows_of(false, s), (std::vector<std::uint32_t>{7, 8, 9, 10}));
    // Something below the totals row: new rows go below everything, as ever.
    s.put(9, 2, text("メモ"));
    // Row 9 now has content and is the last used row, so even into the table the four go to rows
    // 10 to 13.
    EXPECT_EQ(rows_of(true, s), (std::vector<std::uint32_t>{10, 11, 12, 13}));
}

TEST(ImportEdits, NewAppointmentsGoBelowTheLastUsedRowAndCopiesKeepTheirData) {
    FakeSheet s = one_row();
    s.put(4, 1, text("未定の件"));  // row 3 blank, row 4 typed without an ID
    // Row 5 repeats row 2's ID, a copy the planner leaves untouched.
    s.put(5, 1, text("写し"));
    s.put(5, 7, text("id-1"));      // a copy of row 2 with its ID
    // It stretches max_row to 9, yet the new row lands at 6, right below row 5, the last row with
    // content.
    s.put(9, 8, CellState{});       // formatted but empty: no content
    // Midnight start and end on one day make a date-only appointment, so no time cell is written.
    AppointmentValues fresh{"new-1", "追加", "[ManagedByApp]\nID:new-1\n", at(2025, 6, 1), at(2025, 6, 1)};
    // The flag set names id-1, but the layout has no flag column, so nothing is flagged.
    const SheetEdits e = plan(s, layout(), {appointment(at(2025, 5, 1, 10), at(2025, 5, 1, 11, 30), "変更"), fresh},
                              {"id-1"});
    // Only id-1's title change is edited in place.
    ASSERT_EQ(e.cells.size(), 1u);
    EXPECT_EQ(e.cells[0].row, 2u);  // the first row of the ID, not the copy
    ASSERT_EQ(e.rows.size(), 1u);
    EXPECT_EQ(e.rows[0].row, 6u);
    // Row 2 serves as the template, not the copy in row 5.
    EXPECT_EQ(e.rows[0].template_row, 2u);
    std::map<std::uint32_t, CellEdit> by_col;
    for (const auto& c : e.rows[0].cells) by_col[c.col] = c;
    EXPECT_EQ(by_col.at(1).text, "追加");
    EXPECT_EQ(by_col.at(7).text, "new-1");
    EXPECT_EQ(by_col.at(2).op, CellEdit::Op::Number);  // the template's date cell kind
    EXPECT_FALSE(by_col.count(4));                      // a date-only appointment: time stays blank
    EXPECT_FALSE(by_col.count(6));                      // no details
    EXPECT_TRUE(e.flagged.empty());                     // no flag column named
}

TEST(ImportEdits, AnEmptyCellTakesTheKindItsFormatShows) {
    FakeSheet s = one_row();
    s.put(2, 4, CellState{CellKind::Empty, "", 0, false, true});  // a time-formatted empty cell
    // A default CellState carries no format flag.
    s.put(2, 5, CellState{});                                     // a plain empty cell
    // The start date cell is left unformatted as well.
    s.put(2, 2, CellState{});
    const SheetEdits e = plan(s, layout(), {appointment(at(2025, 5, 1, 10), at(2025, 5, 1, 11, 30))});
    std::map<std::uint32_t, CellEdit> by_col;
    for (const auto& c : e.cells) by_col[c.col] = c;
    // The unformatted date column still gets a serial, and the edit asks for a date format.
    EXPECT_EQ(by_col.at(2).op, CellEdit::Op::Number);
    EXPECT_TRUE(by_col.at(2).date_format);
    // The time-formatted empty cell takes a time serial, 10/24 ≈ 0.41667.
    EXPECT_NEAR(by_col.at(4).number, 10.0 / 24, 1e-9);
    // The unformatted empty end-time cell gets the time as text instead.
    EXPECT_EQ(by_col.at(5).text, "11:30");
}

}  // namespace

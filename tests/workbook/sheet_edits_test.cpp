// The import's edit planning on cells given as plain values: which cells an appointment
// changes, and in which kind.
#include <gtest/gtest.h>

#include <map>

#include "workbook/sheet_edits.hpp"

using namespace mirukare;
using workbook::AppointmentValues;
using workbook::CellEdit;
using workbook::CellKind;
using workbook::CellState;
using workbook::ImportLayout;
using workbook::SheetEdits;

namespace {

class FakeSheet : public workbook::SheetView {
public:
    std::map<std::pair<std::uint32_t, std::uint32_t>, CellState> cells;
    std::uint32_t rows = 0, cols = 0;

    void put(std::uint32_t r, std::uint32_t c, CellState s) {
        cells[{r, c}] = std::move(s);
        rows = std::max(rows, r);
        cols = std::max(cols, c);
    }
    std::uint32_t max_row() const override { return rows; }
    std::uint32_t max_col() const override { return cols; }
    CellState cell(std::uint32_t r, std::uint32_t c) const override {
        auto it = cells.find({r, c});
        return it == cells.end() ? CellState{} : it->second;
    }
};

CellState text(const std::string& t) { return {CellKind::Text, t, 0, false, false}; }
CellState date(const std::string& t, double serial) { return {CellKind::Date, t + " 00:00:00", serial, false, true}; }
CellState date_time(const std::string& t, double serial) { return {CellKind::DateTime, t, serial, false, true}; }
CellState time_of_day(const std::string& t, double serial) { return {CellKind::Time, t, serial, false, true}; }

core::DateTime at(int y, int m, int d, int h = 0, int mi = 0) { return *core::make_datetime(y, m, d, h, mi); }

// Columns: A title, B start date, C end date, D start time, E end time, F details, G ID.
ImportLayout layout(bool times = true) {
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
    FakeSheet s;
    for (std::uint32_t c = 1; c <= 7; ++c) s.put(1, c, text("h"));
    s.put(2, 1, text("定例会議"));
    if (times) {
        s.put(2, 2, date("2025-05-01", 45778));
        s.put(2, 3, date("2025-05-01", 45778));
        s.put(2, 4, time_of_day("10:00:00", 10.0 / 24));
        s.put(2, 5, time_of_day("11:30:00", 11.5 / 24));
    } else {
        s.put(2, 2, date_time("2025-05-01 09:30:00", 45778 + 9.5 / 24));
        s.put(2, 3, date_time("2025-05-01 18:00:00", 45778 + 18.0 / 24));
    }
    s.put(2, 6, text("10:00→11:00 ※要確認"));
    s.put(2, 7, text("  id-1 "));
    return s;
}

AppointmentValues appointment(core::DateTime start, core::DateTime end,
                              const std::string& title = "定例会議") {
    return {"id-1", title, "[ManagedByApp]\nID:id-1\n10:00->11:00 *要確認", start, end};
}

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
        std::vector<std::pair<std::uint32_t, double>> numbers;  // column, value
        std::vector<std::pair<std::uint32_t, std::string>> texts;
    };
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
        EXPECT_TRUE(e.rows.empty() && e.header.empty() && e.flagged.empty()) << c.what;
        std::size_t numbers = 0, texts = 0;
        for (const CellEdit& edit : e.cells) {
            EXPECT_EQ(edit.row, 2u) << c.what;
            EXPECT_FALSE(edit.date_format) << c.what;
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
        EXPECT_EQ(numbers, c.numbers.size()) << c.what;
        EXPECT_EQ(texts, c.texts.size()) << c.what;
    }
}

TEST(ImportEdits, NewAppointmentsGoBelowTheLastUsedRowAndCopiesKeepTheirData) {
    FakeSheet s = one_row();
    s.put(4, 1, text("未定の件"));  // row 3 blank, row 4 typed without an ID
    s.put(5, 1, text("写し"));
    s.put(5, 7, text("id-1"));      // a copy of row 2 with its ID
    s.put(9, 8, CellState{});       // formatted but empty: no content
    AppointmentValues fresh{"new-1", "追加", "[ManagedByApp]\nID:new-1\n", at(2025, 6, 1), at(2025, 6, 1)};
    const SheetEdits e = plan(s, layout(), {appointment(at(2025, 5, 1, 10), at(2025, 5, 1, 11, 30), "変更"), fresh},
                              {"id-1"});
    ASSERT_EQ(e.cells.size(), 1u);
    EXPECT_EQ(e.cells[0].row, 2u);  // the first row of the ID, not the copy
    ASSERT_EQ(e.rows.size(), 1u);
    EXPECT_EQ(e.rows[0].row, 6u);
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
    s.put(2, 5, CellState{});                                     // a plain empty cell
    s.put(2, 2, CellState{});
    const SheetEdits e = plan(s, layout(), {appointment(at(2025, 5, 1, 10), at(2025, 5, 1, 11, 30))});
    std::map<std::uint32_t, CellEdit> by_col;
    for (const auto& c : e.cells) by_col[c.col] = c;
    EXPECT_EQ(by_col.at(2).op, CellEdit::Op::Number);
    EXPECT_TRUE(by_col.at(2).date_format);
    EXPECT_NEAR(by_col.at(4).number, 10.0 / 24, 1e-9);
    EXPECT_EQ(by_col.at(5).text, "11:30");
}

}  // namespace

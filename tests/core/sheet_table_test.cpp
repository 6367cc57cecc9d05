#include "core/sheet_table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using mirukare::core::Cell;
using mirukare::core::SheetTable;

namespace {
SheetTable small() {
    return SheetTable({"A", "B"}, {{Cell{"1"}, Cell{""}}, {Cell{"2"}, Cell{"x"}}});
}
}  // namespace

TEST(SheetTable, WritingAnAbsentColumnAppendsItMissingElsewhere) {
    auto t = small();
    t.set_cell(1, "ID", Cell{"abc"});
    ASSERT_EQ(t.columns().back(), "ID");
    EXPECT_FALSE(t.cell(0, "ID").has_value());
    EXPECT_EQ(t.cell(1, "ID"), Cell{"abc"});
}

TEST(SheetTable, EmptyMissingAndDropEmptyColumns) {
    auto t = small();
    t.add_column("C", false);
    t.empty_to_missing();
    EXPECT_FALSE(t.cell(0, "B").has_value());
    t.drop_empty_columns();
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"A", "B"}));
    t.missing_to_empty("B");
    EXPECT_EQ(t.cell(0, "B"), Cell{""});
}

TEST(SheetTable, KeepRowsRenumbersAndAppendIgnoresUnknownKeys) {
    auto t = small();
    t.keep_rows([](std::size_t i, const SheetTable&) { return i == 1; });
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.cell(0, "A"), Cell{"2"});
    t.append_row({{"A", Cell{"3"}}, {"Z", Cell{"ignored"}}});
    EXPECT_EQ(t.size(), 2u);
    EXPECT_FALSE(t.cell(1, "B").has_value());
    EXPECT_FALSE(t.has_column("Z"));
    EXPECT_EQ(t.id_set("A"), (std::set<std::string>{"2", "3"}));
}

TEST(SheetTable, CopiesAreIndependent) {
    auto t = small();
    auto u = t;
    u.set_cell(0, "A", Cell{"changed"});
    EXPECT_EQ(t.cell(0, "A"), Cell{"1"});
}

// Missing and empty stay apart through every path that stores a row: construction,
// a written cell, an added column of either kind and a removed column before them.
TEST(SheetTable, MissingAndEmptyStayApart) {
    SheetTable t({"A", "B", "C"}, {{Cell{}, Cell{""}, Cell{"x"}}, {Cell{""}}, {}});
    EXPECT_EQ(t.row(0), (std::vector<Cell>{Cell{}, Cell{""}, Cell{"x"}}));
    EXPECT_EQ(t.row(1), (std::vector<Cell>{Cell{""}, Cell{""}, Cell{""}}));  // short rows: empty texts
    EXPECT_EQ(t.row(2), (std::vector<Cell>{Cell{""}, Cell{""}, Cell{""}}));
    t.add_column("M", true);
    t.add_column("E", false);
    EXPECT_EQ(t.at(0, 3), Cell{});
    EXPECT_EQ(t.at(0, 4), Cell{""});
    t.set_cell(1, "E", Cell{"e"});  // the missing cell before it must stay missing
    EXPECT_EQ(t.row(1), (std::vector<Cell>{Cell{""}, Cell{""}, Cell{""}, Cell{}, Cell{"e"}}));
    t.set_cell(1, "E", Cell{});
    EXPECT_EQ(t.at(1, 4), Cell{});
    EXPECT_EQ(t.at(2, 4), Cell{""});
    t.keep_columns([](const std::string& n) { return n != "A"; });
    EXPECT_EQ(t.row(0), (std::vector<Cell>{Cell{""}, Cell{"x"}, Cell{}, Cell{""}}));
    EXPECT_EQ(t.row(1), (std::vector<Cell>{Cell{""}, Cell{""}, Cell{}, Cell{}}));
    t.missing_to_empty("M");
    t.empty_to_missing("E");
    EXPECT_EQ(t.row(1), (std::vector<Cell>{Cell{""}, Cell{""}, Cell{""}, Cell{}}));
    EXPECT_EQ(t.row(2), (std::vector<Cell>{Cell{""}, Cell{""}, Cell{""}, Cell{}}));
}

// Texts of every length round-trip (the stored length takes more bytes past 127), with
// the cells around them intact.
TEST(SheetTable, LongAndBinaryTextsKeepTheirNeighbours) {
    const std::string with_nul("a\0b", 3);
    for (std::size_t len : {0u, 1u, 126u, 127u, 128u, 16383u, 16384u, 70000u}) {
        const std::string text(len, 'z');
        SheetTable t({"A", "B", "C"}, {{Cell{"before"}, Cell{text}, Cell{with_nul}}});
        EXPECT_EQ(t.row(0), (std::vector<Cell>{Cell{"before"}, Cell{text}, Cell{with_nul}})) << len;
        t.set_cell(0, "A", Cell{text + "!"});
        EXPECT_EQ(t.row(0), (std::vector<Cell>{Cell{text + "!"}, Cell{text}, Cell{with_nul}})) << len;
        t.set_cell(0, "B", Cell{"short"});
        EXPECT_EQ(t.row(0), (std::vector<Cell>{Cell{text + "!"}, Cell{"short"}, Cell{with_nul}})) << len;
    }
}

TEST(SheetTable, OutOfRangeCellsThrow) {
    auto t = small();
    EXPECT_THROW(t.at(2, 0), std::out_of_range);
    EXPECT_THROW(t.at(0, 2), std::out_of_range);
    EXPECT_THROW(t.cell(5, "A"), std::out_of_range);
    EXPECT_THROW(t.set_cell(5, "ID", Cell{"x"}), std::out_of_range);
    EXPECT_FALSE(t.has_column("ID"));  // a failed write adds no column
}

TEST(SheetTable, PackedRowsReadAsGivenAndShortOnesAsEmpty) {
    mirukare::core::RowPacker packer;
    std::vector<mirukare::core::PackedRow> rows;
    packer.add(Cell{"a"});
    packer.add(Cell{});
    rows.push_back(packer.take());
    rows.push_back(packer.take());  // nothing added: an empty row
    auto t = SheetTable::from_packed({"A", "B", "C"}, std::move(rows), {false, true});
    EXPECT_EQ(t.row(0), (std::vector<Cell>{Cell{"a"}, Cell{}, Cell{""}}));
    EXPECT_EQ(t.row(1), (std::vector<Cell>{Cell{""}, Cell{""}, Cell{""}}));
    EXPECT_TRUE(t.date_header(1));
    EXPECT_FALSE(t.date_header(2));
}

TEST(SheetTable, KeepRowsAsksAboutEveryRowBeforeDroppingAny) {
    SheetTable t({"A"}, {{Cell{"1"}}, {Cell{"2"}}, {Cell{"3"}}});
    // Each row is judged by the next one: the table must still be whole while asking.
    t.keep_rows([](std::size_t i, const SheetTable& s) { return i + 1 < s.size() && s.at(i + 1, 0) != Cell{"2"}; });
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.at(0, 0), Cell{"2"});
}

// A cell from at() stays valid while other cells are read and other columns written,
// and a written cell reads its new value.
TEST(SheetTable, CellsFromAtStayPutAndFollowWrites) {
    SheetTable t({"A", "B"}, {{Cell{"a0"}, Cell{"b0"}}, {Cell{"a1"}, Cell{"b1"}}});
    const Cell& a1 = t.at(1, 0);
    const std::string* text = &*a1;
    for (std::size_t r = 0; r < t.size(); ++r) (void)t.at(r, 1);
    t.set_cell(0, "B", Cell{"changed"});
    EXPECT_EQ(*text, "a1");
    EXPECT_EQ(t.at(0, 1), Cell{"changed"});
    EXPECT_EQ(t.at(1, 1), Cell{"b1"});
    t.keep_rows([](std::size_t i, const SheetTable& s) { return s.at(i, 0) == Cell{"a1"}; });
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.at(0, 0), Cell{"a1"});
    t.append_row({{"A", Cell{"a2"}}});
    EXPECT_EQ(t.at(1, 0), Cell{"a2"});
    EXPECT_EQ(t.at(1, 1), Cell{});
}

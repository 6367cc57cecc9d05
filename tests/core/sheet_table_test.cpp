#include "core/sheet_table.hpp"

#include <gtest/gtest.h>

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

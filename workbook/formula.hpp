#pragma once
// Rewriting cell references inside formula text. Only real references move: text
// constants, quoted and unquoted sheet names, function names and bracketed parts stay.
#include <cstdint>
#include <string>
#include <string_view>

namespace mirukare::workbook {

// The formula of a shared-formula child: the master's relative references moved by
// the child's distance from the master (absolute parts stay; a reference pushed off
// the sheet becomes #REF!).
std::string shift_formula(std::string_view formula, std::int64_t drow, std::int64_t dcol);

// Points the references to row `src_row` at `dst_row` (relative and absolute alike).
// Formulas that build references from text (INDIRECT) or use brackets (structured
// references, other workbooks) come back unchanged.
std::string _adjust_formula_row(std::string_view formula, std::uint32_t src_row, std::uint32_t dst_row);

// Rows of one sheet moving: `inserted` rows put in before row `insert_at` (references to
// that row and below move down), and ranges that end on row `grow_end` growing by `grown`
// rows (rows filled in just below them): ranges of several rows, and a one-row range on
// `grow_top` (the first data row). References to other sheets, structured references
// and text stay.
struct RowShift {
    std::string sheet;  // the sheet whose rows move, as formulas name it
    bool own = false;   // the formula stands on that sheet: unqualified references are its
    std::uint32_t insert_at = 0, inserted = 0;
    std::uint32_t grow_end = 0, grown = 0, grow_top = 1;
};
std::string shift_rows_in_formula(std::string_view formula, const RowShift& shift);

}  // namespace mirukare::workbook

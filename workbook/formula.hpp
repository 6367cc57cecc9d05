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

}  // namespace mirukare::workbook

#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/sheet_table.hpp"

namespace mirukare::workbook {

// A read that cannot give a table; what() is the Japanese text that names the cause.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the first worksheet (chartsheets are skipped; the active tab does not matter).
// header_index is the 0-based header row, or none for "every row a data row"; without
// one the columns are named by their position ("0", "1", ...). sheet_name, when given,
// receives the worksheet's name.
//
// Cell texts: a text as stored; a whole number as its digits ("5", "-12"); any other
// number in the shortest form that reads back the same ("1.5", "0.1", "1e-07"); a date
// or date and time as "%Y-%m-%d %H:%M:%S" rounded to the second; a time of day (a date
// format on a value below 1) as "%H:%M:%S"; a boolean as "TRUE" or "FALSE"; an error as
// its code ("#N/A"); a formula as its stored result, empty without one. Repeated header
// names get ".1", ".2", ... (the first unused); an empty header cell is "Unnamed: k".
//
// uncalculated, when given, receives the cells of the table (row, column) that hold a
// formula without a stored result: their value is not known until a program calculates
// the workbook (an import clears the stale results of the rows it changes).
using CellPositions = std::vector<std::pair<std::size_t, std::size_t>>;
core::SheetTable read_sheet_table(const std::filesystem::path& path,
                                  std::optional<std::size_t> header_index,
                                  std::string* sheet_name = nullptr, CellPositions* uncalculated = nullptr);

}  // namespace mirukare::workbook

#pragma once
// The pieces of the import write-back that work on an open sheet: copying the template
// row onto a freshly filled row, and turning the date columns into date cells.
#include <cstdint>
#include <map>
#include <string>

#include "workbook/styles.hpp"
#include "workbook/worksheet.hpp"

namespace mirukare::workbook {

// Normalised header text -> 1-based column.
using HeaderMap = std::map<std::string, std::uint32_t>;

// Copies every cell of the template row onto the target row, up to the sheet's last
// column: formulas with their references to the template row moved to the target row,
// values as they are, and the template cell's own style where it has one.
void copy_template_row(Worksheet& sheet, std::uint32_t template_row, std::uint32_t target_row);

// Cells of the columns headed "開始日" and "終了日" (from row 2 down) become dates
// formatted "yyyy/mm/dd" where they hold a date or a date text.
void normalize_date_columns(Worksheet& sheet, const HeaderMap& header_map, StyleEditor& styles, bool date1904);

// Reads "%Y-%m-%d", "%Y/%m/%d" or "%Y-%m-%d %H:%M:%S" (one or two digits for all but the
// year) filling the whole text; the formats allowed are given by `formats` (bit 0, 1, 2).
bool parse_date_text(const std::string& text, int formats, int& year, int& month, int& day);

// The details text without the managed block (tag line, ID line, blank lines after it).
std::string remove_managed_block(const std::string& text);

}  // namespace mirukare::workbook

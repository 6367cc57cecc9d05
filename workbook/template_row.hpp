#pragma once
// The pieces of the import write-back that work on an open sheet: copying the template
// row onto a freshly filled row, and reading date texts.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "workbook/styles.hpp"
#include "workbook/worksheet.hpp"

namespace mirukare::workbook {

// Normalised header text -> 1-based column.
using HeaderMap = std::map<std::string, std::uint32_t>;

// Gives a new row the template row's make-up, up to the sheet's last column: formulas with
// their references to the template row moved to the target row, and the template cell's
// own style where it has one (without the delete-candidate fill when `styles` is given).
// Plain values stay behind: they belong to the template row's own entry. The columns in
// `filled` (those the import fills with the appointment's values) take the style alone;
// outside_table: a row below a table takes none of its structured references.
void copy_template_row(Worksheet& sheet, std::uint32_t template_row, std::uint32_t target_row,
                       StyleEditor* styles = nullptr, const std::vector<std::uint32_t>& filled = {},
                       bool outside_table = false);

// Reads "%Y-%m-%d", "%Y/%m/%d" or "%Y-%m-%d %H:%M:%S" (one or two digits for all but the
// year) filling the whole text; the formats allowed are given by `formats` (bit 0, 1, 2).
bool parse_date_text(const std::string& text, int formats, int& year, int& month, int& day);

// The details text without the managed lines: the tag line and the ID line after it.
std::string remove_managed_block(const std::string& text);

}  // namespace mirukare::workbook

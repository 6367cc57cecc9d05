#pragma once
// xl/sharedStrings.xml: each item's text, rich-text runs joined, phonetic runs skipped.
#include <string>
#include <vector>

#include "workbook/package.hpp"

namespace mirukare::workbook {

// Empty when the workbook has no shared strings part (`part` empty).
std::vector<std::string> read_shared_strings(const Package& pkg, const std::string& part);

}  // namespace mirukare::workbook

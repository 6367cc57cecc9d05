#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/sheet_table.hpp"

namespace mirukare::workbook {

// A read that cannot give a table; what() is the Japanese text that names the cause.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the first worksheet. header_index is the 0-based header row, or none for
// "every row a data row". sheet_name, when given, receives the worksheet's name.
core::SheetTable read_sheet_table(const std::filesystem::path& path,
                                  std::optional<std::size_t> header_index,
                                  std::string* sheet_name = nullptr);

}  // namespace mirukare::workbook

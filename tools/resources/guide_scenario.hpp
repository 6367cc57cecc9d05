#pragma once
// The sample story of the guide, run for real on a copy of the example workbook and
// a calendar store in a scratch directory: what each box said, and the workbook
// before and after.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sheet_table.hpp"

namespace mirukare::tools {

struct Box {
    std::string kind;  // "question", "series", "info", "error", "warning", "mapping", "mismatch"
    std::string title;
    std::string text;
    std::vector<std::string> lines;  // the mapping error window's problem lines
    std::size_t position = 0, total = 0;  // where a series question stands
};

struct Scenario {
    std::filesystem::path dir;       // scratch directory (config.json, store, workbook)
    std::filesystem::path workbook;  // the sample workbook as the user keeps it (left as it is)
    std::filesystem::path work;      // the copy that the runs change
    std::vector<Box> first_transfer, second_transfer, import, column_errors, mapping_errors;
    std::vector<std::string> progress;  // progress texts of the first transfer
    core::SheetTable before, after_transfer, after_import;
};

// Copies the examples into dir (which is emptied first), points the settings file
// and the calendar store there, and runs the story.
Scenario run_scenario(const std::filesystem::path& examples, const std::filesystem::path& dir);

// A path as UTF-8 text (the form the runs and the boxes use on every platform).
std::string utf8(const std::filesystem::path& path);

// Box of the first kind given, or an empty one.
Box first_of(const std::vector<Box>& boxes, const std::string& kind);

}  // namespace mirukare::tools

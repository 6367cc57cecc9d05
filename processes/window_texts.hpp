#pragma once
// The texts of the two notice windows of the runs, line by line with their styles,
// so that the desktop program and the terminal show the same words.
#include <string>
#include <vector>

#include "core/column_match.hpp"

namespace mirukare::processes {

enum class TextStyle { Plain, Normal, Warn, Main, Small };

struct StyledText {
    std::string text;
    TextStyle style;
};

// "マッピングエラー": one entry per line (no line feeds inside).
inline constexpr const char* MAPPING_ERROR_TITLE = "マッピングエラー";
std::vector<StyledText> mapping_error_lines(const std::vector<std::string>& problems);

// "列名の不一致": consecutive runs of text, line feeds included.
inline constexpr const char* MISMATCH_TITLE = "列名の不一致";
std::vector<StyledText> mismatch_window_text(const std::vector<core::Mismatch>& mismatches);

}  // namespace mirukare::processes

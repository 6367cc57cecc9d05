#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace mirukare::core {

struct Mismatch {
    std::string label;
    std::string cfg;
    std::string suggestion;
};

std::string norm_col_name(const std::optional<std::string>& s);
std::optional<std::string> find_strict_match(const std::vector<std::string>& columns_norm,
                                             const std::optional<std::string>& target,
                                             double cutoff = 0.95);
// The column (0-based) that a configured name designates among a sheet's header names:
// both runs find their columns this way, so the transfer reads the cells the import writes.
// Names are compared in their norm_col_name form, the configured name found by
// find_strict_match (0.98), and of several equal headers the first is taken.
std::optional<std::size_t> find_header_column(const std::vector<std::string>& headers_norm,
                                              const std::optional<std::string>& configured);
void diff_config_vs_actual(const std::string& label, const std::string& cfg_value,
                           const std::vector<std::string>& actual_cols,
                           std::vector<Mismatch>& mismatch_list);

// Ratcliff/Obershelp ratio on code points, as difflib.SequenceMatcher(None, a, b).ratio().
double similarity_ratio(const std::string& a, const std::string& b);

// Unicode helpers shared by the layers (ICU).
std::string nfkc(const std::string& s);
std::string trim_ws(const std::string& s);  // Unicode white space at both ends
// CR and CRLF line ends as LF: calendars and cells store line breaks differently.
std::string unify_line_ends(const std::string& text);
bool is_unicode_space(char32_t c);          // the white space that trim_ws removes
// Code points of UTF-8 text; an ill-formed byte becomes U+FFFD.
std::u32string decode_utf8(const std::string& s);
std::string encode_utf8(const std::u32string& s);

}  // namespace mirukare::core

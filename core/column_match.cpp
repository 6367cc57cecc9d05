#include "core/column_match.hpp"

namespace mirukare::core {
// Placeholder bodies; the real ones follow.
std::string norm_col_name(const std::optional<std::string>& s) { return s.value_or(""); }
std::optional<std::string> find_strict_match(const std::vector<std::string>&,
                                             const std::optional<std::string>&, double) {
    return std::nullopt;
}
void diff_config_vs_actual(const std::string&, const std::string&, const std::vector<std::string>&,
                           std::vector<Mismatch>&) {}
double similarity_ratio(const std::string&, const std::string&) { return 0; }
std::string nfkc(const std::string& s) { return s; }
std::string trim_ws(const std::string& s) { return s; }
}  // namespace mirukare::core

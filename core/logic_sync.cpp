#include "core/logic_sync.hpp"

namespace mirukare::core {
// Placeholder bodies; the real ones follow.
std::optional<DateTime> parse_loose_datetime(const std::string&) { return std::nullopt; }
std::optional<DateTime> normalize_dt_for_compare(const LooseValue&) { return std::nullopt; }
std::vector<SyncItem> sync_excel_to_service(SheetTable&, const Mapping&) { return {}; }
std::set<std::string> detect_deletions_excel_to_service(const std::set<std::string>&,
                                                        const std::set<std::string>&) {
    return {};
}
ServiceToExcelResult sync_service_to_excel(const SheetTable& table, const std::vector<ImportItem>&,
                                           const Settings&) {
    return {{}, {}, {}, table};
}
std::set<std::string> detect_deletions_service_to_excel(const std::set<std::string>&,
                                                        const std::set<std::string>&) {
    return {};
}
std::string norm_col_name_local(const std::optional<std::string>& s) { return s.value_or(""); }
}  // namespace mirukare::core

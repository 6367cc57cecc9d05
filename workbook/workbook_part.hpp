#pragma once
// xl/workbook.xml and its relationships: the sheets in order, their kinds, the
// active tab, the date system and where the shared parts live.
#include <cstddef>
#include <string>
#include <vector>

#include "workbook/package.hpp"

namespace mirukare::workbook {

enum class SheetKind { Worksheet, Chartsheet, Dialogsheet, Macrosheet, Unknown };

struct SheetRef {
    std::string name;
    std::string part;  // resolved part name, empty when the relationship is missing
    SheetKind kind = SheetKind::Unknown;
    std::string state;  // "", "hidden", "veryHidden"
};

struct WorkbookInfo {
    std::string workbook_part;
    std::vector<SheetRef> sheets;
    std::size_t active_tab = 0;
    bool date1904 = false;
    bool strict = false;  // Strict Open XML namespaces
    std::string main_ns;  // namespace of the workbook's elements
    std::string rel_ns;   // prefix of relationship types, ".../relationships"
    std::string shared_strings_part;  // empty when absent
    std::string styles_part;          // empty when absent
    std::string calc_chain_part;      // empty when absent
    std::string calc_chain_rel_id;

    const SheetRef* first_worksheet() const;
    const SheetRef* worksheet_named(const std::string& name) const;
};

WorkbookInfo read_workbook_info(Package& pkg);

// After formulas changed: the calculation chain goes (part, relationship and content
// type) and the workbook asks for a full calculation when it is next opened.
void request_full_calculation(Package& pkg, WorkbookInfo& info);

}  // namespace mirukare::workbook

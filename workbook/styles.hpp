#pragma once
// xl/styles.xml: which cell styles show dates, and new styles cloned from a cell's own
// (a date number format, the delete-candidate fill), each made once per source style.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "workbook/package.hpp"
#include "workbook/workbook_part.hpp"

namespace mirukare::workbook {

// Whether a number format shows a date or a time: the built-in date ids, or a code with
// date or time tokens outside quotes, brackets and escapes.
bool is_date_format(std::uint32_t id, std::string_view code);

// Read-only: date detection per cell style.
class StyleTable {
public:
    StyleTable() = default;
    StyleTable(const Package& pkg, const std::string& part);
    explicit StyleTable(const pugi::xml_document& doc) { load(doc); }
    bool is_date(std::uint32_t xf) const { return xf < date_.size() && date_[xf]; }
    void set_date(std::uint32_t xf, bool date) {
        if (xf >= date_.size()) date_.resize(xf + 1, false);
        date_[xf] = date;
    }

private:
    void load(const pugi::xml_document& doc);
    std::vector<bool> date_;
};

// For the writers: the styles part as a DOM that grows new styles.
class StyleEditor {
public:
    StyleEditor(Package& pkg, WorkbookInfo& info);
    bool is_date(std::uint32_t xf) const { return table_.is_date(xf); }
    // The style that is `xf` with the number format "yyyy/mm/dd".
    std::uint32_t with_date_format(std::uint32_t xf);
    // The style that is `xf` with a solid fill of the given ARGB colour.
    std::uint32_t with_fill(std::uint32_t xf, const std::string& argb);
    // `xf` itself, or when it shows a solid fill of the given colour, the same style
    // without a fill.
    std::uint32_t without_fill(std::uint32_t xf, const std::string& argb);

private:
    pugi::xml_document& doc();
    std::uint32_t clone_xf(std::uint32_t xf, const char* attr, std::uint32_t value, const char* apply);

    Package& pkg_;
    WorkbookInfo& info_;
    StyleTable table_;
    std::map<std::uint32_t, std::uint32_t> date_cache_;
    std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> fill_cache_;
    std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> unfill_cache_;
    std::map<std::string, std::uint32_t> fill_ids_;
    std::int64_t date_fmt_id_ = -1;
};

}  // namespace mirukare::workbook

#pragma once
// One worksheet part as an editable DOM: cells as light handles over the XML, so that
// everything we do not model (formats, merges, validation, drawings) stays as it was.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "workbook/package.hpp"
#include "workbook/styles.hpp"

namespace mirukare::workbook {

struct CellValue {
    enum class Type { Empty, Number, Text, Bool, Error, Date };
    Type type = Type::Empty;
    std::string text;    // the text form (cell_text.hpp); for Date the date-time text
    double number = 0;   // Number and Date (serial)
    bool is_date = false;  // a Number under a date format
};

// A shared-formula group's defining formula: where it stands and its text.
struct SharedFormula {
    std::uint32_t row = 0, col = 0;
    std::string text;
    bool master = false;  // from the cell that carries the group's range
};
using SharedFormulas = std::map<std::string, SharedFormula>;  // by the group's si

class Worksheet {
public:
    Worksheet(Package& pkg, std::string part, const std::vector<std::string>& shared_strings,
              StyleEditor& styles, bool date1904);
    // A sheet from XML already in memory, for editing a few rows of a larger sheet one
    // at a time: `known` gives the groups whose master cell lies outside this text.
    Worksheet(std::string xml, std::string part, const std::vector<std::string>& shared_strings,
              StyleEditor& styles, bool date1904, const SharedFormulas* known = nullptr);
    Worksheet(const Worksheet&) = delete;
    Worksheet& operator=(const Worksheet&) = delete;

    // Highest row and column that hold a cell element (1-based; 0 when none).
    std::uint32_t max_row() const { return max_row_; }
    std::uint32_t max_col() const { return max_col_; }
    std::uint32_t min_row() const { return min_row_; }
    std::uint32_t min_col() const { return min_col_; }

    CellValue value(std::uint32_t row, std::uint32_t col) const;
    bool has_value(std::uint32_t row, std::uint32_t col) const;  // a value or a formula
    // The cell's own formula text without "=" (a shared-formula child's text computed).
    std::optional<std::string> formula(std::uint32_t row, std::uint32_t col) const;
    bool is_array_formula(std::uint32_t row, std::uint32_t col) const;
    // What a cell holds as one text: "=" and the formula, else its value's text.
    std::string value_text(std::uint32_t row, std::uint32_t col) const;
    std::uint32_t style(std::uint32_t row, std::uint32_t col) const;  // 0 when none

    // Texts go in as inline strings, never as formulas.
    void set_text(std::uint32_t row, std::uint32_t col, const std::string& text);
    void set_number(std::uint32_t row, std::uint32_t col, double v);
    void set_formula(std::uint32_t row, std::uint32_t col, const std::string& formula, bool array = false);
    void clear_value(std::uint32_t row, std::uint32_t col);
    void set_style(std::uint32_t row, std::uint32_t col, std::uint32_t style);
    bool is_shared_formula(std::uint32_t row, std::uint32_t col) const;
    // Empties a row: no cells, and none of its own height or style.
    void clear_row(std::uint32_t row);
    // Puts another row of the same part (its XML) in place of `row`, renumbered: cells,
    // styles and row attributes come along, each formula through `formula` and without
    // its stored result.
    void adopt_row(std::uint32_t row, const std::string& row_xml,
                   const std::function<std::string(const std::string&)>& formula);
    // Removes the stored results of the row's formulas (the formulas stay): once cells
    // they read have changed, the results are stale until a program calculates again.
    void drop_formula_results(std::uint32_t row);
    // Copies the value (not the formula) of one cell onto another, as stored.
    void copy_value(std::uint32_t src_row, std::uint32_t src_col, std::uint32_t dst_row, std::uint32_t dst_col);

    bool changed() const { return changed_; }
    bool formulas_changed() const { return formulas_changed_; }
    // Writes the edited XML back into the package.
    void store();

    // The groups whose formula text this sheet defines (masters, or a first child with text).
    SharedFormulas shared_formulas() const;
    // Groups whose master cell was overwritten here: their other cells need their own formulas.
    const SharedFormulas& dropped_masters() const { return dropped_; }
    // Gives this sheet's cells of a group whose master went elsewhere their own formulas.
    void expand_group(const std::string& si);
    bool has_group(const std::string& si) const { return shared_.count(si) != 0; }
    bool has_row(std::uint32_t row) const { return rows_.count(row) != 0; }
    // One row element as XML text.
    std::string row_xml(std::uint32_t row) const;

private:
    pugi::xml_node find_cell(std::uint32_t row, std::uint32_t col) const;
    pugi::xml_node cell_for_write(std::uint32_t row, std::uint32_t col);
    pugi::xml_node row_node(std::uint32_t row, bool create);
    void drop_value(pugi::xml_node c);  // removes value and formula, keeps the style
    void expand_shared(const std::string& si);
    void touch(std::uint32_t row, std::uint32_t col);
    std::string text_of(pugi::xml_node c, const char* t) const;

    void load(char* buf, std::size_t size, const SharedFormulas* known);

    Package* pkg_;
    std::string part_;
    const std::vector<std::string>& sst_;
    StyleEditor& styles_;
    bool date1904_;
    std::size_t original_size_ = 0;
    pugi::xml_document doc_;
    pugi::xml_node sheet_data_;
    std::string prefix_;  // namespace prefix of the sheet's elements
    std::map<std::uint32_t, pugi::xml_node> rows_;
    struct SharedGroup {
        std::uint32_t row = 0, col = 0;
        std::string text;
        std::vector<pugi::xml_node> members;  // the <f> elements of the group
        bool own = false;     // the text comes from a cell of this sheet
        bool master = false;  // ... from the cell with the group's range
    };
    std::map<std::string, SharedGroup> shared_;
    SharedFormulas dropped_;
    std::uint32_t min_row_ = 0, min_col_ = 0, max_row_ = 0, max_col_ = 0;
    bool changed_ = false;
    bool formulas_changed_ = false;
};

}  // namespace mirukare::workbook

#pragma once
// One worksheet as an ordered list of column names and rows of text cells.
// A cell is text or missing; reading yields text only.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mirukare::core {

using Cell = std::optional<std::string>;
using RowView = std::map<std::string, Cell>;  // column name -> cell (first column of a name wins)

class SheetTable {
public:
    SheetTable() = default;
    SheetTable(std::vector<std::string> names, std::vector<std::vector<Cell>> rows,
               std::vector<bool> date_header = {});

    // Column names.
    const std::vector<std::string>& columns() const { return names_; }
    std::size_t column_count() const { return names_.size(); }
    std::optional<std::size_t> column_index(const std::string& name) const;  // first match
    bool has_column(const std::string& name) const { return column_index(name).has_value(); }
    void set_columns(std::vector<std::string> names);  // same length required
    void rename_columns(const std::map<std::string, std::string>& old_to_new);
    bool date_header(std::size_t col) const;

    // Size.
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }

    // Rows.
    const std::vector<Cell>& row(std::size_t i) const { return rows_.at(i); }
    RowView row_record(std::size_t i) const;
    std::vector<std::vector<Cell>> first_rows(std::size_t n) const;

    // Cells by row position and column name. Reading an absent column gives missing;
    // writing one appends it, missing in every other row.
    Cell cell(std::size_t row, const std::string& name) const;
    void set_cell(std::size_t row, const std::string& name, Cell value);
    const Cell& at(std::size_t row, std::size_t col) const { return rows_.at(row).at(col); }

    // Column and row operations.
    void add_column(const std::string& name, bool missing_cells);  // else empty text
    void keep_columns(const std::function<bool(const std::string&)>& keep);
    void keep_rows(const std::function<bool(std::size_t, const SheetTable&)>& keep);
    void empty_to_missing(const std::optional<std::string>& column = std::nullopt);
    void missing_to_empty(const std::optional<std::string>& column = std::nullopt);
    void drop_empty_columns();  // columns whose cells are all missing
    void append_row(const std::map<std::string, Cell>& record);
    std::set<std::string> id_set(const std::string& column) const;  // non-missing texts

private:
    std::vector<std::string> names_;
    std::vector<bool> date_header_;
    std::vector<std::vector<Cell>> rows_;
};

}  // namespace mirukare::core

#pragma once
// One worksheet as an ordered list of column names and rows of text cells.
// A cell is text or missing; reading yields text only.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirukare::core {

using Cell = std::optional<std::string>;
using RowView = std::map<std::string, Cell>;  // column name -> cell (first column of a name wins)

// One row's cells in one byte string, first column first: each cell is its length plus
// one as a base-128 varint (0 for a missing cell), then its bytes. A large sheet then
// costs about its texts, not an object per cell.
class PackedRow {
public:
    PackedRow() = default;  // no cells

private:
    friend class RowPacker;
    friend class SheetTable;
    std::string bytes_;
};

// Builds packed rows cell by cell; each taken row gets a buffer of its exact size.
class RowPacker {
public:
    void add(std::optional<std::string_view> cell);
    void add(const Cell& cell) { add(cell ? std::optional<std::string_view>(*cell) : std::nullopt); }
    PackedRow take();  // the row so far; the packer starts the next one

private:
    std::string buf_;
};

class SheetTable {
public:
    SheetTable() = default;
    // Rows shorter than the names are filled with empty texts.
    SheetTable(std::vector<std::string> names, const std::vector<std::vector<Cell>>& rows,
               std::vector<bool> date_header = {});
    // Rows made by a RowPacker; cells past a row's end are empty texts.
    static SheetTable from_packed(std::vector<std::string> names, std::vector<PackedRow> rows,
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

    // Rows, as copies.
    std::vector<Cell> row(std::size_t i) const;
    RowView row_record(std::size_t i) const;
    std::vector<std::vector<Cell>> first_rows(std::size_t n) const;

    // Cells by row position and column name. Reading an absent column gives missing;
    // writing one appends it, missing in every other row.
    Cell cell(std::size_t row, const std::string& name) const;
    void set_cell(std::size_t row, const std::string& name, Cell value);
    // The cell without a copy; valid until the table changes.
    std::optional<std::string_view> view(std::size_t row, std::size_t col) const;
    // The cell as a Cell that stays put until the table changes: the first call for a
    // column lays out the whole column beside the rows. Loops that only read should
    // prefer view().
    const Cell& at(std::size_t row, std::size_t col) const;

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
    // Per column: what a cell reads as in a row that stores fewer cells (true: empty
    // text, false: missing). A new column thus touches no row.
    std::vector<bool> unstored_empty_;
    std::vector<PackedRow> rows_;

    // Columns laid out for at(); dropped by every change, never copied.
    struct ColumnCache {
        std::mutex lock;
        std::map<std::size_t, std::vector<Cell>> columns;
        ColumnCache() = default;
        ColumnCache(const ColumnCache&) noexcept {}
        ColumnCache& operator=(const ColumnCache&) noexcept {
            columns.clear();
            return *this;
        }
    };
    mutable ColumnCache cache_;

    const PackedRow& packed(std::size_t row) const;
    std::vector<Cell> cells_of(const PackedRow& r) const;
    // Changes every row's full cell list; the rows are then stored against the new
    // unstored values.
    void rewrite_rows(const std::function<void(std::vector<Cell>&)>& change, std::vector<bool> unstored_empty);
};

}  // namespace mirukare::core

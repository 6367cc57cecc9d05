/*
 * Keeps a worksheet compact by storing each row as one packed byte string and decoding cells only
 * when they are read. put_cell and RowPacker write cells, CellReader walks them, and SheetTable
 * turns rows back into Cells. Each column has an unstored_empty_ flag that says what a cell past a
 * row's stored end reads as, and pack_cells drops trailing cells that already read that way. So an
 * operation that changes the flags must decode every row with the old flags and repack it with the
 * new ones, as rewrite_rows and keep_columns do. at() serves cells from whole decoded columns
 * cached under a mutex, which the changing methods erase or clear.
 */
#include "core/sheet_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace mirukare::core {

namespace {

// Writes the low seven bits first and sets the high bit on every byte but the last, so 300 becomes
// 0xAC 0x02.
void put_varint(std::string& out, std::size_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Counts the bytes put_varint would write: 127 takes 1 byte, 128 takes 2.
std::size_t varint_size(std::size_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// A missing cell is the single byte 0, and text of 3 bytes takes 1 length byte plus 3. Storing
// length plus one keeps empty text (1) apart from missing (0).
std::size_t packed_size(std::optional<std::string_view> cell) {
    return cell ? varint_size(cell->size() + 1) + cell->size() : 1;
}

void put_cell(std::string& out, std::optional<std::string_view> cell) {
    if (!cell) {
        out.push_back('\0');
        return;
    }
    put_varint(out, cell->size() + 1);
    out.append(*cell);
}

// Walks the cells of one packed row.
class CellReader {
public:
    explicit CellReader(const std::string& bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool done() const { return p_ == end_; }
    const char* pos() const { return p_; }
    // The next cell; the row must not be done.
    std::optional<std::string_view> next() {
        // Reads the varint without a bounds check, so a caller must test done() first. A value of
        // 0 means missing; otherwise v - 1 text bytes follow and are returned as a view into the
        // row.
        std::size_t v = 0;
        int shift = 0;
        for (;;) {
            const auto byte = static_cast<unsigned char>(*p_++);
            v |= static_cast<std::size_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) break;
            shift += 7;
        }
        if (v == 0) return std::nullopt;
        std::string_view text(p_, v - 1);
        p_ += v - 1;
        return text;
    }

private:
    const char* p_;
    const char* end_;
};

// Gives what an unstored cell reads as: an empty view for an empty-text column, missing otherwise.
std::optional<std::string_view> unstored_value(bool empty_text) {
    return empty_text ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
}

// The row with its trailing cells dropped where they read the same unstored.
PackedRow pack_cells(const std::vector<Cell>& cells, const std::vector<bool>& unstored_empty) {
    std::size_t n = std::min(cells.size(), unstored_empty.size());
    while (n > 0) {
        const Cell& last = cells[n - 1];
        // A trailing cell is dropped when it equals its column's unstored value: empty text under
        // a true flag, missing under a false one. Trimming stops at the first cell that differs,
        // so stored cells stay contiguous from the first column.
        const bool same = unstored_empty[n - 1] ? (last && last->empty()) : !last;
        if (!same) break;
        --n;
    }
    RowPacker packer;
    for (std::size_t c = 0; c < n; ++c) packer.add(cells[c]);
    return packer.take();
}

}  // namespace

void RowPacker::add(std::optional<std::string_view> cell) { put_cell(buf_, cell); }

PackedRow RowPacker::take() {
    PackedRow row;
    row.bytes_ = buf_;  // a copy has the exact size; the buffer keeps its room
    buf_.clear();
    return row;
}

// Every column starts with its flag true, so short rows read as empty text. Cells past the last
// name are cut off, and date_header is padded with false or cut to the column count.
SheetTable::SheetTable(std::vector<std::string> names, const std::vector<std::vector<Cell>>& rows,
                       std::vector<bool> date_header)
    : names_(std::move(names)), date_header_(std::move(date_header)), unstored_empty_(names_.size(), true) {
    date_header_.resize(names_.size(), false);
    rows_.reserve(rows.size());
    for (const auto& r : rows) {
        std::vector<Cell> cells(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(std::min(r.size(), names_.size())));
        rows_.push_back(pack_cells(cells, unstored_empty_));
    }
}

SheetTable SheetTable::from_packed(std::vector<std::string> names, std::vector<PackedRow> rows,
                                   std::vector<bool> date_header) {
    // The rows are taken as packed, without trimming and without a check of their cell count;
    // cells_of ignores stored cells past the last column.
    SheetTable t(std::move(names), {}, std::move(date_header));
    t.rows_ = std::move(rows);
    return t;
}

std::optional<std::size_t> SheetTable::column_index(const std::string& name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return i;
    return std::nullopt;
}

void SheetTable::set_columns(std::vector<std::string> names) {
    if (names.size() != names_.size())
        throw std::invalid_argument("column name list of the wrong length");
    // A position whose name changes loses its date-header mark; unchanged names keep it.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] != names_[i]) date_header_[i] = false;
    names_ = std::move(names);
}

// Every column with a matching name is renamed, duplicates included; mapping a name to itself
// keeps its date-header mark.
void SheetTable::rename_columns(const std::map<std::string, std::string>& old_to_new) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        auto it = old_to_new.find(names_[i]);
        if (it != old_to_new.end() && it->second != names_[i]) {
            names_[i] = it->second;
            date_header_[i] = false;
        }
    }
}

bool SheetTable::date_header(std::size_t col) const {
    return col < date_header_.size() && date_header_[col];
}

// vector::at throws std::out_of_range for a row past the end, and the readers below rely on this
// to reject bad rows.
const PackedRow& SheetTable::packed(std::size_t row) const { return rows_.at(row); }

// Stored cells come first, then each column the row does not store gets its unstored value. With
// three columns, flags true, true, false and one stored cell, the result is that cell, then empty
// text, then missing.
std::vector<Cell> SheetTable::cells_of(const PackedRow& r) const {
    std::vector<Cell> cells;
    cells.reserve(names_.size());
    CellReader reader(r.bytes_);
    while (!reader.done() && cells.size() < names_.size()) cells.emplace_back(reader.next());
    while (cells.size() < names_.size()) cells.emplace_back(unstored_value(unstored_empty_[cells.size()]));
    return cells;
}

std::vector<Cell> SheetTable::row(std::size_t i) const { return cells_of(packed(i)); }

RowView SheetTable::row_record(std::size_t i) const {
    RowView rec;
    auto cells = row(i);
    for (std::size_t c = 0; c < names_.size(); ++c) rec.emplace(names_[c], std::move(cells[c]));
    return rec;
}

std::vector<std::vector<Cell>> SheetTable::first_rows(std::size_t n) const {
    std::vector<std::vector<Cell>> out;
    for (std::size_t i = 0; i < std::min(n, rows_.size()); ++i) out.push_back(row(i));
    return out;
}

// The row is checked before the column, and the walk starts at the row's first cell, so the cost
// grows with col. The returned view points into the row's bytes.
std::optional<std::string_view> SheetTable::view(std::size_t row, std::size_t col) const {
    const PackedRow& r = packed(row);
    if (col >= names_.size()) throw std::out_of_range("column out of range");
    CellReader reader(r.bytes_);
    for (std::size_t c = 0; !reader.done(); ++c) {
        auto cell = reader.next();
        if (c == col) return cell;
    }
    return unstored_value(unstored_empty_[col]);
}

const Cell& SheetTable::at(std::size_t row, std::size_t col) const {
    // Called only for its throw on a bad row, before the lock is taken.
    packed(row);
    if (col >= names_.size()) throw std::out_of_range("column out of range");
    std::lock_guard<std::mutex> hold(cache_.lock);
    auto it = cache_.columns.find(col);
    // The first read of a column decodes that column for every row. The returned reference points
    // into the cached vector and stays valid until that column's entry is erased or the cache is
    // cleared.
    if (it == cache_.columns.end()) {
        std::vector<Cell> cells;
        cells.reserve(rows_.size());
        for (std::size_t r = 0; r < rows_.size(); ++r) cells.emplace_back(view(r, col));
        it = cache_.columns.emplace(col, std::move(cells)).first;
    }
    return it->second[row];
}

Cell SheetTable::cell(std::size_t row, const std::string& name) const {
    auto c = column_index(name);
    if (!c) {
        packed(row);  // an absent row is an error all the same
        return std::nullopt;
    }
    return Cell(view(row, *c));
}

void SheetTable::set_cell(std::size_t row, const std::string& name, Cell value) {
    // The row is checked before an absent column is added, so a bad row throws without changing
    // the columns. A new column reads as missing in every row that does not store it.
    PackedRow& r = rows_.at(row);
    auto c = column_index(name);
    if (!c) {
        add_column(name, true);
        c = names_.size() - 1;
    }
    const std::optional<std::string_view> v = value ? std::optional<std::string_view>(*value) : std::nullopt;
    // The row is changed in place when it has the room; otherwise it is spliced into a
    // buffer of its new size: growing it in place would give it spare room, and a pass
    // over every row would then double the table.
    CellReader reader(r.bytes_);
    std::size_t k = 0;
    // Skips to the target column; head is the byte offset where its cell starts, or where the row
    // ends.
    for (; k < *c && !reader.done(); ++k) reader.next();
    const std::size_t head = static_cast<std::size_t>(reader.pos() - r.bytes_.data());
    std::size_t tail = head;
    std::size_t fill = 0;  // unstored cells before this one that become stored
    // A stored cell is replaced by rewriting its bytes [head, tail). A row that ends before the
    // column must first store each skipped column's unstored value so the new cell lands at its
    // position. For example, a row of 2 cells set at column 4, with empty-text flags on columns 2
    // and 3, gains two 1-byte empty cells before the value.
    if (k == *c && !reader.done()) {
        reader.next();
        tail = static_cast<std::size_t>(reader.pos() - r.bytes_.data());
    } else {
        for (std::size_t f = k; f < *c; ++f) fill += packed_size(unstored_value(unstored_empty_[f]));
    }
    const std::size_t size = head + fill + packed_size(v) + (r.bytes_.size() - tail);
    // When the result fits in the current capacity, only the changed middle is rebuilt and
    // replaced in place.
    if (size <= r.bytes_.capacity()) {
        std::string mid;
        for (std::size_t f = k; f < *c; ++f) put_cell(mid, unstored_value(unstored_empty_[f]));
        put_cell(mid, v);
        r.bytes_.replace(head, tail - head, mid);
    } else {
        std::string out;
        out.reserve(size);
        out.append(r.bytes_, 0, head);
        for (std::size_t f = k; f < *c; ++f) put_cell(out, unstored_value(unstored_empty_[f]));
        put_cell(out, v);
        out.append(r.bytes_, tail, std::string::npos);
        r.bytes_ = std::move(out);
    }
    // Only this column's cached copy is stale; other cached columns stay valid.
    cache_.columns.erase(*c);
}

// missing_cells true clears the flag, so rows read the new column as missing; false makes it read
// as empty text.
void SheetTable::add_column(const std::string& name, bool missing_cells) {
    names_.push_back(name);
    date_header_.push_back(false);
    unstored_empty_.push_back(!missing_cells);
    // No row stores a cell for it yet: every row reads it as unstored.
}

void SheetTable::keep_columns(const std::function<bool(const std::string&)>& keep) {
    // keep is asked once per column in column order, which drop_empty_columns relies on. Each row
    // is decoded with the old flags and repacked with the kept ones.
    cache_.columns.clear();
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (keep(names_[i])) kept.push_back(i);
    std::vector<std::string> names;
    std::vector<bool> marks, unstored;
    for (auto i : kept) {
        names.push_back(names_[i]);
        marks.push_back(date_header_[i]);
        unstored.push_back(unstored_empty_[i]);
    }
    for (auto& r : rows_) {
        std::vector<Cell> cells = cells_of(r);
        std::vector<Cell> nr;
        nr.reserve(kept.size());
        for (auto i : kept) nr.push_back(std::move(cells[i]));
        r = pack_cells(nr, unstored);
    }
    names_ = std::move(names);
    date_header_ = std::move(marks);
    unstored_empty_ = std::move(unstored);
}

void SheetTable::keep_rows(const std::function<bool(std::size_t, const SheetTable&)>& keep) {
    std::vector<bool> keeping(rows_.size());
    // Every row is asked while the table is still unchanged; the kept rows are then moved forward
    // in their original order.
    for (std::size_t i = 0; i < rows_.size(); ++i) keeping[i] = keep(i, *this);
    std::size_t out = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (keeping[i]) rows_[out++] = std::move(rows_[i]);
    rows_.resize(out);
    cache_.columns.clear();  // after the asking, which may have read cells
}

void SheetTable::rewrite_rows(const std::function<void(std::vector<Cell>&)>& change,
                              std::vector<bool> unstored_empty) {
    cache_.columns.clear();
    for (auto& r : rows_) {
        std::vector<Cell> cells = cells_of(r);  // every cell, read the old way
        change(cells);
        // pack_cells trims against the new flags, which take effect only once every row has been
        // repacked.
        r = pack_cells(cells, unstored_empty);
    }
    unstored_empty_ = std::move(unstored_empty);
}

void SheetTable::empty_to_missing(const std::optional<std::string>& column) {
    std::optional<std::size_t> only;
    if (column) {
        only = column_index(*column);
        if (!only) return;
    }
    std::vector<bool> unstored = unstored_empty_;
    for (std::size_t c = 0; c < names_.size(); ++c)
        if (!only || *only == c) unstored[c] = false;
    rewrite_rows(
        [&](std::vector<Cell>& cells) {
            for (std::size_t c = 0; c < cells.size(); ++c)
                if ((!only || *only == c) && cells[c] && cells[c]->empty()) cells[c].reset();
        },
        std::move(unstored));
}

void SheetTable::missing_to_empty(const std::optional<std::string>& column) {
    std::optional<std::size_t> only;
    if (column) {
        only = column_index(*column);
        if (!only) return;
    }
    std::vector<bool> unstored = unstored_empty_;
    for (std::size_t c = 0; c < names_.size(); ++c)
        if (!only || *only == c) unstored[c] = true;
    rewrite_rows(
        [&](std::vector<Cell>& cells) {
            for (std::size_t c = 0; c < cells.size(); ++c)
                if ((!only || *only == c) && !cells[c]) cells[c] = std::string{};
        },
        std::move(unstored));
}

void SheetTable::drop_empty_columns() {
    std::vector<bool> used(names_.size(), false);
    for (const auto& r : rows_) {
        const auto cells = cells_of(r);
        for (std::size_t c = 0; c < cells.size(); ++c)
            if (cells[c]) used[c] = true;
    }
    // i tracks the column position because keep is called once per column, in order.
    std::size_t i = 0;
    keep_columns([&](const std::string&) { return used[i++]; });
}

void SheetTable::append_row(const std::map<std::string, Cell>& record) {
    cache_.columns.clear();
    std::vector<Cell> r(names_.size());
    for (std::size_t c = 0; c < names_.size(); ++c) {
        auto it = record.find(names_[c]);
        // Columns the record lacks are stored as missing, whatever their flag. Record keys that
        // name no column are ignored, and every column sharing a duplicated name takes the same
        // value.
        if (it != record.end()) r[c] = it->second;
    }
    rows_.push_back(pack_cells(r, unstored_empty_));
}

std::set<std::string> SheetTable::id_set(const std::string& column) const {
    std::set<std::string> ids;
    auto c = column_index(column);
    if (!c) return ids;
    // Empty text is collected like any other text; an absent column gives an empty set.
    for (std::size_t r = 0; r < rows_.size(); ++r)
        if (auto v = view(r, *c)) ids.emplace(*v);
    return ids;
}

}  // namespace mirukare::core

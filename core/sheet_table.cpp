#include "core/sheet_table.hpp"

#include <stdexcept>

namespace mirukare::core {

SheetTable::SheetTable(std::vector<std::string> names, std::vector<std::vector<Cell>> rows,
                       std::vector<bool> date_header)
    : names_(std::move(names)), date_header_(std::move(date_header)), rows_(std::move(rows)) {
    date_header_.resize(names_.size(), false);
    for (auto& r : rows_) r.resize(names_.size(), std::string{});
}

std::optional<std::size_t> SheetTable::column_index(const std::string& name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return i;
    return std::nullopt;
}

void SheetTable::set_columns(std::vector<std::string> names) {
    if (names.size() != names_.size())
        throw std::invalid_argument("column name list of the wrong length");
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] != names_[i]) date_header_[i] = false;
    names_ = std::move(names);
}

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

RowView SheetTable::row_record(std::size_t i) const {
    RowView rec;
    const auto& r = rows_.at(i);
    for (std::size_t c = 0; c < names_.size(); ++c) rec.emplace(names_[c], r[c]);
    return rec;
}

std::vector<std::vector<Cell>> SheetTable::first_rows(std::size_t n) const {
    return {rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(std::min(n, rows_.size()))};
}

Cell SheetTable::cell(std::size_t row, const std::string& name) const {
    auto c = column_index(name);
    if (!c) return std::nullopt;
    return rows_.at(row).at(*c);
}

void SheetTable::set_cell(std::size_t row, const std::string& name, Cell value) {
    auto c = column_index(name);
    if (!c) {
        add_column(name, true);
        c = names_.size() - 1;
    }
    rows_.at(row).at(*c) = std::move(value);
}

void SheetTable::add_column(const std::string& name, bool missing_cells) {
    names_.push_back(name);
    date_header_.push_back(false);
    for (auto& r : rows_) {
        // One more cell exactly: a doubled row would double the table of a large sheet.
        if (r.size() == r.capacity()) r.reserve(r.size() + 1);
        r.push_back(missing_cells ? Cell{} : Cell{std::string{}});
    }
}

void SheetTable::keep_columns(const std::function<bool(const std::string&)>& keep) {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (keep(names_[i])) kept.push_back(i);
    std::vector<std::string> names;
    std::vector<bool> marks;
    for (auto i : kept) {
        names.push_back(names_[i]);
        marks.push_back(date_header_[i]);
    }
    for (auto& r : rows_) {
        std::vector<Cell> nr;
        nr.reserve(kept.size());
        for (auto i : kept) nr.push_back(std::move(r[i]));
        r = std::move(nr);
    }
    names_ = std::move(names);
    date_header_ = std::move(marks);
}

void SheetTable::keep_rows(const std::function<bool(std::size_t, const SheetTable&)>& keep) {
    std::vector<std::vector<Cell>> kept;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (keep(i, *this)) kept.push_back(rows_[i]);
    rows_ = std::move(kept);
}

void SheetTable::empty_to_missing(const std::optional<std::string>& column) {
    std::optional<std::size_t> only;
    if (column) {
        only = column_index(*column);
        if (!only) return;
    }
    for (auto& r : rows_)
        for (std::size_t c = 0; c < r.size(); ++c)
            if ((!only || *only == c) && r[c] && r[c]->empty()) r[c].reset();
}

void SheetTable::missing_to_empty(const std::optional<std::string>& column) {
    std::optional<std::size_t> only;
    if (column) {
        only = column_index(*column);
        if (!only) return;
    }
    for (auto& r : rows_)
        for (std::size_t c = 0; c < r.size(); ++c)
            if ((!only || *only == c) && !r[c]) r[c] = std::string{};
}

void SheetTable::drop_empty_columns() {
    std::vector<bool> used(names_.size(), false);
    for (const auto& r : rows_)
        for (std::size_t c = 0; c < r.size(); ++c)
            if (r[c]) used[c] = true;
    std::size_t i = 0;
    std::vector<bool> keep = used;
    keep_columns([&](const std::string&) { return keep[i++]; });
}

void SheetTable::append_row(const std::map<std::string, Cell>& record) {
    std::vector<Cell> r(names_.size());
    for (std::size_t c = 0; c < names_.size(); ++c) {
        auto it = record.find(names_[c]);
        if (it != record.end()) r[c] = it->second;
    }
    rows_.push_back(std::move(r));
}

std::set<std::string> SheetTable::id_set(const std::string& column) const {
    std::set<std::string> ids;
    auto c = column_index(column);
    if (!c) return ids;
    for (const auto& r : rows_)
        if (r[*c]) ids.insert(*r[*c]);
    return ids;
}

}  // namespace mirukare::core

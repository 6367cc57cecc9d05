#include "workbook/sheet_reader.hpp"

#include <algorithm>
#include <charconv>
#include <future>
#include <cstdlib>
#include <new>
#include <set>

#include "workbook/cell_text.hpp"
#include "workbook/errors.hpp"
#include "workbook/package.hpp"
#include "workbook/shared_strings.hpp"
#include "workbook/styles.hpp"
#include "workbook/workbook_part.hpp"
#include "workbook/xml_scanner.hpp"

namespace mirukare::workbook {

namespace {

using core::Cell;

struct StoredRow {
    std::uint32_t row;
    std::vector<Cell> cells;
};

// Streams the sheet's values; keeps only rows from `keep_from` on, but measures the
// extent over all rows.
class SheetStream {
public:
    SheetStream(const StyleTable& styles, bool date1904, std::uint32_t keep_from, std::uint32_t header_row,
                const std::string& part)
        : styles_(styles), date1904_(date1904), keep_from_(keep_from), header_row_(header_row), part_(part) {}

    void run(XmlScanner& sc);
    // Fills in the shared-string cells once the strings are known: each string moves into
    // its cell when only one cell uses it.
    void resolve(std::vector<std::string>& sst);

    std::vector<StoredRow> rows;
    std::vector<bool> header_dates;
    std::uint32_t last_row = 0;
    std::uint32_t max_col = 0;

private:
    // A shared-string cell waiting for its text; `pos` is its row's place in `rows`, or
    // NOT_STORED for a row above the header.
    struct Pending {
        std::uint32_t row, col, idx, pos;
    };
    static constexpr std::uint32_t NOT_STORED = 0xFFFFFFFFu;
    std::vector<Pending> pending_;
    std::uint32_t widest_ = 0;  // the widest stored row so far, a capacity hint

    void end_cell();
    void end_row();
    std::uint32_t parse_uint(std::string_view s) const {
        std::uint32_t v = 0;
        auto res = std::from_chars(s.data(), s.data() + s.size(), v);
        if (res.ec != std::errc()) throw WorkbookError(Cause::Corrupt, part_);
        return v;
    }

    const StyleTable& styles_;
    bool date1904_;
    std::uint32_t keep_from_, header_row_;
    const std::string& part_;

    std::uint32_t row_ = 0, col_ = 0, style_ = 0;
    char type_ = 'n';  // n s b e d i(inline) f(formula string)
    bool in_row_ = false, in_cell_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
    int phonetic_ = 0;
    std::string v_, text_;
    std::vector<Cell> cells_;
};

void SheetStream::run(XmlScanner& sc) {
    bool in_data = false;
    for (;;) {
        auto kind = sc.next();
        if (kind == XmlScanner::Kind::Eof) break;
        if (kind == XmlScanner::Kind::Text) {
            if (in_v_) v_.append(sc.text());
            else if (in_t_ && phonetic_ == 0) {
                if (sc.cdata()) {
                    // Kept raw: mark it so the later decoding leaves it alone.
                    std::string decoded;
                    for (char ch : sc.text()) {
                        if (ch == '&') decoded += "&amp;";
                        else if (ch == '<') decoded += "&lt;";
                        else decoded += ch;
                    }
                    text_ += decoded;
                } else {
                    text_.append(sc.text());
                }
            }
            continue;
        }
        std::string_view n = sc.name();
        if (kind == XmlScanner::Kind::Start) {
            if (n.size() == 1 && n[0] == 'c' && in_data) {
                // A cell belongs in a row and holds no cell: anything else is no sheet.
                if (!in_row_ || in_cell_) throw WorkbookError(Cause::Corrupt, part_);
                std::uint32_t col = 0;
                style_ = 0;
                type_ = 'n';
                for_each_attribute(sc.attributes(), [&](std::string_view an, std::string_view av) {
                    if (an.size() == 1) {
                        if (an[0] == 'r') {
                            std::uint32_t c = 0, r = 0;
                            if (!parse_ref(av, c, r)) throw WorkbookError(Cause::Corrupt, part_);
                            col = c;
                        } else if (an[0] == 's') {
                            style_ = parse_uint(av);
                        } else if (an[0] == 't') {
                            if (av == "s") type_ = 's';
                            else if (av == "b") type_ = 'b';
                            else if (av == "e") type_ = 'e';
                            else if (av == "d") type_ = 'd';
                            else if (av == "inlineStr") type_ = 'i';
                            else if (av == "str") type_ = 'f';
                        }
                    }
                    return true;
                });
                col_ = col ? col : col_ + 1;
                if (col_ > MAX_COLS) throw WorkbookError(Cause::Corrupt, part_);
                if (!sc.self_closing()) {
                    in_cell_ = true;
                    v_.clear();
                    text_.clear();
                }
            } else if (n.size() == 1 && n[0] == 'v' && in_cell_) {
                in_v_ = !sc.self_closing();
            } else if (n.size() == 1 && n[0] == 't' && in_is_) {
                in_t_ = !sc.self_closing();
            } else if (n == "row" && in_data) {
                if (in_row_ || in_cell_) throw WorkbookError(Cause::Corrupt, part_);
                in_row_ = !sc.self_closing();
                std::uint32_t r = 0;
                std::string_view rv = find_attribute(sc.attributes(), "r");
                if (!rv.empty()) r = parse_uint(rv);
                row_ = r ? r : row_ + 1;
                if (row_ > MAX_ROWS) throw WorkbookError(Cause::Corrupt, part_);
                col_ = 0;
                cells_.clear();
                // Rows are as wide as the ones before, mostly: one allocation each.
                cells_.reserve(std::max<std::size_t>(widest_, 1));
                if (sc.self_closing()) end_row();
            } else if (n == "is" && in_cell_) {
                in_is_ = !sc.self_closing();
            } else if (n == "rPh") {
                if (!sc.self_closing()) ++phonetic_;
            } else if (n == "sheetData") {
                if (sc.self_closing()) break;
                in_data = true;
            }
        } else {  // End
            if (n.size() == 1 && n[0] == 'c') {
                if (in_cell_) end_cell();
            } else if (n.size() == 1 && n[0] == 'v') {
                in_v_ = false;
            } else if (n.size() == 1 && n[0] == 't') {
                in_t_ = false;
            } else if (n == "row") {
                if (in_row_) end_row();
                in_row_ = false;
            } else if (n == "is") {
                in_is_ = false;
            } else if (n == "rPh") {
                if (phonetic_ > 0) --phonetic_;
            } else if (n == "sheetData") {
                break;  // nothing after the cells matters for values
            }
        }
    }
}

void SheetStream::end_cell() {
    in_cell_ = false;
    in_v_ = in_is_ = in_t_ = false;
    phonetic_ = 0;
    std::string out;
    bool is_datetime = false;
    auto decoded = [&](const std::string& raw) {
        std::string s;
        if (raw.find('&') == std::string::npos) s = raw;
        else append_decoded(s, raw, part_);
        return s;
    };
    switch (type_) {
        case 's': {
            if (v_.empty()) return;
            std::uint32_t idx = parse_uint(v_);
            bool stored = row_ >= keep_from_;
            pending_.push_back(Pending{row_, col_, idx, stored ? static_cast<std::uint32_t>(rows.size()) : NOT_STORED});
            if (stored && cells_.size() < col_) cells_.resize(col_, Cell(std::string()));
            return;
        }
        case 'i':
            out = decoded(text_);
            decode_ooxml_escapes(out);
            break;
        case 'f':
            out = decoded(v_);
            decode_ooxml_escapes(out);
            break;
        case 'b':
            if (v_.empty()) return;
            out = (v_ == "1" || v_ == "true") ? "TRUE" : "FALSE";
            break;
        case 'e':
            out = decoded(v_);
            break;
        case 'd': {
            if (v_.empty()) return;
            auto t = iso_date_text(v_);
            out = t ? *t : v_;
            is_datetime = t && t->size() > 8;
            break;
        }
        default: {
            if (v_.empty()) return;
            double d = 0;
            const char* b = v_.data();
            auto res = std::from_chars(b, b + v_.size(), d);
            if (res.ec != std::errc()) {
                char* end = nullptr;
                d = std::strtod(v_.c_str(), &end);
                if (end == v_.c_str()) throw WorkbookError(Cause::Corrupt, part_);
            }
            if (style_ && styles_.is_date(style_)) {
                if (auto t = serial_text(d, date1904_)) {
                    out = std::move(*t);
                    is_datetime = out.size() > 8;
                    break;
                }
            }
            out = number_text(d);
        }
    }
    if (out.empty()) return;
    if (col_ > max_col) max_col = col_;
    if (row_ > last_row) last_row = row_;
    if (row_ == header_row_ && is_datetime) {
        if (header_dates.size() < col_) header_dates.resize(col_, false);
        header_dates[col_ - 1] = true;
    }
    if (row_ < keep_from_) return;
    if (cells_.size() < col_) cells_.resize(col_, Cell(std::string()));
    cells_[col_ - 1] = std::move(out);
}

void SheetStream::resolve(std::vector<std::string>& sst) {
    std::vector<std::uint32_t> uses(sst.size(), 0);
    for (const auto& p : pending_) {
        if (p.idx >= sst.size()) throw WorkbookError(Cause::Corrupt, part_);
        if (uses[p.idx] < 2) ++uses[p.idx];
    }
    for (const auto& p : pending_) {
        std::string& text = sst[p.idx];
        if (text.empty()) continue;
        if (p.col > max_col) max_col = p.col;
        if (p.row > last_row) last_row = p.row;
        if (p.pos == NOT_STORED) continue;
        Cell& cell = rows[p.pos].cells[p.col - 1];
        if (uses[p.idx] == 1) cell = std::move(text);
        else cell = text;
    }
    std::vector<Pending>().swap(pending_);
}

void SheetStream::end_row() {
    if (!cells_.empty()) {
        widest_ = std::max<std::uint32_t>(widest_, static_cast<std::uint32_t>(cells_.size()));
        rows.push_back(StoredRow{row_, std::move(cells_)});
        cells_ = std::vector<Cell>();
    }
}

std::vector<std::string> distinct_names(std::vector<std::string> names) {
    std::set<std::string> all(names.begin(), names.end());
    std::set<std::string> used;
    for (auto& name : names) {
        if (used.insert(name).second) continue;
        for (int k = 1;; ++k) {
            std::string candidate = name + "." + std::to_string(k);
            if (!all.count(candidate) && !used.count(candidate)) {
                name = candidate;
                break;
            }
        }
        used.insert(name);
        all.insert(name);
    }
    return names;
}

core::SheetTable read_table(const std::filesystem::path& path, std::optional<std::size_t> header_index,
                            std::string* sheet_name) {
    Package pkg = Package::open(path);
    WorkbookInfo info = read_workbook_info(pkg);
    const SheetRef* ws = info.first_worksheet();
    if (!ws) throw WorkbookError(Cause::NoWorksheet);
    if (ws->part.empty() || !pkg.has(ws->part)) throw WorkbookError(Cause::MissingPart, ws->part);
    if (sheet_name) *sheet_name = ws->name;

    StyleTable styles(pkg, info.styles_part);
    // The shared strings are parsed on their own thread, through their own handle on
    // the file, while the sheet streams; cells wait for them by index.
    std::future<std::vector<std::string>> strings;
    if (!info.shared_strings_part.empty()) {
        strings = std::async(std::launch::async, [&path, part = info.shared_strings_part] {
            Package own = Package::open(path);
            return read_shared_strings(own, part);
        });
    }

    std::uint32_t header_row = 0;
    if (header_index) {
        if (*header_index >= MAX_ROWS) throw WorkbookError(Cause::HeaderBelowData);
        header_row = static_cast<std::uint32_t>(*header_index) + 1;
    }
    std::uint32_t keep_from = header_row ? header_row : 1;
    SheetStream stream(styles, info.date1904, keep_from, header_row, ws->part);
    {
        const std::size_t index = *pkg.zip().find(ws->part);
        PrefetchingReader reader(pkg.zip(), index);
        XmlScanner sc([&](char* dst, std::size_t cap) { return reader.read(dst, cap); }, ws->part,
                      static_cast<std::size_t>(std::min<std::uint64_t>(pkg.zip().entries()[index].size, 1u << 20)));
        try {
            stream.run(sc);
        } catch (...) {
            if (strings.valid()) strings.wait();
            throw;
        }
    }
    {
        std::vector<std::string> sst;
        if (strings.valid()) sst = strings.get();
        stream.resolve(sst);
    }

    if (stream.last_row == 0) return core::SheetTable();
    if (header_row > stream.last_row)
        throw WorkbookError(Cause::HeaderBelowData, "見出し行 " + std::to_string(header_row) + " 行目、データの最後は " +
                                                        std::to_string(stream.last_row) + " 行目");
    std::sort(stream.rows.begin(), stream.rows.end(),
              [](const StoredRow& a, const StoredRow& b) { return a.row < b.row; });
    // Two rows under one number: which one is meant cannot be told.
    if (std::adjacent_find(stream.rows.begin(), stream.rows.end(), [](const StoredRow& a, const StoredRow& b) {
            return a.row == b.row;
        }) != stream.rows.end())
        throw WorkbookError(Cause::Corrupt, ws->part);

    const std::size_t ncols = stream.max_col;
    std::vector<std::string> names(ncols);
    std::vector<bool> marks(ncols, false);
    std::size_t next = 0;
    std::uint32_t first_data_row = 1;
    if (header_row) {
        const std::vector<Cell>* header = nullptr;
        if (!stream.rows.empty() && stream.rows.front().row == header_row) {
            header = &stream.rows.front().cells;
            next = 1;
        }
        for (std::size_t k = 0; k < ncols; ++k) {
            const Cell* c = header && k < header->size() ? &(*header)[k] : nullptr;
            if (c && c->has_value() && !c->value().empty()) names[k] = **c;
            else names[k] = "Unnamed: " + std::to_string(k);
            marks[k] = k < stream.header_dates.size() && stream.header_dates[k];
        }
        names = distinct_names(std::move(names));
        first_data_row = header_row + 1;
    } else {
        for (std::size_t k = 0; k < ncols; ++k) names[k] = std::to_string(k);
    }

    std::vector<std::vector<Cell>> rows;
    if (stream.last_row >= first_data_row) rows.reserve(stream.last_row - first_data_row + 1);
    for (std::uint32_t r = first_data_row; r <= stream.last_row && r >= first_data_row; ++r) {
        if (next < stream.rows.size() && stream.rows[next].row == r) {
            rows.push_back(std::move(stream.rows[next].cells));
            ++next;
        } else {
            rows.emplace_back();
        }
    }
    std::vector<StoredRow>().swap(stream.rows);
    return core::SheetTable(std::move(names), std::move(rows), std::move(marks));
}

}  // namespace

core::SheetTable read_sheet_table(const std::filesystem::path& path, std::optional<std::size_t> header_index,
                                  std::string* sheet_name) {
    try {
        return read_table(path, header_index, sheet_name);
    } catch (const WorkbookError& e) {
        throw ReadError(e.what());
    } catch (const std::bad_alloc&) {
        throw ReadError(cause_text(Cause::PartTooLarge));
    }
}

}  // namespace mirukare::workbook

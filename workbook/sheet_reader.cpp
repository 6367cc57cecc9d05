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

// A stored row while the sheet streams, before the shared strings are known: per cell a
// base-128 varint tag, 0 for a shared string (its index follows as a varint), else the
// length of the text plus one and the text. Cells run from the first column; the
// gaps are empty texts.
struct StoredRow {
    std::uint32_t row;
    std::string bytes;
};

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

std::uint64_t get_varint(const char*& p) {
    std::uint64_t v = 0;
    int shift = 0;
    for (;;) {
        const auto byte = static_cast<unsigned char>(*p++);
        v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return v;
        shift += 7;
    }
}

// Calls f(text) for each cell of a stored row, the shared strings looked up by `text_of`.
template <class SharedText, class F>
void each_stored_cell(const std::string& bytes, SharedText&& text_of, F&& f) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        const std::uint64_t tag = get_varint(p);
        if (tag == 0) {
            f(text_of(static_cast<std::uint32_t>(get_varint(p))));
        } else {
            f(std::string_view(p, static_cast<std::size_t>(tag - 1)));
            p += tag - 1;
        }
    }
}

// Streams the sheet's values; keeps only rows from `keep_from` on, but measures the
// extent over all rows.
class SheetStream {
public:
    // shared_limit: no shared-string index can be this high (the part is too small).
    SheetStream(const StyleTable& styles, bool date1904, std::uint32_t keep_from, std::uint32_t header_row,
                const std::string& part, std::uint64_t shared_limit)
        : styles_(styles),
          date1904_(date1904),
          keep_from_(keep_from),
          header_row_(header_row),
          part_(part),
          shared_limit_(shared_limit) {}

    void run(XmlScanner& sc);
    // Takes the extent of the shared-string cells once the strings are known.
    void resolve(const std::vector<std::string>& sst);
    // How many stored cells use each shared string, to let each go after its last use.
    std::vector<std::uint32_t> shared_uses() const;

    std::vector<StoredRow> rows;
    std::vector<bool> header_dates;
    // Cells holding a formula without a stored result (sheet row, column).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> uncalculated;
    std::uint32_t last_row = 0;
    std::uint32_t max_col = 0;

private:
    // Where one shared string is used: its furthest row and column, and by how many
    // stored cells.
    struct SharedUse {
        std::uint32_t row = 0, col = 0, stored = 0;
    };
    std::vector<SharedUse> shared_;
    // The cells of the current row, in the order they came.
    static constexpr std::uint32_t NO_SHARED = 0xFFFFFFFFu;
    struct Staged {
        std::uint32_t col, shared, offset, length;
    };
    std::vector<Staged> staged_;
    std::string staged_text_;
    std::string packed_;  // the row being encoded; its room is reused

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
    std::uint64_t shared_limit_;

    std::uint32_t row_ = 0, col_ = 0, style_ = 0;
    char type_ = 'n';  // n s b e d i(inline) f(formula string)
    bool in_row_ = false, in_cell_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
    bool formula_ = false, value_ = false;  // the cell has an <f>, a <v>
    int phonetic_ = 0;
    std::string v_, text_;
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
                    formula_ = value_ = false;
                    v_.clear();
                    text_.clear();
                }
            } else if (n.size() == 1 && n[0] == 'v' && in_cell_) {
                in_v_ = !sc.self_closing();
                value_ = true;
            } else if (n.size() == 1 && n[0] == 'f' && in_cell_) {
                formula_ = true;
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
                staged_.clear();
                staged_text_.clear();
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
    // An empty <v> holds no result either, unless the formula's result is an empty text.
    if (formula_ && (!value_ || (v_.empty() && type_ != 'f')) && row_ >= keep_from_)
        uncalculated.emplace_back(row_, col_);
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
            if (idx >= shared_limit_) throw WorkbookError(Cause::Corrupt, part_);
            if (idx >= shared_.size()) shared_.resize(std::size_t{idx} + 1);
            SharedUse& use = shared_[idx];
            use.row = std::max(use.row, row_);
            use.col = std::max(use.col, col_);
            if (row_ >= keep_from_) {
                ++use.stored;
                staged_.push_back(Staged{col_, idx, 0, 0});
            }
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
    staged_.push_back(Staged{col_, NO_SHARED, static_cast<std::uint32_t>(staged_text_.size()),
                             static_cast<std::uint32_t>(out.size())});
    staged_text_ += out;
}

void SheetStream::resolve(const std::vector<std::string>& sst) {
    for (std::size_t idx = 0; idx < shared_.size(); ++idx) {
        const SharedUse& use = shared_[idx];
        if (use.row == 0) continue;  // not used
        if (idx >= sst.size()) throw WorkbookError(Cause::Corrupt, part_);
        if (sst[idx].empty()) continue;
        if (use.col > max_col) max_col = use.col;
        if (use.row > last_row) last_row = use.row;
    }
}

std::vector<std::uint32_t> SheetStream::shared_uses() const {
    std::vector<std::uint32_t> uses(shared_.size());
    for (std::size_t i = 0; i < shared_.size(); ++i) uses[i] = shared_[i].stored;
    return uses;
}

void SheetStream::end_row() {
    if (staged_.empty()) return;
    // Cells come in column order, but a sheet may say otherwise: the last of a column wins.
    const auto by_col = [](const Staged& a, const Staged& b) { return a.col < b.col; };
    if (!std::is_sorted(staged_.begin(), staged_.end(), by_col) ||
        std::adjacent_find(staged_.begin(), staged_.end(),
                           [](const Staged& a, const Staged& b) { return a.col == b.col; }) != staged_.end()) {
        std::stable_sort(staged_.begin(), staged_.end(), by_col);
        std::vector<Staged> last;
        for (const auto& c : staged_) {
            if (!last.empty() && last.back().col == c.col) last.back() = c;
            else last.push_back(c);
        }
        staged_ = std::move(last);
    }
    packed_.clear();
    std::uint32_t next_col = 1;
    for (const auto& c : staged_) {
        for (; next_col < c.col; ++next_col) put_varint(packed_, 1);  // an empty text
        if (c.shared == NO_SHARED) {
            put_varint(packed_, std::uint64_t{c.length} + 1);
            packed_.append(staged_text_, c.offset, c.length);
        } else {
            put_varint(packed_, 0);
            put_varint(packed_, c.shared);
        }
        next_col = c.col + 1;
    }
    rows.push_back(StoredRow{row_, packed_});  // a copy of the exact size
    staged_.clear();
    staged_text_.clear();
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
                            std::string* sheet_name, CellPositions* uncalculated) {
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
    // An index past what the part could hold cannot be right: it stops the read at once
    // and bounds what the stream keeps per string.
    std::uint64_t shared_limit = 0;
    if (auto sst_index = info.shared_strings_part.empty() ? std::nullopt : pkg.zip().find(info.shared_strings_part))
        shared_limit = pkg.zip().entries()[*sst_index].size / 5 + 1;  // "<si/>" is the shortest string
    SheetStream stream(styles, info.date1904, keep_from, header_row, ws->part, shared_limit);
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
    std::vector<std::string> sst;
    if (strings.valid()) sst = strings.get();
    stream.resolve(sst);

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
    const auto shared_text = [&sst](std::uint32_t idx) { return std::string_view(sst[idx]); };
    std::vector<std::string> names(ncols);
    std::vector<bool> marks(ncols, false);
    std::size_t next = 0;
    std::uint32_t first_data_row = 1;
    if (header_row) {
        std::vector<std::string_view> header;
        if (!stream.rows.empty() && stream.rows.front().row == header_row) {
            each_stored_cell(stream.rows.front().bytes, shared_text, [&](std::string_view text) { header.push_back(text); });
            next = 1;
        }
        for (std::size_t k = 0; k < ncols; ++k) {
            if (k < header.size() && !header[k].empty()) names[k] = std::string(header[k]);
            else names[k] = "Unnamed: " + std::to_string(k);
            marks[k] = k < stream.header_dates.size() && stream.header_dates[k];
        }
        names = distinct_names(std::move(names));
        first_data_row = header_row + 1;
    } else {
        for (std::size_t k = 0; k < ncols; ++k) names[k] = std::to_string(k);
    }

    // Each stored row becomes a table row and is let go at once, and so is each shared
    // string after its last use: the two forms are never held whole at the same time.
    std::vector<std::uint32_t> uses = stream.shared_uses();
    const auto release = [&](std::string& bytes) {
        each_stored_cell(bytes, [&](std::uint32_t idx) {
            if (--uses[idx] == 0) std::string().swap(sst[idx]);
            return std::string_view();
        }, [](std::string_view) {});
        std::string().swap(bytes);
    };
    if (next == 1) release(stream.rows.front().bytes);
    std::vector<core::PackedRow> rows;
    if (stream.last_row >= first_data_row) rows.reserve(stream.last_row - first_data_row + 1);
    core::RowPacker packer;
    for (std::uint32_t r = first_data_row; r <= stream.last_row && r >= first_data_row; ++r) {
        if (next < stream.rows.size() && stream.rows[next].row == r) {
            std::size_t k = 0;
            each_stored_cell(stream.rows[next].bytes, shared_text, [&](std::string_view text) {
                if (k++ < ncols) packer.add(text);
            });
            release(stream.rows[next].bytes);
            ++next;
        }
        rows.push_back(packer.take());
    }
    std::vector<StoredRow>().swap(stream.rows);
    if (uncalculated)
        for (const auto& [r, c] : stream.uncalculated)
            if (r >= first_data_row && r <= stream.last_row && c <= ncols)
                uncalculated->emplace_back(r - first_data_row, c - 1);
    return core::SheetTable::from_packed(std::move(names), std::move(rows), std::move(marks));
}

}  // namespace

core::SheetTable read_sheet_table(const std::filesystem::path& path, std::optional<std::size_t> header_index,
                                  std::string* sheet_name, CellPositions* uncalculated) {
    try {
        return read_table(path, header_index, sheet_name, uncalculated);
    } catch (const WorkbookError& e) {
        throw ReadError(e.what());
    } catch (const std::bad_alloc&) {
        throw ReadError(cause_text(Cause::PartTooLarge));
    }
}

}  // namespace mirukare::workbook

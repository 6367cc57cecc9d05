/*
 * Loads one worksheet part into a pugixml DOM and edits its cells in place, so that markup the
 * code never reads is written back as it came. Loading checks the rows and cells, fills in missing
 * `r` references, puts each row's cells in column order and builds `rows_` (row number to
 * element), the used bounds and the shared-formula groups. Readers find a cell through `rows_` and
 * then scan that row's cells in column order. Writers go through `cell_for_write` and
 * `drop_value`, and then `touch`, which sets `changed_` and widens the bounds. `store` rewrites
 * the `dimension` from those bounds and puts the XML back into the package.
 */
#include "workbook/worksheet.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "workbook/cell_text.hpp"
#include "workbook/errors.hpp"
#include "workbook/formula.hpp"
#include "workbook/xml_part.hpp"

namespace mirukare::workbook {

namespace {

// The declaration, doctype, comments and processing instructions are kept, so serializing returns
// them, and so `load` can see a doctype and reject it; whitespace-only text that is an element's
// only content is kept too, so a cell text of spaces survives.
constexpr unsigned PARSE_FLAGS = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                                 pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata_single |
                                 pugi::parse_embed_pcdata;

// Compares local names only, so `x:c` and `c` match alike whatever prefix the sheet uses.
bool same_local(const char* name, const char* local) { return local_name(name) == local; }

// Returns the first element child with that local name, or a null node; callers rely on a null
// node giving an empty `child_value()` and a false test.
pugi::xml_node child(pugi::xml_node n, const char* local) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && same_local(c.name(), local)) return c;
    return {};
}

// Gives 0 when the reference is missing or does not parse, which is below every real column.
std::uint32_t cell_col(pugi::xml_node c) {
    std::uint32_t col = 0, row = 0;
    if (!parse_ref(c.attribute("r").value(), col, row)) return 0;
    return col;
}

// Joins the direct `<t>` and the `<t>` of each `<r>` run in order, so
// `<r><t>ab</t></r><r><t>c</t></r>` gives "abc"; other children such as phonetic runs are skipped.
void append_run_text(pugi::xml_node holder, std::string& out) {
    for (pugi::xml_node k = holder.first_child(); k; k = k.next_sibling()) {
        if (k.type() != pugi::node_element) continue;
        auto name = local_name(k.name());
        if (name == "t") out += k.child_value();
        else if (name == "r")
            if (pugi::xml_node t = child(k, "t")) out += t.child_value();
    }
}

// True when XML whitespace handling could change the text: a space, tab or line break at either
// end, any tab or newline, or a double space ("a  b" yes, "a b" no).
bool needs_preserve(const std::string& s) {
    if (s.empty()) return false;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    return ws(s.front()) || ws(s.back()) || s.find('\n') != std::string::npos || s.find('\t') != std::string::npos ||
           s.find("  ") != std::string::npos;
}

// Cells stored out of column order (legal, and written by some programs) are put in
// order, so that every lookup sees each of them; of two cells of one column the last
// stays, as the reader takes it. Nothing is marked changed: a row no edit touches keeps
// its bytes.
void order_cells(pugi::xml_node row, std::vector<std::pair<std::uint32_t, pugi::xml_node>>& cells) {
    // Orders by column alone; the stable sort below keeps document order among equal columns, so
    // "last" means the later element.
    const auto by_col = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Sorted means strictly ascending: in order and with no two neighbours on the same column.
    const bool sorted = std::is_sorted(cells.begin(), cells.end(), by_col) &&
                        std::adjacent_find(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
                            return a.first == b.first;
                        }) == cells.end();
    // In the common case the DOM is not touched at all.
    if (sorted) return;
    std::stable_sort(cells.begin(), cells.end(), by_col);
    std::vector<std::pair<std::uint32_t, pugi::xml_node>> kept;
    for (const auto& c : cells) {
        if (!kept.empty() && kept.back().first == c.first) {
            // A duplicate column: the earlier element leaves the DOM and the later one takes its
            // slot.
            row.remove_child(kept.back().second);
            kept.back() = c;
        } else {
            kept.push_back(c);
        }
    }
    // Moving each kept cell, in turn, to the end (or in front of `extLst`) leaves them in column
    // order; other children keep their places ahead of them.
    pugi::xml_node ext = child(row, "extLst");
    for (const auto& [col, c] : kept) {
        if (ext) row.insert_move_before(c, ext);
        else row.append_move(c);
    }
    // The caller then works from the cleaned list, without the removed duplicates.
    cells = std::move(kept);
}

}  // namespace

// Reads the part from the package's zip into a malloc'd buffer that `load` hands to the document.
Worksheet::Worksheet(Package& pkg, std::string part, const std::vector<std::string>& shared_strings,
                     StyleEditor& styles, bool date1904)
    : pkg_(&pkg), part_(std::move(part)), sst_(shared_strings), styles_(styles), date1904_(date1904) {
    auto idx = pkg_->zip().find(part_);
    if (!idx) throw WorkbookError(Cause::MissingPart, part_);
    // The part is parsed in place from a buffer the document then owns.
    std::uint64_t size = pkg_->zip().entries()[*idx].size;
    // Kept for `serialize_part` when the part is stored.
    original_size_ = static_cast<std::size_t>(size);
    EntryReader reader(pkg_->zip(), *idx, MAX_DOM_PART_SIZE);
    // The buffer has room for one byte past the recorded size; the loop reads until the reader
    // returns nothing, so `got` is the count actually read.
    char* buf = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
    if (!buf) throw WorkbookError(Cause::PartTooLarge, part_);
    std::size_t got = 0;
    try {
        for (;;) {
            std::size_t n = reader.read(buf + got, static_cast<std::size_t>(size) + 1 - got);
            if (n == 0) break;
            got += n;
        }
    } catch (...) {
        std::free(buf);
        throw;
    }
    load(buf, got, nullptr);
}

// With no package `pkg_` stays null, so this sheet can be read and edited but `store` throws.
Worksheet::Worksheet(std::string xml, std::string part, const std::vector<std::string>& shared_strings,
                     StyleEditor& styles, bool date1904, const SharedFormulas* known)
    : pkg_(nullptr), part_(std::move(part)), sst_(shared_strings), styles_(styles), date1904_(date1904) {
    original_size_ = xml.size();
    char* buf = static_cast<char*>(std::malloc(xml.size() + 1));
    if (!buf) throw WorkbookError(Cause::PartTooLarge, part_);
    std::memcpy(buf, xml.data(), xml.size());
    load(buf, xml.size(), known);
}

// `buf` comes in owned by the caller's malloc; every exit before the document takes it must free
// it.
void Worksheet::load(char* buf, std::size_t got, const SharedFormulas* known) {
    try {
        // The part must fit the DOM budget before it is parsed.
        std::uint64_t budget = DOM_BUDGET;
        admit_dom_part(std::string_view(buf, got), part_, budget);
    } catch (...) {
        std::free(buf);
        throw;
    }
    // After this call `doc_` owns `buf` and frees it, which is why no `free` follows on the later
    // paths.
    pugi::xml_parse_result result = doc_.load_buffer_inplace_own(buf, got, PARSE_FLAGS, pugi::encoding_auto);
    if (!result) throw WorkbookError(Cause::Corrupt, part_ + ": " + result.description());
    // Any doctype anywhere at the top level rejects the part.
    for (pugi::xml_node n = doc_.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype) throw WorkbookError(Cause::Doctype, part_);
    pugi::xml_node root = doc_.document_element();
    if (!root || !same_local(root.name(), "worksheet")) throw WorkbookError(Cause::Corrupt, part_);
    std::string_view rn(root.name());
    // The prefix is kept with its colon (for example "x:"), so new `row`, `c`, `v`, `f` and `is`
    // elements land in the sheet's namespace; it stays empty when the root is unprefixed.
    if (auto colon = rn.find(':'); colon != std::string_view::npos) prefix_ = std::string(rn.substr(0, colon + 1));
    sheet_data_ = child(root, "sheetData");
    if (!sheet_data_) throw WorkbookError(Cause::Corrupt, part_);
    // Seeded groups get their anchor and text but `own` stays false, so `shared_formulas` does not
    // hand them back; their members are gathered below.
    if (known)
        for (const auto& [si, f] : *known) {
            SharedGroup& g = shared_[si];
            g.row = f.row;
            g.col = f.col;
            g.text = f.text;
        }

    std::uint32_t prev_row = 0;
    for (pugi::xml_node r = sheet_data_.first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || !same_local(r.name(), "row")) continue;
        std::uint32_t rnum = r.attribute("r").as_uint(0);
        // A row after row 3 with no number becomes row 4.
        if (rnum == 0) {
            // Rows may omit their number; we make it explicit so inserts cannot shift it.
            rnum = prev_row + 1;
            r.append_attribute("r") = rnum;
        }
        // Numbers must strictly rise, so a duplicate or a row going backwards counts as corrupt.
        if (rnum <= prev_row || rnum > MAX_ROWS) throw WorkbookError(Cause::Corrupt, part_);
        prev_row = rnum;
        rows_.emplace(rnum, r);
        std::uint32_t prev_col = 0;
        std::vector<std::pair<std::uint32_t, pugi::xml_node>> cells;
        for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || !same_local(c.name(), "c")) continue;
            std::uint32_t col = 0, crow = 0;
            pugi::xml_attribute ra = c.attribute("r");
            // A cell with no reference takes the next column after the previous cell of the row
            // (after C5 comes D5); it is prepended so `r` is its first attribute.
            if (!ra) {
                col = prev_col + 1;
                crow = rnum;
                ra = c.prepend_attribute("r");
                ra.set_value(make_ref(crow, col).c_str());
            } else if (!parse_ref(ra.value(), col, crow) || crow != rnum) {
                throw WorkbookError(Cause::Corrupt, part_);
            }
            prev_col = col;
            cells.emplace_back(col, c);
        }
        // Bounds and groups are computed from the ordered cells, with duplicates already gone.
        order_cells(r, cells);
        for (const auto& [col, c] : cells) {
            if (!min_row_ || rnum < min_row_) min_row_ = rnum;
            if (!min_col_ || col < min_col_) min_col_ = col;
            if (rnum > max_row_) max_row_ = rnum;
            if (col > max_col_) max_col_ = col;
            // Every `<f t="shared">` joins its group's members; the group's text and anchor come
            // from the cell carrying `ref`, or, while the group has no text yet, from the first
            // member that has text.
            if (pugi::xml_node f = child(c, "f"); f && std::strcmp(f.attribute("t").value(), "shared") == 0) {
                std::string si = f.attribute("si").value();
                SharedGroup& g = shared_[si];
                g.members.push_back(f);
                if (f.attribute("ref") || (g.text.empty() && f.child_value()[0])) {
                    g.row = rnum;
                    g.col = col;
                    g.text = f.child_value();
                    g.own = true;
                    g.master = f.attribute("ref") ? true : g.master;
                }
            }
        }
    }
}

// Relies on each row's cells being in column order (as `load` and `cell_for_write` leave them), so
// the scan stops at the first larger column.
pugi::xml_node Worksheet::find_cell(std::uint32_t row, std::uint32_t col) const {
    auto it = rows_.find(row);
    if (it == rows_.end()) return {};
    for (pugi::xml_node c = it->second.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || !same_local(c.name(), "c")) continue;
        std::uint32_t cc = cell_col(c);
        if (cc == col) return c;
        if (cc > col) break;
    }
    return {};
}

// `lower_bound` gives the first row at or after `row`; a new row goes in front of it so
// `sheetData` stays in row order (rows 2 and 5, new row 3 goes before 5), else at the end.
pugi::xml_node Worksheet::row_node(std::uint32_t row, bool create) {
    auto it = rows_.lower_bound(row);
    if (it != rows_.end() && it->first == row) return it->second;
    if (!create) return {};
    std::string name = prefix_ + "row";
    pugi::xml_node r = it == rows_.end() ? sheet_data_.append_child(name.c_str())
                                         : sheet_data_.insert_child_before(name.c_str(), it->second);
    r.append_attribute("r") = row;
    rows_.emplace(row, r);
    return r;
}

// Zero means "unset" for the minimums; the bounds only ever grow, so clearing cells does not
// shrink the dimension.
void Worksheet::touch(std::uint32_t row, std::uint32_t col) {
    changed_ = true;
    if (!min_row_ || row < min_row_) min_row_ = row;
    if (!min_col_ || col < min_col_) min_col_ = col;
    if (row > max_row_) max_row_ = row;
    if (col > max_col_) max_col_ = col;
}

// Returns the existing cell, or makes one at its column place; rows and columns run from 1 to
// MAX_ROWS and MAX_COLS.
pugi::xml_node Worksheet::cell_for_write(std::uint32_t row, std::uint32_t col) {
    if (row < 1 || row > MAX_ROWS || col < 1 || col > MAX_COLS)
        throw WorkbookError(Cause::Io, "cell " + std::to_string(row) + "," + std::to_string(col));
    pugi::xml_node r = row_node(row, true);
    pugi::xml_node before;
    std::uint32_t lo = col, hi = col;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || !same_local(c.name(), "c")) continue;
        std::uint32_t cc = cell_col(c);
        if (cc == col) {
            touch(row, col);
            return c;
        }
        // The first cell with a larger column is where a new cell goes; `lo` and `hi` span the
        // row's columns together with the new one.
        if (cc > col && !before) before = c;
        lo = std::min(lo, cc);
        hi = std::max(hi, cc);
    }
    std::string name = prefix_ + "c";
    pugi::xml_node c;
    if (before) {
        c = r.insert_child_before(name.c_str(), before);
    } else {
        // After the last cell, ahead of a row's extension list if it has one.
        pugi::xml_node ext = child(r, "extLst");
        c = ext ? r.insert_child_before(name.c_str(), ext) : r.append_child(name.c_str());
    }
    c.append_attribute("r") = make_ref(row, col).c_str();
    // Only an existing `spans` is updated: cells in B and D plus a new F give "2:6".
    if (pugi::xml_attribute spans = r.attribute("spans")) {
        std::string s = std::to_string(lo) + ":" + std::to_string(hi);
        spans.set_value(s.c_str());
    }
    touch(row, col);
    return c;
}

// Shared strings come from the workbook's table by index; a missing `<v>` or an index past its end
// is corrupt.
std::string Worksheet::text_of(pugi::xml_node c, const char* t) const {
    std::string s;
    if (std::strcmp(t, "s") == 0) {
        pugi::xml_node v = child(c, "v");
        unsigned long idx = std::strtoul(v.child_value(), nullptr, 10);
        if (!v || idx >= sst_.size()) throw WorkbookError(Cause::Corrupt, part_);
        return sst_[idx];
    }
    if (std::strcmp(t, "inlineStr") == 0) {
        if (pugi::xml_node is = child(c, "is")) append_run_text(is, s);
        decode_ooxml_escapes(s);
        return s;
    }
    // Other types give the raw `<v>` text, which is decoded only for "str".
    s = child(c, "v").child_value();
    if (std::strcmp(t, "str") == 0) decode_ooxml_escapes(s);
    return s;
}

CellValue Worksheet::value(std::uint32_t row, std::uint32_t col) const {
    CellValue out;
    pugi::xml_node c = find_cell(row, col);
    if (!c) return out;
    const char* t = c.attribute("t").value();
    if (std::strcmp(t, "s") == 0 || std::strcmp(t, "inlineStr") == 0 || std::strcmp(t, "str") == 0) {
        // A "str" cell without a stored result reads as empty.
        if (std::strcmp(t, "str") == 0 && !child(c, "v")) return out;
        out.text = text_of(c, t);
        out.type = CellValue::Type::Text;
        return out;
    }
    pugi::xml_node v = child(c, "v");
    if (!v) return out;
    std::string raw = v.child_value();
    if (std::strcmp(t, "b") == 0) {
        out.type = CellValue::Type::Bool;
        // Only "1" or "true" is TRUE; anything else is FALSE.
        out.number = raw == "1" || raw == "true";
        out.text = out.number ? "TRUE" : "FALSE";
    } else if (std::strcmp(t, "e") == 0) {
        out.type = CellValue::Type::Error;
        out.text = raw;
    } else if (std::strcmp(t, "d") == 0) {
        out.type = CellValue::Type::Date;
        out.text = iso_date_text(raw).value_or(raw);
    } else {
        if (raw.empty()) return out;
        double d = 0;
        const char* b = raw.data();
        // `from_chars` is tried first; if it fails, `strtod` gets a second try (it also takes
        // leading blanks or a "+"), and only text neither accepts is corrupt.
        auto res = std::from_chars(b, b + raw.size(), d);
        if (res.ec != std::errc()) {
            char* end = nullptr;
            d = std::strtod(b, &end);
            if (end == b) throw WorkbookError(Cause::Corrupt, part_);
        }
        out.type = CellValue::Type::Number;
        out.number = d;
        std::uint32_t s = c.attribute("s").as_uint(0);
        // A number under a date style becomes a date text when `serial_text` gives one; otherwise
        // it keeps its number text, with the type left as Number.
        if (styles_.is_date(s)) {
            if (auto text = serial_text(d, date1904_)) {
                out.is_date = true;
                out.text = *text;
                return out;
            }
        }
        out.text = number_text(d);
    }
    return out;
}

bool Worksheet::has_value(std::uint32_t row, std::uint32_t col) const {
    pugi::xml_node c = find_cell(row, col);
    if (!c) return false;
    // A formula counts even when it has no stored result.
    if (child(c, "f")) return true;
    return value(row, col).type != CellValue::Type::Empty;
}

std::optional<std::string> Worksheet::formula(std::uint32_t row, std::uint32_t col) const {
    pugi::xml_node c = find_cell(row, col);
    pugi::xml_node f = c ? child(c, "f") : pugi::xml_node();
    if (!f) return std::nullopt;
    // A shared child's text is the group's text moved by the cell's offset from the anchor: anchor
    // at row 2, column 3, cell at row 5, column 3 gives `shift_formula(text, 3, 0)`.
    if (std::strcmp(f.attribute("t").value(), "shared") == 0) {
        auto it = shared_.find(f.attribute("si").value());
        if (it == shared_.end() || it->second.text.empty()) return std::nullopt;
        const SharedGroup& g = it->second;
        return shift_formula(g.text, static_cast<std::int64_t>(row) - g.row, static_cast<std::int64_t>(col) - g.col);
    }
    std::string text = f.child_value();
    // Empty formula text counts as no formula, except for an array formula, which returns the
    // empty text.
    if (text.empty() && std::strcmp(f.attribute("t").value(), "array") != 0) return std::nullopt;
    return text;
}

bool Worksheet::is_array_formula(std::uint32_t row, std::uint32_t col) const {
    pugi::xml_node c = find_cell(row, col);
    pugi::xml_node f = c ? child(c, "f") : pugi::xml_node();
    return f && std::strcmp(f.attribute("t").value(), "array") == 0;
}

std::string Worksheet::value_text(std::uint32_t row, std::uint32_t col) const {
    if (auto f = formula(row, col)) return "=" + *f;
    return value(row, col).text;
}

std::uint32_t Worksheet::style(std::uint32_t row, std::uint32_t col) const {
    pugi::xml_node c = find_cell(row, col);
    return c ? c.attribute("s").as_uint(0) : 0;
}

// The group is taken out of `shared_` first; each member then gets its own shifted formula, and
// the attributes that tied it to the group are removed.
void Worksheet::expand_shared(const std::string& si) {
    auto it = shared_.find(si);
    if (it == shared_.end()) return;
    SharedGroup g = std::move(it->second);
    shared_.erase(it);
    for (pugi::xml_node f : g.members) {
        pugi::xml_node c = f.parent();
        std::uint32_t col = 0, row = 0;
        parse_ref(c.attribute("r").value(), col, row);
        std::string text = shift_formula(g.text, static_cast<std::int64_t>(row) - g.row,
                                         static_cast<std::int64_t>(col) - g.col);
        f.remove_attribute("t");
        f.remove_attribute("si");
        f.remove_attribute("ref");
        f.text().set(text.c_str());
    }
}

// Removes the cell's formula, stored value and type attributes; its `r`, `s` and any other
// attributes stay.
void Worksheet::drop_value(pugi::xml_node c) {
    if (pugi::xml_node f = child(c, "f")) {
        if (std::strcmp(f.attribute("t").value(), "shared") == 0) {
            std::string si = f.attribute("si").value();
            auto it = shared_.find(si);
            if (it != shared_.end()) {
                // Removing a master would leave its children without text, so the group is
                // recorded in `dropped_` (for other sheet objects holding its cells) and expanded
                // here first.
                if (f.attribute("ref")) {
                    // The master goes: its children get their own formulas first.
                    dropped_[si] = SharedFormula{it->second.row, it->second.col, it->second.text, true};
                    expand_shared(si);
                    f = child(c, "f");
                } else {
                    // A child leaves its group's member list so a later expansion does not rewrite
                    // a removed node.
                    auto& m = it->second.members;
                    m.erase(std::remove(m.begin(), m.end(), f), m.end());
                }
            }
        }
        c.remove_child(f);
        formulas_changed_ = true;
    }
    while (pugi::xml_node v = child(c, "v")) c.remove_child(v);
    while (pugi::xml_node is = child(c, "is")) c.remove_child(is);
    c.remove_attribute("t");
    c.remove_attribute("cm");
    c.remove_attribute("vm");
}

// Always an inline string, with the text escaped and marked to keep its whitespace when
// `needs_preserve` says so.
void Worksheet::set_text(std::uint32_t row, std::uint32_t col, const std::string& text) {
    pugi::xml_node c = cell_for_write(row, col);
    drop_value(c);
    c.append_attribute("t") = "inlineStr";
    std::string is_name = prefix_ + "is", t_name = prefix_ + "t";
    pugi::xml_node ext = child(c, "extLst");
    // The new child goes ahead of the cell's `extLst`, where the cell has one.
    pugi::xml_node is = ext ? c.insert_child_before(is_name.c_str(), ext) : c.append_child(is_name.c_str());
    pugi::xml_node t = is.append_child(t_name.c_str());
    std::string encoded = encode_ooxml_escapes(text);
    if (needs_preserve(encoded)) t.append_attribute("xml:space") = "preserve";
    t.text().set(encoded.c_str());
}

void Worksheet::set_number(std::uint32_t row, std::uint32_t col, double v) {
    pugi::xml_node c = cell_for_write(row, col);
    drop_value(c);
    std::string name = prefix_ + "v";
    pugi::xml_node ext = child(c, "extLst");
    pugi::xml_node vn = ext ? c.insert_child_before(name.c_str(), ext) : c.append_child(name.c_str());
    char buf[64];
    // `to_chars` writes the shortest text that reads back as the same double (0.1 gives "0.1");
    // there is no `t` attribute, which makes the cell numeric.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    vn.text().set(std::string(buf, res.ptr).c_str());
}

void Worksheet::set_formula(std::uint32_t row, std::uint32_t col, const std::string& formula, bool array) {
    pugi::xml_node c = cell_for_write(row, col);
    drop_value(c);
    std::string name = prefix_ + "f";
    // Prepended so `<f>` comes before any other child; no result is written, so the value stays
    // absent until calculated.
    pugi::xml_node f = c.prepend_child(name.c_str());
    if (array) {
        // An array formula is a single-cell array whose `ref` is the cell itself.
        f.append_attribute("t") = "array";
        f.append_attribute("ref") = make_ref(row, col).c_str();
    }
    f.text().set(formula.c_str());
    formulas_changed_ = true;
}

// Never creates a cell, and leaves the sheet unchanged when the cell holds no formula, value or
// inline text.
void Worksheet::clear_value(std::uint32_t row, std::uint32_t col) {
    pugi::xml_node c = find_cell(row, col);
    if (!c) return;
    if (!child(c, "f") && !child(c, "v") && !child(c, "is")) return;
    drop_value(c);
    touch(row, col);
}

bool Worksheet::is_shared_formula(std::uint32_t row, std::uint32_t col) const {
    pugi::xml_node c = find_cell(row, col);
    pugi::xml_node f = c ? child(c, "f") : pugi::xml_node();
    return f && std::strcmp(f.attribute("t").value(), "shared") == 0;
}

// The row element stays with its number; its cells and its style, height and `spans` attributes
// go.
void Worksheet::clear_row(std::uint32_t row) {
    pugi::xml_node r = row_node(row, false);
    if (!r) return;
    bool any = false;
    for (pugi::xml_node c = r.first_child(); c;) {
        pugi::xml_node next = c.next_sibling();
        if (c.type() == pugi::node_element && same_local(c.name(), "c")) {
            if (pugi::xml_node f = child(c, "f"); f && std::strcmp(f.attribute("t").value(), "shared") == 0)
                throw WorkbookError(Cause::Io, "shared formula in a cleared row");
            if (child(c, "f")) formulas_changed_ = true;
            r.remove_child(c);
            any = true;
        }
        c = next;
    }
    for (const char* a : {"s", "customFormat", "ht", "customHeight", "spans"})
        if (r.remove_attribute(a)) any = true;
    // Only marks the change; the column passed keeps the column bounds as they are.
    if (any) touch(row, min_col_ ? min_col_ : 1);
}

// The row text is parsed into a separate document, then every child is copied under a fresh row
// element at `row`'s place.
void Worksheet::adopt_row(std::uint32_t row, const std::string& row_xml,
                          const std::function<std::string(const std::string&)>& formula) {
    pugi::xml_document src;
    std::string buf = row_xml;
    if (!src.load_buffer(buf.data(), buf.size(), PARSE_FLAGS, pugi::encoding_utf8))
        throw WorkbookError(Cause::Corrupt, part_);
    pugi::xml_node from = src.document_element();
    if (!from || !same_local(from.name(), "row")) throw WorkbookError(Cause::Corrupt, part_);
    // An existing row at the target is removed, and `row_node` then makes a new one in the same
    // sorted place.
    if (pugi::xml_node old = row_node(row, false)) {
        sheet_data_.remove_child(old);
        rows_.erase(row);
    }
    pugi::xml_node r = row_node(row, true);
    for (pugi::xml_attribute a = from.first_attribute(); a; a = a.next_attribute())
        if (std::strcmp(a.name(), "r") != 0) r.append_attribute(a.name()) = a.value();
    for (pugi::xml_node k = from.first_child(); k; k = k.next_sibling()) {
        pugi::xml_node c = r.append_copy(k);
        if (c.type() != pugi::node_element || !same_local(c.name(), "c")) continue;
        std::uint32_t col = 0, old_row = 0;
        if (!parse_ref(c.attribute("r").value(), col, old_row)) throw WorkbookError(Cause::Corrupt, part_);
        // Cells keep their column and take the new row: C7 adopted into row 3 becomes C3.
        c.attribute("r").set_value(make_ref(row, col).c_str());
        if (pugi::xml_node f = child(c, "f")) {
            if (std::strcmp(f.attribute("t").value(), "shared") == 0)
                throw WorkbookError(Cause::Io, "shared formula in a moved row");
            // The formula and an array's `ref` both go through the caller's rewrite; the stored
            // result and its type go, since they belonged to the old position.
            f.text().set(formula(f.child_value()).c_str());
            if (pugi::xml_attribute ref = f.attribute("ref")) ref.set_value(formula(ref.value()).c_str());
            while (pugi::xml_node v = child(c, "v")) c.remove_child(v);
            c.remove_attribute("t");
            formulas_changed_ = true;
        }
        touch(row, col);
    }
    changed_ = true;
}

// Only cells with a formula and a stored result change; `t` and `vm` go with the result they
// described.
void Worksheet::drop_formula_results(std::uint32_t row) {
    auto it = rows_.find(row);
    if (it == rows_.end()) return;
    for (pugi::xml_node c = it->second.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || !same_local(c.name(), "c") || !child(c, "f")) continue;
        bool dropped = false;
        while (pugi::xml_node v = child(c, "v")) {
            c.remove_child(v);
            dropped = true;
        }
        if (!dropped) continue;
        c.remove_attribute("t");
        c.remove_attribute("vm");
        touch(row, cell_col(c));
    }
}

// A missing cell is created only for a non-zero style, and an equal style changes nothing.
void Worksheet::set_style(std::uint32_t row, std::uint32_t col, std::uint32_t style) {
    pugi::xml_node c = find_cell(row, col);
    if (!c) {
        if (style == 0) return;
        c = cell_for_write(row, col);
    }
    if (c.attribute("s").as_uint(0) == style) return;
    pugi::xml_attribute s = c.attribute("s");
    // A new `s` is placed right after `r`.
    if (!s) s = c.insert_attribute_after("s", c.attribute("r"));
    s.set_value(style);
    touch(row, col);
}

// A source with no `<v>` or `<is>` clears the destination instead.
void Worksheet::copy_value(std::uint32_t src_row, std::uint32_t src_col, std::uint32_t dst_row,
                           std::uint32_t dst_col) {
    pugi::xml_node src = find_cell(src_row, src_col);
    if (!src || (!child(src, "v") && !child(src, "is"))) {
        clear_value(dst_row, dst_col);
        return;
    }
    std::string t = src.attribute("t").value();
    if (t == "str") {
        // A formula's text result without its formula is just a text.
        set_text(dst_row, dst_col, text_of(src, "str"));
        return;
    }
    // The type and the `<v>`/`<is>` elements are copied as stored, so a shared-string index still
    // points at the same string; the destination's own formula is dropped.
    pugi::xml_node c = cell_for_write(dst_row, dst_col);
    drop_value(c);
    if (!t.empty()) c.append_attribute("t") = t.c_str();
    pugi::xml_node ext = child(c, "extLst");
    for (pugi::xml_node k = src.first_child(); k; k = k.next_sibling()) {
        if (k.type() != pugi::node_element) continue;
        auto n = local_name(k.name());
        if (n == "v" || n == "is") {
            if (ext) c.insert_copy_before(k, ext);
            else c.append_copy(k);
        }
    }
}

// The `dimension` is rewritten only if the sheet has one: A1 with no cells, one reference for a
// single cell, else a range (rows 2 to 10, columns 1 to 4 give "A2:D10").
void Worksheet::store() {
    pugi::xml_node root = doc_.document_element();
    if (pugi::xml_node dim = child(root, "dimension")) {
        std::string ref = max_row_ ? make_ref(min_row_, min_col_) : "A1";
        if (max_row_ && (max_row_ != min_row_ || max_col_ != min_col_)) {
            ref += ':';
            ref += make_ref(max_row_, max_col_);
        }
        pugi::xml_attribute a = dim.attribute("ref");
        if (!a) a = dim.append_attribute("ref");
        a.set_value(ref.c_str());
    }
    // A sheet made from in-memory XML has no package and cannot be stored.
    if (!pkg_) throw WorkbookError(Cause::Io, part_);
    pkg_->put(part_, serialize_part(doc_, original_size_));
}

// Only groups whose text came from this sheet's cells, not groups seeded through `known`.
SharedFormulas Worksheet::shared_formulas() const {
    SharedFormulas out;
    for (const auto& [si, g] : shared_)
        if (g.own) out[si] = SharedFormula{g.row, g.col, g.text, g.master};
    return out;
}

// Unknown groups are ignored; otherwise every member gets its own formula and the sheet is marked
// changed.
void Worksheet::expand_group(const std::string& si) {
    if (!shared_.count(si)) return;
    expand_shared(si);
    changed_ = true;
}

namespace {

// Collects pugixml's output into one string.
struct RowWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

// Printed raw, without indentation or a declaration, as `adopt_row` can take it back; an absent
// row gives an empty string.
std::string Worksheet::row_xml(std::uint32_t row) const {
    auto it = rows_.find(row);
    if (it == rows_.end()) return {};
    RowWriter w;
    it->second.print(w, "", pugi::format_raw, pugi::encoding_utf8);
    return std::move(w.out);
}

}  // namespace mirukare::workbook

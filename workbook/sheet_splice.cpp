/*
 * Streams one worksheet part of a zipped workbook in two passes, without building the whole sheet
 * in memory. scan_sheet walks the rows once through PartStream: it records their extent, the
 * namespace prefix, whether a dimension element exists, the shared-formula definitions and copies
 * of chosen rows. splice_sheet then re-reads the part through a Splicer. The Splicer passes
 * untouched rows through byte for byte, rebuilds edited rows through a one-row Worksheet, inserts
 * requested rows that do not exist yet, rewrites the dimension ref and can hand the markup after
 * sheetData to a tail editor. shift_tail_ranges moves row ranges in that tail markup.
 */
#include "workbook/sheet_splice.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "workbook/cell_text.hpp"
#include "workbook/errors.hpp"
#include "workbook/formula.hpp"
#include "workbook/xml_scanner.hpp"

namespace mirukare::workbook {

// A zero min_row or min_col means nothing has been included yet, so the first call sets both
// minimums. Example: include(5,3) then include(2,7) gives mins (2,3) and maxes (5,7).
void SheetExtent::include(std::uint32_t row, std::uint32_t col) {
    if (!min_row || row < min_row) min_row = row;
    if (!min_col || col < min_col) min_col = col;
    if (row > max_row) max_row = row;
    if (col > max_col) max_col = col;
}

namespace {

// Drops a namespace prefix, so "x:row" becomes "row"; a name without a colon is returned
// unchanged.
std::string_view local(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One tag's pieces, from its raw text.
struct Tag {
    enum class Type { Start, End, Other };
    Type type = Type::Other;
    bool self_closing = false;
    std::string_view name;   // with prefix
    std::string_view attrs;  // raw attribute text (start tags)
};

// Expects the whole markup from '<' to '>'. Comments, processing instructions, declarations and
// texts under three characters come back as Type::Other. Example: `<c r="A1"/>` gives name "c",
// self_closing, and attrs ` r="A1"` with its leading space; `<row>` gives empty attrs.
Tag read_tag(std::string_view t) {
    Tag tag;
    if (t.size() < 3 || t[1] == '!' || t[1] == '?') return tag;
    std::size_t i = 1;
    if (t[1] == '/') {
        tag.type = Tag::Type::End;
        i = 2;
    } else {
        tag.type = Tag::Type::Start;
    }
    std::size_t ns = i;
    while (i < t.size() && !is_space(t[i]) && t[i] != '>' && t[i] != '/') ++i;
    tag.name = t.substr(ns, i - ns);
    if (tag.type == Tag::Type::Start) {
        std::size_t end = t.size() - 1;  // the '>'
        if (end > i && t[end - 1] == '/') {
            tag.self_closing = true;
            --end;
        }
        tag.attrs = end > i ? t.substr(i, end - i) : std::string_view();
    }
    return tag;
}

// The whole text must be decimal digits that fit a uint32_t. Empty text, a sign, trailing
// characters or an overflow all throw Corrupt, naming the part.
std::uint32_t parse_number(std::string_view s, const std::string& part) {
    std::uint32_t v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) throw WorkbookError(Cause::Corrupt, part);
    return v;
}

// The start tag with the attribute `name` set to `value` (added at the end when absent).
std::string with_attribute(std::string_view tag, std::string_view name, const std::string& value) {
    // The value is spliced in place, so quoting, attribute order and the rest of the tag stay byte
    // for byte. A missing attribute is added after the last attribute and before any "/>".
    // Example: `<row spans="1:3">` with r=5 becomes `<row spans="1:3" r="5">`, and `<row>` becomes
    // `<row r="5">`.
    const Tag t = read_tag(tag);
    const std::size_t attrs_at = static_cast<std::size_t>(t.attrs.data() - tag.data());
    std::string out;
    bool done = false;
    if (!t.attrs.empty()) {
        for_each_attribute(t.attrs, [&](std::string_view an, std::string_view av) {
            if (an != name) return true;
            // av is a view into tag, so its offset splits the tag into the text before the old
            // value and the text after it; the callback returns false after the first match.
            const std::size_t vb = static_cast<std::size_t>(av.data() - tag.data());
            out.append(tag.substr(0, vb));
            out += value;
            out.append(tag.substr(vb + av.size()));
            done = true;
            return false;
        });
    }
    if (done) return out;
    // With no attributes, the new one goes right after '<' and the name.
    const std::size_t insert_at = t.attrs.empty() ? 1 + t.name.size() : attrs_at + t.attrs.size();
    out.append(tag.substr(0, insert_at));
    out += ' ';
    out.append(name);
    out += "=\"";
    out += value;
    out += '"';
    out.append(tag.substr(insert_at));
    return out;
}

// Pulls a sheet part apart into what comes before the rows, the rows one element at a
// time, and what comes after them.
class PartStream {
public:
    // End means the input is used up; Text, Tag and Row are described at next().
    enum class Kind { Text, Tag, Row, End };

    PartStream(const ZipArchive& zip, std::size_t index, std::string part)
        : reader_(zip, index), part_(std::move(part)) {}

    // The next piece: Text (raw text or, after the rows, a chunk of the rest), Tag (one
    // tag outside the rows) or Row (one whole row element).
    Kind next() {
        // Once more than 1 MiB has been consumed and that is over half the buffer, the consumed
        // prefix is dropped. This moves the buffer, so views from piece(), tag(), row_start_tag()
        // and cell_refs() are valid only until the next call.
        if (pos_ > (1u << 20) && pos_ * 2 > in_.size()) {
            in_.erase(0, pos_);
            pos_ = 0;
        }
        // Tail mode hands out whatever is buffered, reading one more chunk only when the buffer is
        // empty, with no parsing at all.
        if (tail_) {
            if (pos_ == in_.size() && !more()) return Kind::End;
            begin_ = pos_;
            end_ = pos_ = in_.size();
            return Kind::Text;
        }
        // find_char keeps reading chunks, so npos here means the input has ended.
        std::size_t lt = find_char('<', pos_);
        if (lt == std::string::npos) {
            if (pos_ == in_.size()) return Kind::End;
            begin_ = pos_;
            end_ = pos_ = in_.size();
            return Kind::Text;
        }
        if (lt > pos_) {
            begin_ = pos_;
            end_ = pos_ = lt;
            return Kind::Text;
        }
        // tag_end skips '>' inside quoted attribute values, comments, CDATA and processing
        // instructions.
        std::size_t e = tag_end(lt);
        begin_ = lt;
        end_ = pos_ = e;
        tag_ = read_tag(piece());
        const std::string_view name = local(tag_.name);
        // A row is only recognised between the sheetData start and end tags; elsewhere it is an
        // ordinary Tag.
        if (in_data_ && tag_.type == Tag::Type::Start && name == "row") {
            // The start tag's end is kept because the piece is widened to the whole row below.
            start_tag_end_ = e;
            cells_.clear();
            if (!tag_.self_closing) find_row_end();
            // find_row_end may have grown the buffer and moved it, so tag_ is read again from the
            // new buffer instead of keeping views into the old one.
            tag_ = read_tag(std::string_view(in_).substr(begin_, start_tag_end_ - begin_));
            return Kind::Row;
        }
        // A self-closing sheetData never sets in_data_, because there are no rows to find inside
        // it.
        if (tag_.type == Tag::Type::Start && name == "sheetData" && !tag_.self_closing) in_data_ = true;
        if (tag_.type == Tag::Type::End && name == "sheetData") {
            in_data_ = false;
            after_data_ = true;
        }
        return Kind::Tag;
    }

    std::string_view piece() const { return std::string_view(in_).substr(begin_, end_ - begin_); }
    const Tag& tag() const { return tag_; }
    // Row: its start tag alone, and the columns of its cells (when asked for).
    std::string_view row_start_tag() const { return std::string_view(in_).substr(begin_, start_tag_end_ - begin_); }
    const std::vector<std::string_view>& cell_refs() const { return cells_; }
    void want_cells(bool on) { want_cells_ = on; }
    bool in_data() const { return in_data_; }
    // After the rows: the rest is passed on in chunks.
    void copy_rest() {
        // Takes effect only after the sheetData end tag; before that the call does nothing.
        if (after_data_) tail_ = true;
    }
    // The first bytes of the part, for its encoding.
    std::string_view head() {
        // Reads until at least four unread bytes are buffered or the input ends, without consuming
        // them.
        while (in_.size() - pos_ < 4 && more()) {
        }
        return std::string_view(in_).substr(pos_);
    }

private:
    // Appends up to CHUNK bytes and trims the buffer to what was read; false when nothing more
    // came.
    bool more() {
        std::size_t old = in_.size();
        in_.resize(old + CHUNK);
        std::size_t n = reader_.read(in_.data() + old, CHUNK);
        in_.resize(old + n);
        return n > 0;
    }
    std::size_t find_char(char c, std::size_t from) {
        for (;;) {
            if (from < in_.size()) {
                const void* p = std::memchr(in_.data() + from, c, in_.size() - from);
                if (p) return static_cast<std::size_t>(static_cast<const char*>(p) - in_.data());
                from = in_.size();
            }
            if (!more()) return std::string::npos;
        }
    }
    std::size_t find_text(std::string_view what, std::size_t from) {
        for (;;) {
            std::size_t at = in_.find(what, from);
            if (at != std::string::npos) return at;
            // The next search starts what.size()-1 bytes before the end, so a match split across
            // two chunks is still found. Example: "-->" in a 100-byte buffer resumes at 98.
            from = in_.size() >= what.size() ? std::max(from, in_.size() - what.size() + 1) : from;
            if (!more()) throw WorkbookError(Cause::Corrupt, part_);
        }
    }
    bool starts(std::size_t at, std::string_view what) {
        // False when the input ends before enough bytes for the comparison.
        while (in_.size() - at < what.size())
            if (!more()) return false;
        return std::string_view(in_).substr(at, what.size()) == what;
    }
    // One past the '>' closing the markup that starts at `at`.
    std::size_t tag_end(std::size_t at) {
        // The "<!--" and "<![CDATA[" checks must come before the generic "<!", which rejects any
        // other declaration such as a DOCTYPE.
        if (starts(at, "<!--")) return find_text("-->", at + 4) + 3;
        if (starts(at, "<![CDATA[")) return find_text("]]>", at + 9) + 3;
        if (starts(at, "<?")) return find_text("?>", at + 2) + 2;
        if (starts(at, "<!")) throw WorkbookError(Cause::Doctype, part_);
        char quote = 0;
        for (std::size_t i = at + 1;; ++i) {
            // A tag still open at the end of the input is Corrupt.
            if (i >= in_.size() && !more()) throw WorkbookError(Cause::Corrupt, part_);
            const char c = in_[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                return i + 1;
            }
        }
    }
    void find_row_end() {
        // Depth 1 means directly inside the row, so only the row's own c children are recorded.
        // Self-closing elements leave depth unchanged, and comments and processing instructions
        // are Type::Other, which never changes it.
        int depth = 1;
        std::size_t p = end_;
        for (;;) {
            std::size_t lt = find_char('<', p);
            if (lt == std::string::npos) throw WorkbookError(Cause::Corrupt, part_);
            std::size_t e = tag_end(lt);
            Tag t = read_tag(std::string_view(in_).substr(lt, e - lt));
            if (t.type == Tag::Type::Start) {
                if (want_cells_ && depth == 1 && local(t.name) == "c") {
                    // Kept as offsets until the row is complete: the buffer may move.
                    cell_offsets_.push_back({lt, e});
                }
                if (!t.self_closing) ++depth;
            } else if (t.type == Tag::Type::End) {
                if (--depth == 0) {
                    end_ = pos_ = e;
                    break;
                }
            }
            p = e;
        }
        // The row is now fully buffered and the buffer will not grow again before the next call,
        // so views made from the offsets stay valid. An empty view stands for a cell without an r
        // attribute.
        for (const auto& [b, e] : cell_offsets_) {
            Tag t = read_tag(std::string_view(in_).substr(b, e - b));
            cells_.push_back(find_attribute(t.attrs, "r"));
        }
        cell_offsets_.clear();
    }

    // 256 KiB per read.
    static constexpr std::size_t CHUNK = 1 << 18;
    PrefetchingReader reader_;
    std::string part_;
    std::string in_;
    // pos_ is the first unread offset; begin_ and end_ bound the current piece; start_tag_end_
    // ends a row's start tag.
    std::size_t pos_ = 0, begin_ = 0, end_ = 0, start_tag_end_ = 0;
    bool in_data_ = false, after_data_ = false, tail_ = false, want_cells_ = false;
    Tag tag_;
    std::vector<std::pair<std::size_t, std::size_t>> cell_offsets_;
    std::vector<std::string_view> cells_;
};

// The row number a row start tag gives, or the one after `prev` when it gives none.
std::uint32_t row_number(const Tag& tag, std::uint32_t prev, bool& explicit_number, const std::string& part) {
    std::string_view rv = find_attribute(tag.attrs, "r");
    explicit_number = !rv.empty();
    std::uint32_t r = explicit_number ? parse_number(rv, part) : prev + 1;
    if (r == 0) r = prev + 1;
    if (r <= prev || r > MAX_ROWS) throw WorkbookError(Cause::Corrupt, part);
    return r;
}

// A UTF-16 byte order mark, or a zero byte in either of the first two bytes, marks the part as not
// UTF-8. Any other start, including an empty part, counts as UTF-8. Missing bytes read as 0x100,
// which matches neither test.
bool utf8_part(std::string_view head) {
    auto b = [&](std::size_t i) { return i < head.size() ? static_cast<unsigned char>(head[i]) : 0x100u; };
    if ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF)) return false;
    if (b(0) == 0 || b(1) == 0) return false;
    return true;
}

std::string dimension_ref(const SheetExtent& x) {
    // An empty extent (max_row zero) gives "A1", a single cell gives one reference, and a larger
    // extent gives "first:last".
    std::string ref = x.max_row ? make_ref(x.min_row, x.min_col) : "A1";
    if (x.max_row && (x.max_row != x.min_row || x.max_col != x.min_col)) {
        ref += ':';
        ref += make_ref(x.max_row, x.max_col);
    }
    return ref;
}

// Wraps row XML in a minimal worksheet with the part's own prefix (colon included), so that one
// row can be parsed alone.
std::string sheet_wrapper_open(const std::string& prefix) {
    return "<" + prefix + "worksheet><" + prefix + "sheetData>";
}
std::string sheet_wrapper_close(const std::string& prefix) {
    return "</" + prefix + "sheetData></" + prefix + "worksheet>";
}

}  // namespace

SheetScan scan_sheet(const ZipArchive& zip, std::size_t index, const std::string& part,
                     const std::set<std::uint32_t>& keep_rows, const SheetContext& ctx, const RowVisitor& visit) {
    // A part that is not UTF-8 comes back with streamable false and nothing scanned.
    SheetScan scan;
    PartStream ps(zip, index, part);
    scan.streamable = utf8_part(ps.head());
    if (!scan.streamable) return scan;
    ps.want_cells(true);
    std::uint32_t prev = 0;
    bool seen_root = false;
    for (;;) {
        auto kind = ps.next();
        if (kind == PartStream::Kind::End) break;
        if (kind == PartStream::Kind::Text) continue;
        if (kind == PartStream::Kind::Tag) {
            const Tag& t = ps.tag();
            std::string_view name = local(t.name);
            // Nothing after the rows matters here.
            if (name == "sheetData" && (t.type == Tag::Type::End || t.self_closing)) break;
            if (t.type != Tag::Type::Start) continue;
            // The first start tag must be the worksheet root; its prefix is reused for the one-row
            // wrappers.
            if (!seen_root) {
                if (name != "worksheet") throw WorkbookError(Cause::Corrupt, part);
                seen_root = true;
                if (auto colon = t.name.find(':'); colon != std::string_view::npos)
                    scan.prefix = std::string(t.name.substr(0, colon + 1));
            } else if (name == "dimension") {
                scan.has_dimension = true;
            }
            continue;
        }
        bool explicit_number = false;
        const std::uint32_t r = row_number(ps.tag(), prev, explicit_number, part);
        prev = r;
        std::uint32_t prev_col = 0;
        for (std::string_view ref : ps.cell_refs()) {
            std::uint32_t col = 0, crow = 0;
            // A cell without r takes the column after the previous cell.
            if (ref.empty()) {
                col = prev_col + 1;
            } else if (!parse_ref(ref, col, crow) || crow != r) {
                throw WorkbookError(Cause::Corrupt, part);
            }
            if (col > MAX_COLS) throw WorkbookError(Cause::Corrupt, part);
            prev_col = col;
            scan.extent.include(r, col);
        }
        std::string_view raw = ps.piece();
        const bool keep = keep_rows.count(r) != 0;
        // A cheap substring test: a row whose text merely contains "shared" is also parsed, which
        // costs time but changes nothing.
        const bool shared = raw.find("shared") != std::string_view::npos;
        // A row that is not kept, has no shared formulas and has no visitor is never copied.
        if (!keep && !shared && !visit) continue;
        // A row without r gets its number written in, so it still reads right once taken out of
        // its sequence.
        std::string xml = explicit_number ? std::string(raw)
                                          : with_attribute(ps.row_start_tag(), "r", std::to_string(r)) +
                                                std::string(raw.substr(ps.row_start_tag().size()));
        if (shared) {
            Worksheet one(sheet_wrapper_open(scan.prefix) + xml + sheet_wrapper_close(scan.prefix), part,
                          ctx.shared_strings, ctx.styles, ctx.date1904);
            for (auto& [si, f] : one.shared_formulas()) {
                auto it = scan.shared.find(si);
                // For each shared index a master definition replaces a non-master one; otherwise
                // the first seen stays.
                if (it == scan.shared.end() || (f.master && !it->second.master)) scan.shared[si] = f;
            }
        }
        if (visit) visit(r, xml);
        if (keep) scan.kept[r] = std::move(xml);
    }
    if (!seen_root) throw WorkbookError(Cause::Corrupt, part);
    return scan;
}

std::unique_ptr<Worksheet> row_sheet(const SheetScan& scan, std::uint32_t, const std::string& row_xml,
                                     const std::string& part, const SheetContext& ctx) {
    // The scan's shared formulas are passed along so that the one-row sheet can resolve shared
    // formula references.
    return std::make_unique<Worksheet>(sheet_wrapper_open(scan.prefix) + row_xml + sheet_wrapper_close(scan.prefix),
                                       part, ctx.shared_strings, ctx.styles, ctx.date1904, &scan.shared);
}

namespace {

// The streaming rewrite: pulls the old part and hands out the new one in chunks.
class Splicer {
public:
    // The dimension ref is formatted once; extent_ starts at the scanned extent and grows with
    // edited rows.
    Splicer(const ZipArchive& zip, std::size_t index, const std::string& part, const SheetScan& scan,
            const SheetContext& ctx, const std::vector<std::uint32_t>& rows, const RowEditor& edit,
            const SheetExtent& dimension, const std::set<std::uint32_t>& context, const TailEditor& tail)
        : ps_(zip, index, part), part_(part), scan_(scan), ctx_(ctx), rows_(rows), edit_(edit),
          dimension_(dimension_ref(dimension)), extent_(scan.extent), context_rows_(context), tail_(tail) {}

    std::size_t read(char* dst, std::size_t cap) {
        // A step may add no output, such as an empty text piece, so steps repeat until there is
        // output or the part ends; 0 is returned only at the end.
        while (out_pos_ == out_.size()) {
            out_.clear();
            out_pos_ = 0;
            if (!step()) return 0;
        }
        std::size_t n = std::min(cap, out_.size() - out_pos_);
        std::memcpy(dst, out_.data() + out_pos_, n);
        out_pos_ += n;
        return n;
    }

    bool changed() const { return changed_; }
    bool formulas_changed() const { return formulas_changed_; }
    const SheetExtent& extent() const { return extent_; }

private:
    // Adds the next piece of output; false at the end.
    bool step() {
        auto kind = ps_.next();
        switch (kind) {
            case PartStream::Kind::End:
                return false;
            case PartStream::Kind::Text:
                out_.append(ps_.piece());
                return true;
            case PartStream::Kind::Tag: {
                const Tag& t = ps_.tag();
                std::string_view name = local(t.name);
                // The dimension element always gets the predicted ref, whether or not any row
                // changes.
                if (t.type == Tag::Type::Start && name == "dimension") {
                    out_ += with_attribute(ps_.piece(), "ref", dimension_);
                } else if (t.type == Tag::Type::Start && name == "sheetData" && t.self_closing) {
                    // No rows at all yet: the element opens to take the new ones.
                    std::string_view tag = ps_.piece();
                    // Drops the '/' of the self-closing tag, so `<x:sheetData/>` becomes
                    // `<x:sheetData>`, the new rows, and `</x:sheetData>`.
                    std::size_t slash = tag.rfind('/');
                    out_.append(tag.substr(0, slash));
                    out_ += '>';
                    // A limit above MAX_ROWS flushes every requested row still pending.
                    new_rows_until(MAX_ROWS + 1);
                    out_ += "</" + std::string(t.name) + ">";
                    ps_.copy_rest();
                } else if (t.type == Tag::Type::End && name == "sheetData") {
                    // Requested rows past the last existing row are written just before the end
                    // tag.
                    new_rows_until(MAX_ROWS + 1);
                    out_.append(ps_.piece());
                    ps_.copy_rest();
                    // The whole rest of the part is collected and given to the tail editor. A
                    // change is detected by comparing the texts.
                    if (tail_) {
                        std::string rest;
                        while (ps_.next() != PartStream::Kind::End) rest.append(ps_.piece());
                        std::string edited = tail_(rest);
                        if (edited != rest) changed_ = true;
                        out_ += edited;
                    }
                } else {
                    out_.append(ps_.piece());
                }
                return true;
            }
            case PartStream::Kind::Row:
                row();
                return true;
        }
        return false;
    }

    // Rows that do not exist yet and come before `limit`.
    void new_rows_until(std::uint32_t limit) {
        // rows_ is walked in step with the part's rows, so it must be ascending for each number to
        // meet its row. Any number below limit that no existing row matched becomes a new row,
        // built from empty XML.
        while (next_ < rows_.size() && rows_[next_] < limit) {
            edited_row(rows_[next_], std::string());
            ++next_;
        }
    }

    void row() {
        bool explicit_number = false;
        const std::uint32_t r = row_number(ps_.tag(), prev_, explicit_number, part_);
        prev_ = r;
        new_rows_until(r);
        // Example: rows_ {3,7} against part rows 2, 5 and 7. At row 5 the pending 3 is written
        // first as a new row; at row 7 the existing row is edited.
        const bool edited = next_ < rows_.size() && rows_[next_] == r;
        if (edited) ++next_;
        std::string_view raw = ps_.piece();
        bool expand = false;
        // Once an edit has dropped a shared-formula master, any later row mentioning "shared" may
        // belong to that group and is rebuilt with the group expanded.
        if (!dropped_.empty() && raw.find("shared") != std::string_view::npos) expand = true;
        const bool keep = context_rows_.count(r) != 0;
        if (!edited && !expand && !keep) {
            out_.append(raw);
            return;
        }
        std::string xml = explicit_number ? std::string(raw)
                                          : with_attribute(ps_.row_start_tag(), "r", std::to_string(r)) +
                                                std::string(raw.substr(ps_.row_start_tag().size()));
        // Context rows are recorded as they end up in the output, so later edited rows see this
        // row's own edits.
        if (keep) {
            // Kept as it is written out: the edits of this row are in it.
            const std::size_t mark = out_.size();
            if (edited) edited_row(r, xml, raw);
            else if (expand) expanded_row(r, xml, raw);
            else out_.append(raw);
            std::string own = out_.substr(mark);
            // When the output is the untouched raw row, the copy with an explicit r is stored
            // instead, so it still parses once taken out of sequence.
            context_[r] = own == raw ? xml : own;
            return;
        }
        if (!edited) {
            expanded_row(r, xml, raw);
            return;
        }
        edited_row(r, xml, raw);
    }

    void expanded_row(std::uint32_t r, const std::string& xml, std::string_view raw) {
        {
            // The row is rewritten only when it belongs to a dropped group; otherwise its original
            // bytes are kept.
            auto sheet = row_sheet(scan_, r, xml, part_, ctx_);
            bool any = false;
            for (const auto& [si, f] : dropped_)
                if (sheet->has_group(si)) {
                    sheet->expand_group(si);
                    any = true;
                }
            if (any) out_ += sheet->row_xml(r);
            else out_.append(raw);
        }
    }

    void edited_row(std::uint32_t r, const std::string& xml, std::string_view original = {}) {
        // Earlier context rows are prepended so the one-row sheet can see them, while row_xml(r)
        // emits only row r.
        std::string with_context;
        for (const auto& [k, text] : context_)
            if (k < r) with_context += text;
        auto sheet = row_sheet(scan_, r, with_context + xml, part_, ctx_);
        for (const auto& [si, f] : dropped_)
            if (sheet->has_group(si)) sheet->expand_group(si);
        edit_(*sheet, r);
        // Masters this edit removed are remembered, so later rows in those groups are expanded.
        for (const auto& [si, f] : sheet->dropped_masters()) dropped_[si] = f;
        if (sheet->formulas_changed()) formulas_changed_ = true;
        if (!sheet->changed()) {
            // For a new row, original is empty, so an edit that changes nothing adds no row.
            out_.append(original);
            return;
        }
        changed_ = true;
        if (sheet->max_row()) {
            extent_.include(sheet->min_row(), sheet->min_col());
            extent_.include(sheet->max_row(), sheet->max_col());
        }
        out_ += sheet->row_xml(r);
    }

    PartStream ps_;
    const std::string& part_;
    const SheetScan& scan_;
    const SheetContext& ctx_;
    const std::vector<std::uint32_t>& rows_;
    const RowEditor& edit_;
    std::string dimension_;
    SheetExtent extent_;
    // Shared-formula groups whose master an edit removed, keyed by shared index.
    SharedFormulas dropped_;
    const std::set<std::uint32_t>& context_rows_;
    const TailEditor& tail_;
    // Row number to XML for the context rows passed so far.
    std::map<std::uint32_t, std::string> context_;
    // Index in rows_ of the next pending row.
    std::size_t next_ = 0;
    // The last row number, used for rows without r.
    std::uint32_t prev_ = 0;
    std::string out_;
    std::size_t out_pos_ = 0;
    bool changed_ = false, formulas_changed_ = false;
};

}  // namespace

SplicedSheet splice_sheet(const ZipArchive& zip, std::size_t index, const std::string& part,
                          const SheetScan& scan, const SheetContext& ctx, const std::vector<std::uint32_t>& rows,
                          const RowEditor& edit, SheetExtent predicted, const std::set<std::uint32_t>& context,
                          const TailEditor& tail) {
    // The dimension element comes before the rows, so it is written with a predicted extent. If
    // the part has a dimension and the edited extent differs, one more pass writes the real one;
    // attempt>0 caps this at two passes. Example: predicted rows 1–10, but an edit writes row 12,
    // so the second pass uses an extent reaching row 12.
    for (int attempt = 0;; ++attempt) {
        Splicer splicer(zip, index, part, scan, ctx, rows, edit, predicted, context, tail);
        SplicedSheet out;
        out.archive = std::make_unique<ZipArchive>(ZipArchive::single_entry(
            zip.entries()[index].name, 0, [&](char* dst, std::size_t cap) { return splicer.read(dst, cap); }));
        // The flags are read as soon as single_entry returns, so this loop relies on the entry
        // having been drawn through splicer.read by then.
        out.changed = splicer.changed();
        out.formulas_changed = splicer.formulas_changed();
        if (!out.changed || !scan.has_dimension || splicer.extent() == predicted || attempt > 0) return out;
        predicted = splicer.extent();
    }
}

}  // namespace mirukare::workbook

namespace mirukare::workbook {

// Ranges of the GROWN elements are always passed through shift_rows_in_formula; those of the MOVED
// elements only when insertion is true. Ranges kept as text inside sqref elements are shifted too.
std::string shift_tail_ranges(std::string_view tail, const RowShift& shift, bool insertion) {
    // Element -> the attribute holding its range.
    static const std::pair<std::string_view, std::string_view> GROWN[] = {
        {"dataValidation", "sqref"}, {"conditionalFormatting", "sqref"}, {"autoFilter", "ref"}};
    static const std::pair<std::string_view, std::string_view> MOVED[] = {
        {"mergeCell", "ref"}, {"hyperlink", "ref"}, {"protectedRange", "sqref"}, {"ignoredError", "sqref"}};
    const auto attribute_of = [&](std::string_view name) -> std::string_view {
        for (const auto& [element, attribute] : GROWN)
            if (element == name) return attribute;
        if (insertion)
            for (const auto& [element, attribute] : MOVED)
                if (element == name) return attribute;
        return {};
    };
    std::string out;
    out.reserve(tail.size());
    std::size_t pos = 0;
    bool in_sqref_text = false;  // inside <xm:sqref> (extension lists keep ranges as text)
    while (pos < tail.size()) {
        const std::size_t lt = tail.find('<', pos);
        if (lt == std::string_view::npos) {
            out.append(tail.substr(pos));
            break;
        }
        std::string_view text = tail.substr(pos, lt - pos);
        // Text is shifted only between an sqref start tag and the next sqref tag.
        if (in_sqref_text) out += shift_rows_in_formula(text, shift);
        else out.append(text);
        std::size_t gt = lt + 1;
        char quote = 0;
        // Skips '>' inside quoted attribute values when finding the end of the tag.
        for (; gt < tail.size(); ++gt) {
            if (quote) {
                if (tail[gt] == quote) quote = 0;
            } else if (tail[gt] == '"' || tail[gt] == '\'') {
                quote = tail[gt];
            } else if (tail[gt] == '>') {
                break;
            }
        }
        // Markup left unterminated at the end is copied unchanged.
        if (gt >= tail.size()) {
            out.append(tail.substr(lt));
            break;
        }
        std::string_view raw = tail.substr(lt, gt + 1 - lt);
        pos = gt + 1;
        const Tag t = read_tag(raw);
        const std::string_view name = local(t.name);
        // A self-closing sqref holds no text, so only an sqref start tag turns text shifting on;
        // any other sqref tag turns it off.
        if (name == "sqref") in_sqref_text = t.type == Tag::Type::Start && !t.self_closing;
        // Only start tags carry the range attributes, so end tags are copied as they are.
        const std::string_view attribute = t.type == Tag::Type::Start ? attribute_of(name) : std::string_view();
        const std::string_view value = attribute.empty() ? std::string_view() : find_attribute(t.attrs, attribute);
        if (value.empty()) {
            out.append(raw);
            continue;
        }
        const std::string shifted = shift_rows_in_formula(value, shift);
        // A tag whose range does not move is copied byte for byte; only a moved range gets its
        // value replaced.
        out += shifted == value ? std::string(raw) : with_attribute(raw, attribute, shifted);
    }
    return out;
}

}  // namespace mirukare::workbook

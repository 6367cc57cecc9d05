/*
 * Reads the styles part into one date flag per cell style and grows the part with cloned cell
 * styles. StyleTable walks numFmts and cellXfs once, keeping one flag per cellXfs element, so a
 * style index looks up its flag directly; is_date_format decides each flag from the built-in id or
 * the format code. StyleEditor works on the part as a package DOM and creates a small stylesheet
 * on first write when the workbook has none. Each new style is a copy of an existing xf, appended
 * to cellXfs with one attribute changed. Its caches stop a source style and colour from being
 * cloned twice, and each clone's date flag is written into the table so is_date stays right
 * without a reload.
 */
#include "workbook/styles.hpp"

#include <algorithm>
#include <cctype>

#include "workbook/errors.hpp"
#include "workbook/opc.hpp"
#include "workbook/xml_part.hpp"

namespace mirukare::workbook {

namespace {

// The code looked for among the existing custom formats before one is added, and the code given to
// a format that is added.
constexpr const char* DATE_FORMAT_CODE = "yyyy/mm/dd";

// True for the ids in these four closed ranges and false for any other id, 0 included;
// is_date_format relies on it only when a style has no custom code.
bool builtin_date(std::uint32_t id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Gives new nodes the same namespace prefix as an existing one: "x:cellXfs" gives "x:", and
// "cellXfs" gives "".
std::string prefix_of(pugi::xml_node n) {
    std::string_view name(n.name());
    auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

// Counts element children only, skipping whitespace and comments, and writes the number into
// count, adding the attribute when it is missing; it runs after each append so count keeps up with
// the list.
void set_count(pugi::xml_node list) {
    std::size_t n = 0;
    for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) ++n;
    pugi::xml_attribute count = list.attribute("count");
    if (!count) count = list.append_attribute("count");
    count.set_value(static_cast<unsigned long long>(n));
}

std::size_t element_count(pugi::xml_node list) {
    std::size_t n = 0;
    for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) ++n;
    return n;
}

// Returns the i-th element child (0-based), ignoring text and comments, or a null node when the
// list has fewer elements or is null itself.
pugi::xml_node nth_element(pugi::xml_node list, std::size_t i) {
    for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && i-- == 0) return c;
    return {};
}

}  // namespace

// Drops what cannot be a token before it looks for letters: quoted text, bracketed parts such as
// colours or conditions, and the character after a backslash, underscore or asterisk; the rest is
// lower-cased. Example: "[Red]0.00E+00" leaves "0.00e+00", whose e is followed by '+', so it is
// not a date; "yyyy/mm/dd" hits y at once.
bool is_date_format(std::uint32_t id, std::string_view code) {
    if (code.empty()) return builtin_date(id);
    std::string s;
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == '"') {
            auto end = code.find('"', i + 1);
            // An unclosed quote or bracket ends the scan, so the rest of the code is ignored.
            if (end == std::string_view::npos) break;
            i = end;
        } else if (c == '[') {
            auto end = code.find(']', i + 1);
            if (end == std::string_view::npos) break;
            i = end;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // escaped, spacing or fill character
        } else {
            s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    // "General" is removed first because its g and e would otherwise count as date tokens.
    for (std::size_t at; (at = s.find("general")) != std::string::npos;) s.erase(at, 7);
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 's' || c == 'g') return true;
        // "e" is the era year of Japanese dates, unless it is a scientific exponent.
        if (c == 'e' && !(i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-'))) return true;
    }
    return false;
}

// An empty part name, or a part the package lacks, leaves the table empty, so is_date answers
// false for every style.
StyleTable::StyleTable(const Package& pkg, const std::string& part) {
    if (part.empty() || !pkg.has(part)) return;
    pugi::xml_document doc;
    parse_part(doc, pkg.read(part, MAX_DOM_PART_SIZE), part);
    load(doc);
}

// date_[i] belongs to the i-th element of cellXfs, and a style whose numFmtId has no numFmts entry
// is judged by its id alone. Example: numFmtId 14 with no custom entry is a date; numFmtId 164
// with the code "0.0%" is not.
void StyleTable::load(const pugi::xml_document& doc) {
    date_.clear();
    pugi::xml_node root = doc.document_element();
    std::map<std::uint32_t, std::string> codes;
    if (pugi::xml_node fmts = child_local(root, "numFmts"))
        for (pugi::xml_node f = fmts.first_child(); f; f = f.next_sibling())
            if (f.type() == pugi::node_element)
                codes[f.attribute("numFmtId").as_uint()] = f.attribute("formatCode").value();
    if (pugi::xml_node xfs = child_local(root, "cellXfs"))
        for (pugi::xml_node xf = xfs.first_child(); xf; xf = xf.next_sibling()) {
            if (xf.type() != pugi::node_element) continue;
            std::uint32_t id = xf.attribute("numFmtId").as_uint(0);
            auto it = codes.find(id);
            date_.push_back(is_date_format(id, it == codes.end() ? std::string_view() : it->second));
        }
}

// Loads the table only when the workbook already names a styles part; otherwise the table stays
// empty until doc() creates one.
StyleEditor::StyleEditor(Package& pkg, WorkbookInfo& info) : pkg_(pkg), info_(info) {
    if (!info_.styles_part.empty()) table_ = StyleTable(pkg_.dom(info_.styles_part));
}

// Every call marks the part dirty, because callers use the returned DOM to add styles; a read-only
// look, as in without_fill, has to go through pkg_.dom instead.
pugi::xml_document& StyleEditor::doc() {
    if (info_.styles_part.empty()) {
        // A workbook without styles gets the smallest valid stylesheet.
        std::string ns = info_.main_ns.empty() ? "http://schemas.openxmlformats.org/spreadsheetml/2006/main" : info_.main_ns;
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<styleSheet xmlns=\"" + ns +
            "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
            "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
            "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/><top/>"
            "<bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" "
            "fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" "
            "fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs><cellStyles count=\"1\"><cellStyle "
            "name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";
        // The new part goes beside the workbook part, e.g. "xl/workbook.xml" gives
        // "xl/styles.xml", or styles2.xml, styles3.xml and so on while the name is taken. The
        // relationship target is then the bare file name, relative to that folder.
        std::string dir = info_.workbook_part.substr(0, info_.workbook_part.rfind('/') + 1);
        std::string part = dir + "styles.xml";
        for (int n = 2; pkg_.has(part); ++n) part = dir + "styles" + std::to_string(n) + ".xml";
        pkg_.put(part, xml);
        std::string rels_part = rels_part_of(info_.workbook_part);
        // A workbook with no relationships part gets an empty one, so the styles relationship has
        // somewhere to go.
        if (!pkg_.has(rels_part))
            pkg_.put(rels_part,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"></Relationships>");
        auto& rels = pkg_.dom(rels_part);
        add_relationship(rels, info_.rel_ns + "/styles", part.substr(dir.size()));
        pkg_.mark_dirty(rels_part);
        auto& ct = pkg_.dom(CONTENT_TYPES_PART);
        add_override(ct, part, "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
        pkg_.mark_dirty(CONTENT_TYPES_PART);
        // Storing the name makes later calls skip creation; table_ stays empty, which agrees with
        // the one new xf having numFmtId 0, which is not a date.
        info_.styles_part = part;
    }
    pkg_.mark_dirty(info_.styles_part);
    return pkg_.dom(info_.styles_part);
}

// The copy is appended, so its index is the old element count: five xfs give index 5. An index
// past the end copies xf 0, and a cellXfs with no xf at all gets a bare xf element. The changed
// attribute and its apply flag ("1") are added when missing.
std::uint32_t StyleEditor::clone_xf(std::uint32_t xf, const char* attr, std::uint32_t value, const char* apply) {
    pugi::xml_node root = doc().document_element();
    pugi::xml_node xfs = child_local(root, "cellXfs");
    if (!xfs) throw WorkbookError(Cause::Corrupt, info_.styles_part);
    pugi::xml_node src = nth_element(xfs, xf);
    if (!src) src = nth_element(xfs, 0);
    pugi::xml_node copy = src ? xfs.append_copy(src) : xfs.append_child((prefix_of(xfs) + "xf").c_str());
    pugi::xml_attribute a = copy.attribute(attr);
    if (!a) a = copy.append_attribute(attr);
    a.set_value(value);
    pugi::xml_attribute ap = copy.attribute(apply);
    if (!ap) ap = copy.append_attribute(apply);
    ap.set_value("1");
    set_count(xfs);
    return static_cast<std::uint32_t>(element_count(xfs) - 1);
}

// The date format id is found or made once per editor and kept in date_fmt_id_, which is -1 until
// then. An existing numFmt with the same code is reused; otherwise the new id is one past the
// largest custom id and at least 164, e.g. ids 164 and 170 give 171.
std::uint32_t StyleEditor::with_date_format(std::uint32_t xf) {
    if (auto it = date_cache_.find(xf); it != date_cache_.end()) return it->second;
    pugi::xml_node root = doc().document_element();
    if (date_fmt_id_ < 0) {
        pugi::xml_node fmts = child_local(root, "numFmts");
        std::uint32_t max_id = 163;
        if (fmts) {
            for (pugi::xml_node f = fmts.first_child(); f; f = f.next_sibling()) {
                if (f.type() != pugi::node_element) continue;
                std::uint32_t id = f.attribute("numFmtId").as_uint();
                if (std::string_view(f.attribute("formatCode").value()) == DATE_FORMAT_CODE) date_fmt_id_ = id;
                max_id = std::max(max_id, id);
            }
        } else {
            // A stylesheet without numFmts gets one as its first child, ahead of fonts and the
            // other lists.
            fmts = root.prepend_child((prefix_of(root) + "numFmts").c_str());
        }
        if (date_fmt_id_ < 0) {
            pugi::xml_node f = fmts.append_child((prefix_of(root) + "numFmt").c_str());
            date_fmt_id_ = max_id + 1;
            f.append_attribute("numFmtId") = static_cast<unsigned>(date_fmt_id_);
            f.append_attribute("formatCode") = DATE_FORMAT_CODE;
            set_count(fmts);
        }
    }
    pugi::xml_node src = nth_element(child_local(root, "cellXfs"), xf);
    std::uint32_t result;
    // A style that already uses the date format is returned as it is; as_llong(-1) keeps a style
    // without numFmtId from matching.
    if (src && src.attribute("numFmtId").as_llong(-1) == date_fmt_id_) result = xf;
    else result = clone_xf(xf, "numFmtId", static_cast<std::uint32_t>(date_fmt_id_), "applyNumberFormat");
    // Recording the flag lets is_date report the new style as a date without reloading the table.
    table_.set_date(result, true);
    date_cache_[xf] = result;
    return result;
}

// The fill for a colour is added to fills only once per editor (fill_ids_) and is shared by every
// style given that colour. The clone is cached per source style and colour, so a repeated call
// returns the same index.
std::uint32_t StyleEditor::with_fill(std::uint32_t xf, const std::string& argb) {
    auto key = std::make_pair(xf, argb);
    if (auto it = fill_cache_.find(key); it != fill_cache_.end()) return it->second;
    pugi::xml_node root = doc().document_element();
    auto fid = fill_ids_.find(argb);
    if (fid == fill_ids_.end()) {
        pugi::xml_node fills = child_local(root, "fills");
        if (!fills) throw WorkbookError(Cause::Corrupt, info_.styles_part);
        std::string p = prefix_of(root);
        pugi::xml_node fill = fills.append_child((p + "fill").c_str());
        pugi::xml_node pattern = fill.append_child((p + "patternFill").c_str());
        pattern.append_attribute("patternType") = "solid";
        pattern.append_child((p + "fgColor").c_str()).append_attribute("rgb") = argb.c_str();
        pattern.append_child((p + "bgColor").c_str()).append_attribute("rgb") = argb.c_str();
        set_count(fills);
        fid = fill_ids_.emplace(argb, static_cast<std::uint32_t>(element_count(fills) - 1)).first;
    }
    std::uint32_t result = clone_xf(xf, "fillId", fid->second, "applyFill");
    // The clone keeps the source's numFmtId, so it takes over the source's date flag.
    table_.set_date(result, table_.is_date(xf));
    fill_cache_[key] = result;
    return result;
}

// Only a style whose fill is a solid pattern with exactly this rgb on fgColor is cloned onto fill
// 0. Any other style, a missing styles part or an out-of-range index gives xf itself, and the
// answer is cached either way.
std::uint32_t StyleEditor::without_fill(std::uint32_t xf, const std::string& argb) {
    auto key = std::make_pair(xf, argb);
    if (auto it = unfill_cache_.find(key); it != unfill_cache_.end()) return it->second;
    std::uint32_t result = xf;
    if (!info_.styles_part.empty()) {
        // Looked at without marking the part changed: most styles carry no such fill.
        pugi::xml_node root = pkg_.dom(info_.styles_part).document_element();
        pugi::xml_node src = nth_element(child_local(root, "cellXfs"), xf);
        pugi::xml_node fill = src ? nth_element(child_local(root, "fills"), src.attribute("fillId").as_uint(0))
                                  : pugi::xml_node();
        pugi::xml_node pattern = fill ? child_local(fill, "patternFill") : pugi::xml_node();
        pugi::xml_node fg = pattern ? child_local(pattern, "fgColor") : pugi::xml_node();
        if (fg && std::string_view(pattern.attribute("patternType").value()) == "solid" &&
            std::string_view(fg.attribute("rgb").value()) == argb) {
            // Fill 0 is the first entry of fills; in the stylesheet doc() writes, that entry has
            // patternType none.
            result = clone_xf(xf, "fillId", 0, "applyFill");
            table_.set_date(result, table_.is_date(xf));
        }
    }
    unfill_cache_[key] = result;
    return result;
}

}  // namespace mirukare::workbook

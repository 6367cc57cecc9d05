/*
 * Admits, parses and writes back XML parts that are held whole as pugixml DOMs. admit_dom_part
 * charges each part's estimated DOM cost against a budget shared by the caller's parts and checks
 * its encoding. parse_part runs that check before loading and refuses any DOCTYPE. serialize_part
 * writes a loaded document back as raw UTF-8, and the *_local helpers match element and attribute
 * names whatever their prefix.
 */
#include "workbook/xml_part.hpp"

#include <cstring>

#include "core/utf8.hpp"
#include "workbook/errors.hpp"

namespace mirukare::workbook {

namespace {

// parse_doctype keeps a DOCTYPE in the tree as a node so parse_part can find and refuse it;
// parse_ws_pcdata_single keeps a whitespace-only text node when it is an element's only child.
constexpr unsigned PARSE_FLAGS = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                                 pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata_single;

// Collects pugixml's output in one string for serialize_part.
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

}  // namespace

std::uint64_t dom_cost(std::string_view xml) {
    // An element and the text beside it are two nodes of 64 bytes; an attribute 40.
    std::uint64_t tags = 0, attributes = 0;
    for (const char* p = xml.data(), *end = p + xml.size(); (p = static_cast<const char*>(std::memchr(p, '<', end - p)));
         ++p)
        ++tags;
    for (const char* p = xml.data(), *end = p + xml.size(); (p = static_cast<const char*>(std::memchr(p, '=', end - p)));
         ++p)
        ++attributes;
    // Every '<' counts as a tag and every '=' as an attribute, even inside text or quoted values.
    // Example: <a x="1"/> is 10 bytes with one of each, so 10 + 128 + 40 = 178.
    return xml.size() + tags * 128 + attributes * 40;
}

void admit_dom_part(std::string_view xml, const std::string& part, std::uint64_t& budget) {
    const std::uint64_t cost = dom_cost(xml);
    // Both refusals come before any change, so a refused part leaves `budget` as it was.
    if (xml.size() > MAX_DOM_PART_SIZE || cost > budget) throw WorkbookError(Cause::PartTooLarge, part);
    // Past the end the lambda yields 0x100, which equals no byte, so a part shorter than two bytes
    // is never taken for UTF-16.
    const auto byte = [&](std::size_t i) { return i < xml.size() ? static_cast<unsigned char>(xml[i]) : 0x100u; };
    // UTF-16 announces itself by its byte order mark or by the zero bytes around '<'.
    const bool utf16 = (byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF) ||
                       (byte(0) == 0 && byte(1) == '<') || (byte(0) == '<' && byte(1) == 0);
    if (!utf16 && !core::is_valid_utf8(xml)) throw WorkbookError(Cause::BadText, part);
    budget -= cost;
}

void parse_part(pugi::xml_document& doc, const std::string& xml, const std::string& part, std::uint64_t* budget) {
    // Without a caller's budget the part is weighed against a fresh DOM_BUDGET of its own.
    std::uint64_t own = DOM_BUDGET;
    admit_dom_part(xml, part, budget ? *budget : own);
    pugi::xml_parse_result result =
        doc.load_buffer(xml.data(), xml.size(), PARSE_FLAGS, pugi::encoding_auto);
    if (!result) throw WorkbookError(Cause::Corrupt, part + ": " + result.description());
    // Only top-level children are searched; parse_doctype is what keeps a DOCTYPE there as a node.
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype) throw WorkbookError(Cause::Doctype, part);
    // A document holding only a declaration, comments or processing instructions has no root
    // element and is Corrupt.
    if (!doc.document_element()) throw WorkbookError(Cause::Corrupt, part);
}

std::string serialize_part(const pugi::xml_document& doc, std::size_t size_hint) {
    // A part stored as UTF-16 is written back as UTF-8; its declaration must say so.
    pugi::xml_node decl = doc.first_child();
    if (decl.type() == pugi::node_declaration) {
        pugi::xml_attribute enc = decl.attribute("encoding");
        // Any other value, such as UTF-16, is rewritten in place to match the UTF-8 output; both
        // spellings of UTF-8 are left alone.
        if (enc && std::strcmp(enc.value(), "UTF-8") != 0 && std::strcmp(enc.value(), "utf-8") != 0)
            enc.set_value("UTF-8");
    }
    StringWriter w;
    // Room for the old size plus an eighth and 4 KiB: a hint of 80000 reserves 94096 bytes.
    w.out.reserve(size_hint + size_hint / 8 + 4096);
    // format_no_declaration only stops pugixml adding a declaration; the document's own
    // declaration node is still written.
    doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return std::move(w.out);
}

std::string_view local_name(const char* name) {
    std::string_view s(name);
    auto colon = s.find(':');
    // Cut at the first colon: "x:row" gives "row", and a name with no colon is returned whole.
    return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

pugi::xml_node child_local(pugi::xml_node parent, std::string_view name) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    return {};
}

pugi::xml_attribute attr_local(pugi::xml_node node, std::string_view name) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        if (local_name(a.name()) == name) return a;
    return {};
}

}  // namespace mirukare::workbook

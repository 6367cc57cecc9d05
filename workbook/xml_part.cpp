#include "workbook/xml_part.hpp"

#include <cstring>

#include "workbook/errors.hpp"

namespace mirukare::workbook {

namespace {

constexpr unsigned PARSE_FLAGS = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                                 pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata_single;

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

}  // namespace

void parse_part(pugi::xml_document& doc, const std::string& xml, const std::string& part) {
    pugi::xml_parse_result result =
        doc.load_buffer(xml.data(), xml.size(), PARSE_FLAGS, pugi::encoding_auto);
    if (!result) throw WorkbookError(Cause::Corrupt, part + ": " + result.description());
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype) throw WorkbookError(Cause::Doctype, part);
    if (!doc.document_element()) throw WorkbookError(Cause::Corrupt, part);
}

std::string serialize_part(const pugi::xml_document& doc, std::size_t size_hint) {
    // A part stored as UTF-16 is written back as UTF-8; its declaration must say so.
    pugi::xml_node decl = doc.first_child();
    if (decl.type() == pugi::node_declaration) {
        pugi::xml_attribute enc = decl.attribute("encoding");
        if (enc && std::strcmp(enc.value(), "UTF-8") != 0 && std::strcmp(enc.value(), "utf-8") != 0)
            enc.set_value("UTF-8");
    }
    StringWriter w;
    w.out.reserve(size_hint + size_hint / 8 + 4096);
    doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return std::move(w.out);
}

std::string_view local_name(const char* name) {
    std::string_view s(name);
    auto colon = s.find(':');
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

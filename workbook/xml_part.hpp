#pragma once
// Parsing and writing one XML part as a pugixml DOM, refusing what we never accept.
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace mirukare::workbook {

// Parses `xml` into `doc`; throws WorkbookError naming `part` when the XML is broken,
// carries a DOCTYPE (no entity of any kind is expanded) or is not UTF-8/UTF-16.
void parse_part(pugi::xml_document& doc, const std::string& xml, const std::string& part);

// The document as UTF-8 text, declaration kept, no reformatting; `size_hint` is the
// expected size (the part's old size), to spare regrowing a large buffer.
std::string serialize_part(const pugi::xml_document& doc, std::size_t size_hint = 0);

// Element and attribute names without their namespace prefix.
std::string_view local_name(const char* name);
pugi::xml_node child_local(pugi::xml_node parent, std::string_view name);
pugi::xml_attribute attr_local(pugi::xml_node node, std::string_view name);

}  // namespace mirukare::workbook

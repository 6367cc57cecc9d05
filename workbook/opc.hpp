#pragma once
// The package's bookkeeping parts: [Content_Types].xml and the relationship parts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace mirukare::workbook {

struct Relationship {
    std::string id;
    std::string type;
    std::string target;    // as written
    bool external = false;
};

// The relationships part that belongs to `part` ("xl/workbook.xml" -> "xl/_rels/workbook.xml.rels").
std::string rels_part_of(const std::string& part);
// Resolves a relationship target against the part that holds the relationship;
// relative ("worksheets/sheet1.xml", "../x") and absolute ("/xl/...") targets both work.
std::string resolve_target(const std::string& source_part, const std::string& target);
// Whether a relationship type ends with the given kind ("/worksheet", "/styles", ...);
// transitional and strict namespaces alike.
bool rel_type_is(const std::string& type, std::string_view kind);

std::vector<Relationship> parse_relationships(const pugi::xml_document& doc);
// Removes the relationship with `id`; true when one was removed.
bool remove_relationship(pugi::xml_document& doc, const std::string& id);
// Adds a relationship and returns its new, unused id.
std::string add_relationship(pugi::xml_document& doc, const std::string& type, const std::string& target);

// Content types: an override names one part, a default covers an extension.
void remove_override(pugi::xml_document& content_types, const std::string& part);
void add_override(pugi::xml_document& content_types, const std::string& part, const std::string& type);

}  // namespace mirukare::workbook

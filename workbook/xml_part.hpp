#pragma once
// Parsing and writing one XML part as a pugixml DOM, refusing what we never accept.
#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace mirukare::workbook {

// Parts read whole into a DOM take many times their size in nodes (a tiny element
// costs over a hundred bytes): such a part may inflate to at most this, and the nodes
// of one workbook's DOM parts may cost at most DOM_BUDGET, so that a small file that
// inflates to hundreds of megabytes is refused instead of taking gigabytes.
inline constexpr std::uint64_t MAX_DOM_PART_SIZE = 64ull << 20;
inline constexpr std::uint64_t DOM_BUDGET = 256ull << 20;
// The memory a DOM of `xml` would take, estimated from its tags and attributes.
std::uint64_t dom_cost(std::string_view xml);
// Throws PartTooLarge naming `part` when its DOM would not fit `budget`, else takes
// its cost from `budget`. Throws BadText when a part that is not UTF-16 is no valid
// UTF-8, as Excel refuses it.
void admit_dom_part(std::string_view xml, const std::string& part, std::uint64_t& budget);

// Parses `xml` into `doc`; throws WorkbookError naming `part` when the XML is broken,
// carries a DOCTYPE (no entity of any kind is expanded), is not UTF-8/UTF-16 or would
// not fit `budget` (by default, a budget of its own).
void parse_part(pugi::xml_document& doc, const std::string& xml, const std::string& part,
                std::uint64_t* budget = nullptr);

// The document as UTF-8 text, declaration kept, no reformatting; `size_hint` is the
// expected size (the part's old size), to spare regrowing a large buffer.
std::string serialize_part(const pugi::xml_document& doc, std::size_t size_hint = 0);

// Element and attribute names without their namespace prefix.
std::string_view local_name(const char* name);
pugi::xml_node child_local(pugi::xml_node parent, std::string_view name);
pugi::xml_attribute attr_local(pugi::xml_node node, std::string_view name);

}  // namespace mirukare::workbook

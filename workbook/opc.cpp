/*
 * Provides the bookkeeping for an Open Packaging Conventions package. It locates a part's
 * relationships part, resolves and matches relationship targets and types, and edits relationship
 * and content-type documents held as pugixml DOMs. Part names here carry no leading slash while
 * content-type overrides store one, so comparisons strip the slash and additions add it.
 */
#include "workbook/opc.hpp"

#include <set>

#include "workbook/xml_part.hpp"

namespace mirukare::workbook {

namespace {

// Folds ASCII case only, independent of the C locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Drops every leading slash, so /xl/a.xml and //xl/a.xml both compare as xl/a.xml.
std::string strip_slash(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return std::string(s);
}

std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // Only a % followed by two hex digits is decoded: %41 gives A, while a stray % or %zz is
        // kept as written.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::string rels_part_of(const std::string& part) {
    auto slash = part.rfind('/');
    // A part at the package root keeps its relationships under _rels at the root: a.xml gives
    // _rels/a.xml.rels.
    if (slash == std::string::npos) return "_rels/" + part + ".rels";
    return part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
}

std::string resolve_target(const std::string& source_part, const std::string& target_in) {
    std::string target = percent_decode(target_in);
    auto hash = target.find('#');
    // Anything from # on is a fragment within the target, not part of its path.
    if (hash != std::string::npos) target.erase(hash);
    std::string joined;
    if (!target.empty() && target[0] == '/') {
        joined = target;
    } else {
        auto slash = source_part.rfind('/');
        std::string base = slash == std::string::npos ? "" : source_part.substr(0, slash + 1);
        joined = base + target;
    }
    // Segments are normalized: empty and . segments drop, and .. removes the previous segment but
    // stops at the root. Example: source xl/worksheets/sheet1.xml with target ../drawings/d1.xml
    // joins to xl/worksheets/../drawings/d1.xml and resolves to xl/drawings/d1.xml, with no
    // leading slash.
    std::vector<std::string> segs;
    std::size_t i = 0;
    // The <= makes the text after the last slash a segment too. When no slash remains, next
    // becomes the size and i moves past it.
    while (i <= joined.size()) {
        auto next = joined.find('/', i);
        if (next == std::string::npos) next = joined.size();
        std::string seg = joined.substr(i, next - i);
        if (seg == "..") {
            if (!segs.empty()) segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(seg);
        }
        i = next + 1;
    }
    std::string out;
    for (const auto& s : segs) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

bool rel_type_is(const std::string& type, std::string_view kind) {
    // The last kind.size()+1 characters must be a slash followed by kind in any case. So kind
    // worksheet matches a type ending in /worksheet but not one ending in xworksheet.
    if (type.size() < kind.size() + 1) return false;
    std::string_view tail(type.data() + type.size() - kind.size() - 1, kind.size() + 1);
    return tail[0] == '/' && iequals(tail.substr(1), kind);
}

std::vector<Relationship> parse_relationships(const pugi::xml_document& doc) {
    std::vector<Relationship> out;
    for (pugi::xml_node r = doc.document_element().first_child(); r; r = r.next_sibling()) {
        // Matching by local name accepts prefixed Relationship elements, and a missing attribute
        // reads as an empty string.
        if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
        Relationship rel;
        rel.id = r.attribute("Id").value();
        rel.type = r.attribute("Type").value();
        rel.target = r.attribute("Target").value();
        rel.external = iequals(r.attribute("TargetMode").value(), "External");
        out.push_back(std::move(rel));
    }
    return out;
}

bool remove_relationship(pugi::xml_document& doc, const std::string& id) {
    pugi::xml_node root = doc.document_element();
    for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
        // Only the first element with that Id is removed, and the loop stops at once, so it never
        // steps on from a removed node.
        if (r.type() == pugi::node_element && id == r.attribute("Id").value()) {
            root.remove_child(r);
            return true;
        }
    }
    return false;
}

std::string add_relationship(pugi::xml_document& doc, const std::string& type, const std::string& target) {
    pugi::xml_node root = doc.document_element();
    std::set<std::string> used;
    for (const auto& r : parse_relationships(doc)) used.insert(r.id);
    std::string id;
    // Takes the smallest free rIdN counting from 1: with rId1 and rId3 in use it returns rId2.
    for (int n = 1;; ++n) {
        id = "rId" + std::to_string(n);
        if (!used.count(id)) break;
    }
    std::string prefix;
    std::string_view root_name(root.name());
    // The new element reuses the root's namespace prefix, if any, so it lands in the same
    // namespace as its siblings. No TargetMode is written, so the target is internal.
    if (auto colon = root_name.find(':'); colon != std::string_view::npos)
        prefix = std::string(root_name.substr(0, colon + 1));
    pugi::xml_node r = root.append_child((prefix + "Relationship").c_str());
    r.append_attribute("Id") = id.c_str();
    r.append_attribute("Type") = type.c_str();
    r.append_attribute("Target") = target.c_str();
    return id;
}

void remove_override(pugi::xml_document& ct, const std::string& part) {
    pugi::xml_node root = ct.document_element();
    for (pugi::xml_node o = root.first_child(); o;) {
        // The next sibling is taken before any removal, and every matching override is removed,
        // not just the first.
        pugi::xml_node next = o.next_sibling();
        if (o.type() == pugi::node_element && local_name(o.name()) == "Override" &&
            iequals(strip_slash(o.attribute("PartName").value()), part))
            root.remove_child(o);
        o = next;
    }
}

void add_override(pugi::xml_document& ct, const std::string& part, const std::string& type) {
    // Removing first leaves the part with a single override.
    remove_override(ct, part);
    pugi::xml_node root = ct.document_element();
    std::string prefix;
    std::string_view root_name(root.name());
    if (auto colon = root_name.find(':'); colon != std::string_view::npos)
        prefix = std::string(root_name.substr(0, colon + 1));
    pugi::xml_node o = root.append_child((prefix + "Override").c_str());
    o.append_attribute("PartName") = ("/" + part).c_str();
    o.append_attribute("ContentType") = type.c_str();
}

}  // namespace mirukare::workbook

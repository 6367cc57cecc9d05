/*
 * Reads the workbook part and its relationships into a WorkbookInfo, and asks for a full
 * recalculation when the file is opened. read_workbook_info finds the workbook part and records
 * its namespace, the shared strings, styles and calc chain parts, the date system and the active
 * tab. It also records each sheet in document order with its kind and part.
 * request_full_calculation works on the info that reader returned: it uses the calc chain names
 * stored there to delete that part and its references, then sets fullCalcOnLoad.
 */
#include "workbook/workbook_part.hpp"

#include <cstring>

#include "workbook/errors.hpp"
#include "workbook/opc.hpp"
#include "workbook/xml_part.hpp"

namespace mirukare::workbook {

namespace {

// Only the exact texts "1" and "true" count; an absent attribute reads as "" and so as false.
bool xml_true(const char* v) { return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0; }

// Maps a relationship type to a sheet kind: both macro sheet types give Macrosheet, and anything
// unmatched gives Unknown.
SheetKind kind_of(const std::string& type) {
    if (rel_type_is(type, "worksheet")) return SheetKind::Worksheet;
    if (rel_type_is(type, "chartsheet")) return SheetKind::Chartsheet;
    if (rel_type_is(type, "dialogsheet")) return SheetKind::Dialogsheet;
    if (rel_type_is(type, "xlMacrosheet") || rel_type_is(type, "xlIntlMacrosheet")) return SheetKind::Macrosheet;
    return SheetKind::Unknown;
}

constexpr const char* STRICT_MAIN_NS = "http://purl.oclc.org/ooxml/spreadsheetml/main";

}  // namespace

// Returns a pointer into sheets that stays valid while that vector is unchanged; chart, dialog and
// macro sheets are skipped, so the first worksheet need not be the first tab.
const SheetRef* WorkbookInfo::first_worksheet() const {
    for (const auto& s : sheets)
        if (s.kind == SheetKind::Worksheet) return &s;
    return nullptr;
}

// The name must match exactly, byte for byte.
const SheetRef* WorkbookInfo::worksheet_named(const std::string& name) const {
    for (const auto& s : sheets)
        if (s.kind == SheetKind::Worksheet && s.name == name) return &s;
    return nullptr;
}

// The package relationships name the workbook through their first internal officeDocument
// relationship. When there is none, or its target is absent, xl/workbook.xml is used, and if that
// is absent too the package is refused with MissingPart.
WorkbookInfo read_workbook_info(Package& pkg) {
    WorkbookInfo info;
    if (pkg.has("_rels/.rels")) {
        for (const auto& r : parse_relationships(pkg.dom("_rels/.rels")))
            if (!r.external && rel_type_is(r.type, "officeDocument")) {
                info.workbook_part = resolve_target("", r.target);
                break;
            }
    }
    if (info.workbook_part.empty() || !pkg.has(info.workbook_part)) {
        if (!pkg.has("xl/workbook.xml")) throw WorkbookError(Cause::MissingPart, "xl/workbook.xml");
        info.workbook_part = "xl/workbook.xml";
    }
    pugi::xml_document& wb = pkg.dom(info.workbook_part);
    pugi::xml_node root = wb.document_element();
    // The root is matched by local name, so a prefixed root is accepted; its namespace comes from
    // the xmlns declaration for that prefix, e.g. the root "x:workbook" reads "xmlns:x".
    if (local_name(root.name()) != "workbook") throw WorkbookError(Cause::Corrupt, info.workbook_part);
    std::string_view root_name(root.name());
    std::string xmlns_attr = "xmlns";
    if (auto colon = root_name.find(':'); colon != std::string_view::npos) {
        xmlns_attr += ':';
        xmlns_attr += root_name.substr(0, colon);
    }
    info.main_ns = root.attribute(xmlns_attr.c_str()).value();
    info.strict = info.main_ns == STRICT_MAIN_NS;

    std::vector<Relationship> rels;
    std::string rels_part = rels_part_of(info.workbook_part);
    if (pkg.has(rels_part)) rels = parse_relationships(pkg.dom(rels_part));
    auto rel_by_id = [&](const std::string& id) -> const Relationship* {
        for (const auto& r : rels)
            if (r.id == id) return &r;
        return nullptr;
    };
    // The relationship namespace is the first internal relationship's type up to its last slash.
    // For shared strings and styles, only the first relationship whose target exists counts, while
    // the calc chain's target and id are kept without checking that the part exists.
    for (const auto& r : rels) {
        if (r.external) continue;
        if (info.rel_ns.empty()) {
            auto slash = r.type.rfind('/');
            if (slash != std::string::npos) info.rel_ns = r.type.substr(0, slash);
        }
        std::string target = resolve_target(info.workbook_part, r.target);
        if (rel_type_is(r.type, "sharedStrings") && info.shared_strings_part.empty() && pkg.has(target))
            info.shared_strings_part = target;
        else if (rel_type_is(r.type, "styles") && info.styles_part.empty() && pkg.has(target))
            info.styles_part = target;
        else if (rel_type_is(r.type, "calcChain") && info.calc_chain_part.empty()) {
            info.calc_chain_part = target;
            info.calc_chain_rel_id = r.id;
        }
    }
    // With no internal relationship to learn from, the namespace falls back by conformance class.
    if (info.rel_ns.empty())
        info.rel_ns = info.strict ? "http://purl.oclc.org/ooxml/officeDocument/relationships"
                                  : "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

    if (pugi::xml_node pr = child_local(root, "workbookPr"))
        info.date1904 = xml_true(pr.attribute("date1904").value());
    // activeTab comes from the first workbookView only, and is 0 when absent.
    if (pugi::xml_node views = child_local(root, "bookViews"))
        if (pugi::xml_node view = child_local(views, "workbookView"))
            info.active_tab = view.attribute("activeTab").as_uint(0);

    // A missing sheets element gives a null node, so the loop adds no sheet. Each sheet element is
    // kept in order, and one whose id names no internal relationship keeps the kind and part
    // SheetRef starts with.
    pugi::xml_node sheets = child_local(root, "sheets");
    for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element || local_name(s.name()) != "sheet") continue;
        SheetRef ref;
        ref.name = s.attribute("name").value();
        ref.state = s.attribute("state").value();
        // The id attribute is found by local name, whatever prefix the relationships namespace
        // has.
        if (const Relationship* r = rel_by_id(attr_local(s, "id").value()); r && !r->external) {
            ref.kind = kind_of(r->type);
            ref.part = resolve_target(info.workbook_part, r->target);
        }
        info.sheets.push_back(std::move(ref));
    }
    return info;
}

// The calc chain part, its relationship from the workbook and its content-type override are
// removed together, and the info is cleared, so a second call skips this step.
void request_full_calculation(Package& pkg, WorkbookInfo& info) {
    if (!info.calc_chain_part.empty()) {
        pkg.remove(info.calc_chain_part);
        std::string rels_part = rels_part_of(info.workbook_part);
        if (pkg.has(rels_part)) {
            auto& rels = pkg.dom(rels_part);
            // The relationships part is marked dirty only when a relationship was actually
            // removed.
            if (remove_relationship(rels, info.calc_chain_rel_id)) pkg.mark_dirty(rels_part);
        }
        if (pkg.has(CONTENT_TYPES_PART)) {
            auto& ct = pkg.dom(CONTENT_TYPES_PART);
            remove_override(ct, info.calc_chain_part);
            pkg.mark_dirty(CONTENT_TYPES_PART);
        }
        info.calc_chain_part.clear();
        info.calc_chain_rel_id.clear();
    }
    pugi::xml_document& wb = pkg.dom(info.workbook_part);
    pugi::xml_node root = wb.document_element();
    pugi::xml_node calc = child_local(root, "calcPr");
    if (!calc) {
        std::string_view root_name(root.name());
        std::string prefix;
        if (auto colon = root_name.find(':'); colon != std::string_view::npos)
            prefix = std::string(root_name.substr(0, colon + 1));
        // calcPr sits after definedNames and before everything that may follow it.
        static const char* const after[] = {"oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr",
                                            "smartTagTypes", "webPublishing", "fileRecoveryPr",
                                            "webPublishObjects", "extLst"};
        // before is the first child whose local name is in the list; calcPr is inserted ahead of
        // it, or appended when there is none, and takes the root's prefix.
        pugi::xml_node before;
        for (pugi::xml_node c = root.first_child(); c && !before; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) continue;
            for (const char* n : after)
                if (local_name(c.name()) == n) {
                    before = c;
                    break;
                }
        }
        std::string name = prefix + "calcPr";
        calc = before ? root.insert_child_before(name.c_str(), before) : root.append_child(name.c_str());
    }
    // fullCalcOnLoad is set to "1" whether or not calcPr existed, and the workbook part is marked
    // dirty in every case.
    pugi::xml_attribute full = calc.attribute("fullCalcOnLoad");
    if (!full) full = calc.append_attribute("fullCalcOnLoad");
    full.set_value("1");
    pkg.mark_dirty(info.workbook_part);
}

}  // namespace mirukare::workbook

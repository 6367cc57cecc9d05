// The streamed sheet rewrite against the whole-sheet DOM: the same edits must give the
// same sheet, whatever the part's XML looks like around them.
#include <gtest/gtest.h>

#include "test_dir.hpp"
#include "workbook/errors.hpp"
#include "workbook/package.hpp"
#include "workbook/shared_strings.hpp"
#include "workbook/sheet_splice.hpp"
#include "workbook/workbook_part.hpp"
#include "workbook/xml_part.hpp"
#include "xlsx_builder.hpp"

using namespace mirukare;
using namespace mirukare::testing;
using workbook::SheetExtent;
using workbook::Worksheet;

namespace {

const std::string PART = "xl/worksheets/sheet1.xml";

// A sheet with a prefix on its elements, rows and cells without numbers, a shared
// formula group across rows, markup that looks like a row end inside texts, and rows
// with gaps between them.
std::string awkward_sheet() {
    const std::string ns = MAIN_NS;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<x:worksheet xmlns:x=\"" + ns + "\"><x:dimension ref=\"A1:C9\"/>"
           "<!-- rows follow --><x:sheetData>"
           "<x:row r=\"1\" spans=\"1:3\"><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>件名</x:t></x:is></x:c>"
           "<x:c r=\"B1\" t=\"s\"><x:v>0</x:v></x:c><x:c r=\"C1\"><x:v>7</x:v></x:c></x:row>\n"
           "<x:row r=\"2\" spans=\"1:3\"><x:c r=\"A2\"><x:f t=\"shared\" ref=\"A2:A5\" si=\"0\">C2*2</x:f><x:v>2</x:v></x:c>"
           "<x:c r=\"C2\"><x:v>1</x:v></x:c></x:row>"
           "<x:row r=\"3\"><x:c r=\"A3\"><x:f t=\"shared\" si=\"0\"/><x:v>4</x:v></x:c><x:c r=\"C3\"><x:v>2</x:v></x:c></x:row>"
           "<x:row r=\"4\" ht=\"20\" customHeight='1'><!-- </x:row> -->"
           "<x:c r=\"A4\"><x:f t=\"shared\" si=\"0\"/><x:v>6</x:v></x:c>"
           "<x:c r=\"B4\" t=\"inlineStr\"><x:is><x:t><![CDATA[</x:row><x:row r=\"99\">]]></x:t></x:is></x:c></x:row>"
           "<x:row r=\"5\"><x:c r=\"A5\"><x:f t=\"shared\" si=\"0\"/><x:v>8</x:v></x:c><x:c r=\"C5\"><x:v>4</x:v></x:c></x:row>"
           "<x:row><x:c><x:v>1</x:v></x:c><x:c><x:v>2</x:v></x:c><x:c t=\"inlineStr\"><x:is><x:t>a &amp; b</x:t></x:is></x:c></x:row>"
           "<x:row r=\"9\" spans=\"2:2\"><x:c r=\"B9\" s=\"1\"><x:v>45383</x:v></x:c>"
           "<x:extLst><x:ext uri=\"{x}\"/></x:extLst></x:row>"
           "</x:sheetData><x:pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
           "</x:worksheet>";
}

struct Opened {
    explicit Opened(const std::filesystem::path& p)
        : pkg(workbook::Package::open(p)), info(workbook::read_workbook_info(pkg)),
          sst(workbook::read_shared_strings(pkg, info.shared_strings_part)), styles(pkg, info) {}
    workbook::SheetContext ctx() { return {sst, styles, info.date1904}; }
    workbook::Package pkg;
    workbook::WorkbookInfo info;
    std::vector<std::string> sst;
    workbook::StyleEditor styles;
};

std::string canonical(const std::string& xml) {
    pugi::xml_document doc;
    workbook::parse_part(doc, xml, PART);
    return workbook::serialize_part(doc);
}

class SheetSplice : public TempDirTest {
protected:
    std::filesystem::path book(const std::string& sheet) {
        Book b;
        b.sheets = {{"Sheet1", sheet}};
        b.shared_strings = "<si><t>ID</t></si>";
        auto p = path("book.xlsx");
        write_book(p, b);
        return p;
    }
    // The part after the edits, made by the whole-sheet DOM.
    std::string by_dom(const std::filesystem::path& p, const std::vector<std::uint32_t>& rows,
                       const workbook::RowEditor& edit, bool* changed = nullptr) {
        Opened o(p);
        Worksheet ws(o.pkg, PART, o.sst, o.styles, o.info.date1904);
        for (auto r : rows) edit(ws, r);
        if (changed) *changed = ws.changed();
        ws.store();
        return o.pkg.read(PART);
    }
    // The same by the splice; `predicted` overrides the extent the caller would give.
    std::string by_splice(const std::filesystem::path& p, const std::vector<std::uint32_t>& rows,
                          const workbook::RowEditor& edit, workbook::SplicedSheet* result = nullptr,
                          std::optional<SheetExtent> predicted = std::nullopt) {
        Opened o(p);
        auto idx = *o.pkg.zip().find(PART);
        auto ctx = o.ctx();
        auto scan = workbook::scan_sheet(o.pkg.zip(), idx, PART, {}, ctx);
        EXPECT_TRUE(scan.streamable);
        // The caller's prediction: the sheet's extent and every cell the edits write.
        SheetExtent x = scan.extent;
        if (predicted) {
            x = *predicted;
        } else {
            for (auto r : rows) {
                auto one = workbook::row_sheet(scan, r, "", PART, ctx);
                edit(*one, r);
                if (one->max_row()) {
                    x.include(one->min_row(), one->min_col());
                    x.include(one->max_row(), one->max_col());
                }
            }
        }
        auto out = workbook::splice_sheet(o.pkg.zip(), idx, PART, scan, ctx, rows, edit, x);
        std::string xml = out.archive->read(0);
        if (result) *result = std::move(out);
        return xml;
    }
};

TEST_F(SheetSplice, TheSameSheetAsTheWholeSheetDomGives) {
    auto p = book(awkward_sheet());
    // Row 2's master goes (its children in 3..5 get their own formulas), row 4 gains a
    // text after its CDATA cell, the numberless row (6) changes in its middle, row 7 is
    // new between 6 and 9, row 9 gets a cell before its extension list, 12 is appended.
    const std::vector<std::uint32_t> rows = {2, 4, 6, 7, 9, 12};
    workbook::RowEditor edit = [](Worksheet& ws, std::uint32_t r) {
        switch (r) {
            case 2: ws.set_text(2, 1, "over the master"); break;
            case 4: ws.set_text(4, 4, "  spaced\ttext "); ws.set_style(4, 1, 1); break;
            case 6: ws.set_number(6, 2, 2.5); ws.clear_value(6, 3); break;
            case 7: ws.set_text(7, 2, "new row"); ws.set_formula(7, 3, "B7&\"x\""); break;
            case 9: ws.set_text(9, 5, "after B9"); ws.copy_value(9, 2, 9, 1); break;
            case 12: ws.set_text(12, 1, "<appended & escaped>"); break;
        }
    };
    bool dom_changed = false;
    const std::string dom = by_dom(p, rows, edit, &dom_changed);
    workbook::SplicedSheet result;
    const std::string spliced = by_splice(p, rows, edit, &result);
    EXPECT_TRUE(dom_changed);
    EXPECT_TRUE(result.changed);
    EXPECT_TRUE(result.formulas_changed);
    EXPECT_EQ(canonical(spliced), canonical(dom));
    // Untouched rows are the original bytes, quotes, comments and all.
    EXPECT_NE(spliced.find("<x:row r=\"1\" spans=\"1:3\"><x:c r=\"A1\" t=\"inlineStr\">"), std::string::npos);
    EXPECT_NE(spliced.find("<!-- rows follow -->"), std::string::npos);
    EXPECT_NE(spliced.find("<x:dimension ref=\"A1:E12\"/>"), std::string::npos) << spliced;
}

TEST_F(SheetSplice, EditsThatChangeNothingLeaveNothingChanged) {
    auto p = book(awkward_sheet());
    workbook::SplicedSheet result;
    const std::string spliced = by_splice(p, {1, 3, 20}, [](Worksheet& ws, std::uint32_t r) {
        if (r == 1) ws.set_style(1, 1, 0);  // already 0
        if (r == 20) ws.clear_value(20, 1);  // nothing there
    }, &result);
    EXPECT_FALSE(result.changed);
    EXPECT_FALSE(result.formulas_changed);
    Opened o(p);
    EXPECT_EQ(spliced, o.pkg.read(PART));
}

TEST_F(SheetSplice, AnEmptySheetDataOpensForNewRowsAndAWrongExtentIsCorrected) {
    auto p = book(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet xmlns=\"") + MAIN_NS +
                  "\"><dimension ref=\"A1\"/><sheetData/></worksheet>");
    const std::vector<std::uint32_t> rows = {1, 3};
    workbook::RowEditor edit = [](Worksheet& ws, std::uint32_t r) { ws.set_text(r, r + 1, "x" + std::to_string(r)); };
    workbook::SplicedSheet result;
    // Predicted too small: the part is spliced again with the extent the edits reached.
    const std::string spliced = by_splice(p, rows, edit, &result, SheetExtent{1, 1, 1, 1});
    EXPECT_EQ(canonical(spliced), canonical(by_dom(p, rows, edit)));
    EXPECT_NE(spliced.find("<dimension ref=\"B1:D3\"/>"), std::string::npos) << spliced;
}

TEST_F(SheetSplice, RowsAndCellsOutOfOrderAreRefusedAsTheDomRefusesThem) {
    for (const std::string& data : {row(3, num("A3", "1")) + row(2, num("A2", "1")), row(2, num("A5", "1"))}) {
        auto p = book(data);
        Opened o(p);
        auto ctx = o.ctx();
        EXPECT_THROW(workbook::scan_sheet(o.pkg.zip(), *o.pkg.zip().find(PART), PART, {}, ctx),
                     workbook::WorkbookError)
            << data;
        EXPECT_THROW(Worksheet(o.pkg, PART, o.sst, o.styles, o.info.date1904), workbook::WorkbookError) << data;
    }
}

}  // namespace

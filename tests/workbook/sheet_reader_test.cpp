/*
 * Tests read_sheet_table, which turns the first worksheet of an xlsx file into a SheetTable of
 * text cells. Each test builds a workbook with the xlsx_builder helpers, writes it into the test's
 * temporary folder, and reads it back with a zero-based header row index or with no header. The
 * cases check how columns are named from the header row, how numbers, booleans, errors, dates,
 * inline and shared strings become text, and how missing, damaged or hostile files fail with a
 * ReadError naming the cause. The last tests cover is_date_format and the _xHHHH_ escape encoder
 * and decoder that the reader and sheet writer share.
 */
#include "workbook/sheet_reader.hpp"

#include <gtest/gtest.h>

#include <zip.h>

#include "test_dir.hpp"
#include "xlsx_builder.hpp"
#include "workbook/cell_text.hpp"
#include "workbook/styles.hpp"

using namespace mirukare;
using namespace mirukare::testing;
using workbook::read_sheet_table;
using workbook::ReadError;

namespace {

// Fixture that writes each built book to the same book.xlsx, so every read call replaces the
// previous file.
class ReaderTest : public TempDirTest {
protected:
    // The optional name pointer receives the name of the sheet that was read.
    core::SheetTable read(const Book& b, std::optional<std::size_t> header, std::string* name = nullptr) {
        auto p = path("book.xlsx");
        write_book(p, b);
        return read_sheet_table(p, header, name);
    }
    // Returns the ReadError message, or "(no error)" when the read succeeds, so a find on the
    // expected words fails with a readable value. Exceptions other than ReadError are not caught
    // and fail the test.
    std::string read_error(const std::filesystem::path& p, std::optional<std::size_t> header = 0) {
        try {
            read_sheet_table(p, header);
        } catch (const ReadError& e) {
            return e.what();
        }
        return "(no error)";
    }
};

// Missing cells show as "<missing>", which keeps them apart from cells that read as an empty
// string.
std::vector<std::string> texts(const core::SheetTable& t, std::size_t r) {
    std::vector<std::string> out;
    for (const auto& c : t.row(r)) out.push_back(c.value_or("<missing>"));
    return out;
}

// Header index 3 is zero-based and counts absent sheet rows, so sheet row 4 is the header. The
// empty D4 becomes "Unnamed: 3" after its zero-based position. The second "備考" becomes "備考.2"
// because G4 already holds "備考.1". The data rows are sheet rows 5 to 8, and the absent row 7 comes
// back as seven empty strings. Rows 9 and 100, which hold only formatting or formulas with empty
// results, add no rows. Cell text is not trimmed.
TEST_F(ReaderTest, HeaderBelowTitleBlockWithBlankAndFormattedRows) {
    Book b;
    std::string rows = row(1, istr("A1", "予定表")) + row(3, istr("A3", "作成: 総務")) +
                       row(4, istr("A4", "開始日") + istr("B4", "タスク") + istr("C4", "備考") + istr("E4", "備考") +
                                  istr("F4", "開始\n時刻") + istr("G4", "備考.1")) +
                       row(5, num("A5", "45383", "1") + istr("B5", "  会議  ")) +
                       row(6, num("A6", "45384", "1") + istr("B6", "出張")) +
                       row(8, num("A8", "45386", "1") + istr("B8", "研修")) +
                       // Only formatting and formulas whose results are empty texts below.
                       "<row r=\"9\"><c r=\"A9\" s=\"1\"/><c r=\"B9\" t=\"str\"><f>IF(A9=\"\",\"\",A9)</f><v></v></c></row>"
                       "<row r=\"100\" s=\"1\" customFormat=\"1\"><c r=\"C100\" s=\"9\"/></row>";
    b.sheets = {{"Sheet1", rows}};
    auto t = read(b, 3);
    ASSERT_EQ(t.columns(), (std::vector<std::string>{"開始日", "タスク", "備考", "Unnamed: 3", "備考.2", "開始\n時刻",
                                                     "備考.1"}));
    ASSERT_EQ(t.size(), 4u);  // sheet rows 5..8
    EXPECT_EQ(texts(t, 0)[0], "2024-04-01 00:00:00");
    EXPECT_EQ(texts(t, 0)[1], "  会議  ");
    EXPECT_EQ(texts(t, 2), std::vector<std::string>(7, ""));  // blank sheet row 7
    EXPECT_EQ(texts(t, 3)[1], "研修");
    EXPECT_EQ(t.row(0).size(), 7u);
}

// With header index 1 the header is the last row, which gives columns and no data. Index 2 is past
// the end and raises an error whose message names the header row.
TEST_F(ReaderTest, HeaderRowAtAndBelowTheLastRow) {
    Book b;
    b.sheets = {{"Sheet1", row(1, istr("A1", "x")) + row(2, istr("A2", "ID") + istr("B2", "名前"))}};
    auto t = read(b, 1);
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"ID", "名前"}));
    EXPECT_TRUE(t.empty());
    EXPECT_NE(read_error(path("book.xlsx"), 2).find("見出し行"), std::string::npos);
}

// The first sheet holds only a formatted empty cell. For no header, header 0 and header 5 alike it
// gives no columns and no rows, and Sheet2 is never read.
TEST_F(ReaderTest, EmptyFirstWorksheetGivesAnEmptyTable) {
    Book b;
    b.sheets = {{"Sheet1", "<row r=\"3\" s=\"1\" customFormat=\"1\"><c r=\"B3\" s=\"1\"/></row>"},
                {"Sheet2", row(1, istr("A1", "not read"))}};
    for (std::optional<std::size_t> h : {std::optional<std::size_t>{}, std::optional<std::size_t>{0},
                                         std::optional<std::size_t>{5}}) {
        auto t = read(b, h);
        EXPECT_EQ(t.column_count(), 0u);
        EXPECT_TRUE(t.empty());
    }
}

// Without a header every sheet row is data. The width comes from the rightmost cell, column C, so
// it is 3, and absent cells read as empty strings.
TEST_F(ReaderTest, WithoutHeaderEveryRowIsData) {
    Book b;
    b.sheets = {{"Sheet1", row(1, istr("A1", "a")) + row(2, istr("C2", "c")) + row(3, num("B3", "7"))}};
    auto t = read(b, std::nullopt);
    ASSERT_EQ(t.size(), 3u);
    ASSERT_EQ(t.column_count(), 3u);
    EXPECT_EQ(texts(t, 0), (std::vector<std::string>{"a", "", ""}));
    EXPECT_EQ(texts(t, 1), (std::vector<std::string>{"", "", "c"}));
    EXPECT_EQ(texts(t, 2), (std::vector<std::string>{"", "7", ""}));
}

// Each case puts one cell in A2 under header A1. B3 adds a second data row, so the table has two
// rows even when A2 reads as empty. With the builder's styles, serial 45383 reads as 2024-04-01
// under styles 1, 4 and 8, stays a number under 5 and 6, and fractions read as times under 3 and
// 7. A formula with no cached value reads as "". Serial 61 reads as 1900-03-01 because the 1900
// base counts a day 60. A negative serial stays a number even under a date style. _x005F_ escapes
// the underscore, so "_x005F_x0041_" reads back as the literal "_x0041_".
TEST_F(ReaderTest, TextFormsOfValues) {
    struct Case {
        std::string cell;
        std::string text;
    } cases[] = {
        {num("A2", "5"), "5"},
        {num("A2", "5.0"), "5"},
        {num("A2", "-12"), "-12"},
        {num("A2", "1.5"), "1.5"},
        {num("A2", "0.1"), "0.1"},
        {num("A2", "1E-7"), "1e-07"},
        {num("A2", "123456789012"), "123456789012"},
        {"<c r=\"A2\" t=\"b\"><v>1</v></c>", "TRUE"},
        {"<c r=\"A2\" t=\"b\"><v>0</v></c>", "FALSE"},
        {"<c r=\"A2\" t=\"e\"><v>#N/A</v></c>", "#N/A"},
        {"<c r=\"A2\"><f>1+5</f><v>6</v></c>", "6"},
        {"<c r=\"A2\"><f>1+5</f></c>", ""},
        {"<c r=\"A2\" t=\"str\"><f>\"a\"&amp;\"b\"</f><v>a&amp;b</v></c>", "a&b"},
        {num("A2", "45383", "1"), "2024-04-01 00:00:00"},
        {num("A2", "45383.5729166667", "2"), "2024-04-01 13:45:00"},
        {num("A2", "0.5729166667", "3"), "13:45:00"},
        {num("A2", "45383", "4"), "2024-04-01 00:00:00"},
        {num("A2", "45383", "5"), "45383"},
        {num("A2", "45383", "6"), "45383"},
        {num("A2", "0.25", "7"), "06:00:00"},
        {num("A2", "45383", "8"), "2024-04-01 00:00:00"},
        {num("A2", "1", "1"), "1900-01-01 00:00:00"},
        {num("A2", "61", "1"), "1900-03-01 00:00:00"},
        {num("A2", "-3", "1"), "-3"},
        {"<c r=\"A2\" t=\"d\"><v>2024-04-01T13:45:00</v></c>", "2024-04-01 13:45:00"},
        {"<c r=\"A2\" t=\"inlineStr\"><is><r><t>太</t></r><r><t xml:space=\"preserve\">字 </t></r></is></c>", "太字 "},
        {"<c r=\"A2\" t=\"inlineStr\"><is><t> </t></is></c>", " "},
        {"<c r=\"A2\" t=\"inlineStr\"><is><t><![CDATA[<&>]]></t></is></c>", "<&>"},
        {"<c r=\"A2\" t=\"inlineStr\"><is><t>a_x000D_b_x005F_x0041_</t></is></c>", "a\rb_x0041_"},
    };
    for (const auto& c : cases) {
        Book b;
        b.sheets = {{"Sheet1", row(1, istr("A1", "h")) + row(2, c.cell) + row(3, istr("B3", "end"))}};
        auto t = read(b, 0);
        // The cell XML goes into the failure message, so a failing case names itself.
        ASSERT_EQ(t.size(), 2u) << c.cell;
        EXPECT_EQ(t.at(0, 0).value_or("<missing>"), c.text) << c.cell;
    }
}

// In the 1904 date base, serial 43921 is 45383 − 1462 and reads as 2024-04-01. Only a header cell
// holding a date sets date_header. A time-styled header reads "12:00:00", and a plain number
// header reads "3". A date serial of 0 reads as the bare time "00:00:00".
TEST_F(ReaderTest, Dates1904AndDateHeaderMark) {
    Book b;
    b.workbook_pr = "date1904=\"1\"";
    b.sheets = {{"Sheet1", row(1, num("A1", "43921", "1") + istr("B1", "名") + num("C1", "0.5", "3") + num("D1", "3")) +
                               row(2, num("A2", "0", "1") + num("B2", "43921.5", "2"))}};
    auto t = read(b, 0);
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"2024-04-01 00:00:00", "名", "12:00:00", "3"}));
    EXPECT_TRUE(t.date_header(0));
    EXPECT_FALSE(t.date_header(1));
    EXPECT_FALSE(t.date_header(2));
    EXPECT_FALSE(t.date_header(3));
    EXPECT_EQ(texts(t, 0)[0], "00:00:00");
    EXPECT_EQ(texts(t, 0)[1], "2024-04-01 12:00:00");
}

// Item 1 joins its two runs into "会議", and the phonetic rPh text is dropped from items 1 and 2.
// Item 3 decodes _x000D_ before the newline into "\r\n". The empty item 4 in D2 does not widen the
// table, so only three columns exist, and the blank header cells B1 and C1 become "Unnamed: 1" and
// "Unnamed: 2".
TEST_F(ReaderTest, SharedStringsJoinRunsAndSkipPhonetics) {
    Book b;
    b.shared_strings =
        "<si><t>予定</t></si>"
        "<si><r><rPr><b/></rPr><t>会</t></r><r><t>議</t></r><rPh sb=\"0\" eb=\"2\"><t>カイギ</t></rPh>"
        "<phoneticPr fontId=\"1\"/></si>"
        "<si><t>東京</t><rPh sb=\"0\" eb=\"2\"><t>トウキョウ</t></rPh></si>"
        "<si><t>line_x000D_\nnext</t></si><si><t/></si>";
    b.sheets = {{"Sheet1", row(1, "<c r=\"A1\" t=\"s\"><v>0</v></c>") +
                               row(2, "<c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\" t=\"s\"><v>2</v></c>"
                                      "<c r=\"C2\" t=\"s\"><v>3</v></c><c r=\"D2\" t=\"s\"><v>4</v></c>")}};
    auto t = read(b, 0);
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"予定", "Unnamed: 1", "Unnamed: 2"}));
    EXPECT_EQ(texts(t, 0), (std::vector<std::string>{"会議", "東京", "line\r\nnext"}));
}

// One shared string reaches every cell that uses it (a row above the header, the header,
// data rows), also in a row that lists its cells out of column order or one column twice
// (the last wins); an empty shared string widens nothing.
TEST_F(ReaderTest, SharedStringsReusedAndCellsOutOfOrder) {
    Book b;
    b.shared_strings = "<si><t>件名</t></si><si><t>会議</t></si><si><t/></si>";
    // Builds a cell that refers to shared string idx.
    const auto s = [](const char* ref, int idx) {
        return std::string("<c r=\"") + ref + "\" t=\"s\"><v>" + std::to_string(idx) + "</v></c>";
    };
    // Header index 1 makes row 2 the header, so row 1 is skipped. In row 3, C3 appears twice and
    // the inline "後" listed last wins over the shared string, while E3 holds the empty item and
    // adds no column.
    b.sheets = {{"Sheet1", row(1, s("A1", 1)) + row(2, s("B2", 0) + istr("A2", "日付")) +
                               row(3, s("C3", 1) + s("A3", 1) + istr("C3", "後") + s("E3", 2)) + row(4, s("B4", 1))}};
    auto t = read(b, 1);
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"日付", "件名", "Unnamed: 2"}));
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(texts(t, 0), (std::vector<std::string>{"会議", "", "後"}));
    EXPECT_EQ(texts(t, 1), (std::vector<std::string>{"", "会議", ""}));

    // The table has items 0 to 2, so index 3 is one past the end and 4000000000 is far past it.
    // Both must be reported as damage, not read out of range.
    for (const char* index : {"3", "4000000000"}) {
        b.sheets = {{"Sheet1", row(1, istr("A1", "h")) + row(2, std::string("<c r=\"A2\" t=\"s\"><v>") + index + "</v></c>")}};
        write_book(path("bad.xlsx"), b);
        EXPECT_NE(read_error(path("bad.xlsx")).find("壊れ"), std::string::npos) << index;
    }
}

// The active tab is the second sheet, yet the first is read. Relationship targets given as
// absolute paths under /xl/worksheets/ must resolve too.
TEST_F(ReaderTest, FirstWorksheetWhateverIsActiveAndAbsoluteTargets) {
    Book b;
    b.sheets = {{"予定", row(1, istr("A1", "first"))}, {"Sheet1", row(1, istr("A1", "second"))}};
    b.active_tab = 1;
    b.sheet_rel_prefix = "/xl/worksheets/";
    std::string name;
    auto t = read(b, 0, &name);
    EXPECT_EQ(name, "予定");
    EXPECT_EQ(t.columns(), std::vector<std::string>{"first"});
}

// A chartsheet is listed ahead of the worksheet in workbook.xml, with its own relationship and
// part. The reader must pass over it to the first real worksheet, Data.
TEST_F(ReaderTest, ChartsheetBeforeTheFirstWorksheetIsSkipped) {
    Book b;
    b.sheets = {{"Data", row(1, istr("A1", "data"))}};
    auto entries = book_entries(b);
    for (auto& [n, x] : entries) {
        if (n == "xl/workbook.xml") {
            auto at = x.find("<sheet ");
            x.insert(at, "<sheet name=\"Chart1\" sheetId=\"9\" r:id=\"rId9\"/>");
        }
        if (n == "xl/_rels/workbook.xml.rels") {
            auto at = x.find("</Relationships>");
            x.insert(at, std::string("<Relationship Id=\"rId9\" Type=\"") + REL_NS +
                             "/chartsheet\" Target=\"chartsheets/sheet1.xml\"/>");
        }
    }
    entries.emplace_back("xl/chartsheets/sheet1.xml", "<chartsheet xmlns=\"" + std::string(MAIN_NS) + "\"/>");
    write_zip(path("c.xlsx"), entries);
    std::string name;
    auto t = read_sheet_table(path("c.xlsx"), 0, &name);
    EXPECT_EQ(name, "Data");
    EXPECT_EQ(t.columns(), std::vector<std::string>{"data"});
}

// An empty styles string leaves the styles part out, so no cell counts as date-formatted and 45383
// stays a number.
TEST_F(ReaderTest, MissingOptionalPartsAreFine) {
    Book b;
    b.styles = "";
    b.sheets = {{"Sheet1", row(1, istr("A1", "n")) + row(2, num("A2", "45383", "1"))}};
    auto t = read(b, 0);
    EXPECT_EQ(t.at(0, 0), "45383");  // no styles: no dates
}

// A t="s" cell with no shared strings part at all is damage, not an empty text.
TEST_F(ReaderTest, SharedStringIndexWithoutTheTableIsAnError) {
    Book b;
    b.sheets = {{"Sheet1", row(1, "<c r=\"A1\" t=\"s\"><v>0</v></c>")}};
    write_book(path("b.xlsx"), b);
    EXPECT_NE(read_error(path("b.xlsx")).find("壊れ"), std::string::npos);
}

TEST_F(ReaderTest, BadInputsFailWithANamedCause) {
    Book ok;
    // The 200000-space text makes sheet1.xml large. The last assertion shows that this untouched
    // file still reads as one data row.
    ok.sheets = {{"Sheet1", row(1, istr("A1", "h")) + row(2, istr("A2", std::string(200000, ' ') + "x"))}};
    write_book(path("ok.xlsx"), ok);
    std::string good = read_file(path("ok.xlsx"));

    write_file(path("text.xlsx"), "ID,名前\n1,会議\n");
    // Keeping only the first half of the file must give the cut-short message, not generic damage.
    write_file(path("cut.xlsx"), good.substr(0, good.size() / 2));
    std::string corrupt = good;
    // Damage the deflated bytes of the big sheet, leaving the zip directory intact.
    auto at = corrupt.find("xl/worksheets/sheet1.xml");
    for (std::size_t i = at + 60; i < at + 200; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
    write_file(path("corrupt.xlsx"), corrupt);
    write_file(path("encrypted.xlsx"), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(4000, '\0'));
    std::filesystem::copy_file(path("ok.xlsx"), path("bomb.xlsx"));
    // The declared uncompressed size is patched far above the real one and must be refused as too
    // large before anything is inflated. Declaring a smaller size of 1000, as liar.xlsx does,
    // counts as damage.
    patch_declared_size(path("bomb.xlsx"), "xl/worksheets/sheet1.xml", 0xC0000000u);
    std::filesystem::copy_file(path("ok.xlsx"), path("liar.xlsx"));
    patch_declared_size(path("liar.xlsx"), "xl/worksheets/sheet1.xml", 1000);

    Book doctype;
    // An internal entity declared in a sheet's DOCTYPE must be refused by name, not expanded into
    // the cell.
    doctype.sheets = {{"Sheet1", "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY x \"boom\">]><worksheet xmlns=\"" +
                                     std::string(MAIN_NS) + "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&x;</t></is></c></row></sheetData></worksheet>"}};
    write_book(path("doctype.xlsx"), doctype);
    auto wb_doctype = book_entries(ok);
    for (auto& [n, x] : wb_doctype)
        if (n == "xl/workbook.xml") x.insert(x.find("<workbook"), "<!DOCTYPE workbook SYSTEM \"http://example.invalid/x.dtd\">");
    write_zip(path("wbdoctype.xlsx"), wb_doctype);

    struct Case {
        const char* file;
        const char* says;
    } cases[] = {
        {"missing.xlsx", "見つかりません"},
        {"text.xlsx", "ではありません"},
        {"cut.xlsx", "途中で切れて"},
        {"corrupt.xlsx", "壊れ"},
        {"encrypted.xlsx", "パスワード"},
        {"bomb.xlsx", "大きすぎる"},
        {"liar.xlsx", "壊れ"},
        {"doctype.xlsx", "DOCTYPE"},
        {"wbdoctype.xlsx", "DOCTYPE"},
    };
    // The failure message repeats the actual error text, so a wrong message is visible at once.
    for (const auto& c : cases) EXPECT_NE(read_error(path(c.file)).find(c.says), std::string::npos) << c.file << ": " << read_error(path(c.file));
    // The unchanged source file still reads, so the failures come from the damage alone.
    EXPECT_EQ(read_sheet_table(path("ok.xlsx"), 0).size(), 1u);
}

// With an empty custom code, only built-in ids in the date and time ranges count: 14 to 22, 27 to
// 36, 45 to 47 and 50 to 58. The neighbours 13, 23, 26, 37, 44, 48, 49 and 59 do not. With custom
// id 200 the code string decides. Bracketed locale and color prefixes do not hide date letters,
// while letters in quotes, exponents, percent and text formats do not make a date.
TEST(DateFormats, BuiltInIdsAndCustomCodes) {
    using workbook::is_date_format;
    for (unsigned id : {14u, 15u, 22u, 27u, 36u, 45u, 47u, 50u, 58u}) EXPECT_TRUE(is_date_format(id, "")) << id;
    for (unsigned id : {0u, 1u, 13u, 23u, 26u, 37u, 44u, 48u, 49u, 59u}) EXPECT_FALSE(is_date_format(id, "")) << id;
    for (const char* code : {"yyyy/mm/dd", "[$-F800]dddd, mmmm dd, yyyy", "[h]:mm:ss", "h:mm AM/PM", "mm:ss.0;@",
                             "[$-411]ggge\"年\"m\"月\"d\"日\"", "yyyy\"年\"m\"月\"d\"日\";@", "[Red]yyyy-mm-dd"})
        EXPECT_TRUE(is_date_format(200, code)) << code;
    for (const char* code : {"General", "0.00E+00", "\"day\" 0", "#,##0\\ \"円\"", "[Red]0.00", "_(* #,##0_)",
                             "0%", "@"})
        EXPECT_FALSE(is_date_format(200, code)) << code;
}

}  // namespace

namespace {

// Sheets that are not well formed, or nest what the reader relies on wrongly, are
// refused as damaged; none may read or write outside its buffers (the sanitizer build
// runs this).
TEST_F(ReaderTest, MalformedSheetXmlIsRefusedAsDamaged) {
    // Two shared strings, so that index 1 in the good sheet below reads "出張".
    const std::string sst = "<si><t>会議</t></si><si><t>出張</t></si>";
    struct Case {
        const char* name;
        std::string sheet_data;
        std::string shared_strings;
    } cases[] = {
        {"row inside a cell", "<row r=\"1\"><c r=\"A1\"><v>1</v><row r=\"2\"/></c></row>", ""},
        {"row never closed", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>", sst},
        {"row 2 open when row 3 starts",
         "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c>"
         "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>x</t></is></c></row>",
         sst},
        {"end tag of another element", "<row r=\"1\"><c r=\"A1\"><v>1</v></x></row>", ""},
        {"cell inside a cell", "<row r=\"1\"><c r=\"A1\"><c r=\"B1\"><v>1</v></c></c></row>", ""},
        {"cell outside a row", "<c r=\"A1\"><v>1</v></c>", ""},
        {"attribute runs into the next", "<row r=\"1\"><c r=\"A1 t=\"s\"><v>0</v></c></row>", sst},
        {"attribute without a value", "<row r=\"1\"><c r><v>1</v></c></row>", ""},
        {"attribute without quotes", "<row r=1><c r=\"A1\"><v>1</v></c></row>", ""},
        {"one row number twice",
         "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"1\"><c r=\"A1\"><v>2</v></c></row>", ""},
        {"shared string item never closed", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>", "<si><t>会議</si>"},
    };
    // Each malformed sheet must fail as damaged both with header 0 and with no header, since the
    // two may take different paths through the rows.
    for (const auto& c : cases) {
        Book b;
        b.sheets = {{"Sheet1", c.sheet_data}};
        b.shared_strings = c.shared_strings;
        write_book(path("bad.xlsx"), b);
        for (std::optional<std::size_t> header : {std::optional<std::size_t>(0), std::optional<std::size_t>()})
            EXPECT_NE(read_error(path("bad.xlsx"), header).find("壊れ"), std::string::npos)
                << c.name << ": " << read_error(path("bad.xlsx"), header);
    }
    // Nesting past any sane depth, before the cells.
    Book deep;
    std::string open, close;
    // 300 nested elements before sheetData must be refused as damage instead of being followed to
    // any depth.
    for (int i = 0; i < 300; ++i) {
        open += "<x>";
        close += "</x>";
    }
    deep.sheets = {{"Sheet1", "<?xml version=\"1.0\"?><worksheet xmlns=\"" + std::string(MAIN_NS) + "\">" + open + close +
                                  "<sheetData/></worksheet>"}};
    write_book(path("deep.xlsx"), deep);
    EXPECT_NE(read_error(path("deep.xlsx")).find("壊れ"), std::string::npos);

    // The same cells, well formed, read as before.
    Book good;
    good.sheets = {{"Sheet1", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c>"
                              "</row><row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>x</t></is></c></row>"}};
    good.shared_strings = sst;
    // Read with no header, zero-based table row 1 is sheet row 2, whose shared string index 1
    // gives "出張".
    EXPECT_EQ(texts(read(good, std::nullopt), 1), std::vector<std::string>{"出張"});
}

// What the sheet writer does with texts XML cannot hold, and what the reader makes of the
// escapes again: every text comes back whole, and nothing ill-formed reaches a part.
TEST(CellTextEscapes, TextsXmlCannotHoldGoOutEscapedAndComeBackWhole) {
    // R is the three-byte sequence that the encoder writes for each invalid input byte and the
    // decoder gives for an unusable surrogate escape.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string text, written, read_back;
    } cases[] = {
        {"a\x01" "b", "a_x0001_b", "a\x01" "b"},
        {"\xEF\xBF\xBE|\xEF\xBF\xBF", "_xFFFE_|_xFFFF_", "\xEF\xBF\xBE|\xEF\xBF\xBF"},
        {"_x0041_", "_x005F_x0041_", "_x0041_"},
        {"a\xFF\xFE" "b", "a" + R + R + "b", "a" + R + R + "b"},
        {"会議\r\n", "会議_x000D_\n", "会議\r\n"},
    };
    // Each case is encoded, compared with the expected stored form, then decoded in place and
    // compared with the text read back. Control characters, U+FFFE, U+FFFF and \r become escapes,
    // a literal escape-like text gets its underscore escaped, and \n is kept as is.
    for (const auto& c : cases) {
        const std::string written = workbook::encode_ooxml_escapes(c.text);
        EXPECT_EQ(written, c.written) << c.text;
        std::string back = written;
        workbook::decode_ooxml_escapes(back);
        EXPECT_EQ(back, c.read_back) << c.text;
    }
    // Escapes are UTF-16 units: a pair is one character, half of one is none.
    struct Read {
        std::string stored, text;
    } reads[] = {{"_xD83D__xDE00_", "\xF0\x9F\x98\x80"}, {"_xD800_x", R + "x"}, {"_xDE00__xD83D_", R + R}};
    // A high surrogate followed by a low one decodes to one four-byte character. A lone high
    // surrogate gives R followed by the plain "x". A low surrogate before a high one gives R
    // twice.
    for (const auto& r : reads) {
        std::string s = r.stored;
        workbook::decode_ooxml_escapes(s);
        EXPECT_EQ(s, r.text) << r.stored;
    }
}

}  // namespace

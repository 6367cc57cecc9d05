/*
 * These tests drive save_excel_from_outlook, which merges a table of appointments into the first
 * worksheet of a workbook. Rows whose ID cell matches are updated cell by cell. Unmatched
 * appointments go below the last used row, or above a table's totals row, taking the template
 * row's formulas. Rows whose IDs are listed as gone get a 削除候補 flag when the mode is "mark". Each
 * test builds a workbook with the xlsx_builder helpers, writes header_row and header_mapping to a
 * temporary config, saves, and reads the result through openpyxl_read, read_sheet_table or the raw
 * part text. The later tests cover the helpers this relies on one at a time: row adjustment of
 * template formulas, formula shifting, managed-block removal and date text parsing.
 */
#include <gtest/gtest.h>

#include "core/column_match.hpp"
#include "test_dir.hpp"
#include "workbook/excel_service.hpp"
#include "workbook/formula.hpp"
#include "workbook/sheet_reader.hpp"
#include "workbook/template_row.hpp"
#include "workbook_test_support.hpp"
#include "xlsx_builder.hpp"

using namespace mirukare;
using namespace mirukare::testing;
using workbook::ColumnMap;
using workbook::save_excel_from_outlook;

namespace {

// ordered_json keeps the keys in this order; category maps to an empty header, which leaves it
// unset.
const nlohmann::ordered_json MAPPING = {{"title", "タスク"},       {"start_date", "開始日"}, {"end_date", "終了日"},
                                        {"body", "備考"},          {"start_time", "開始時刻"}, {"end_time", "終了時刻"},
                                        {"category", ""}};

// Adds the ID column, which the header mapping itself does not name.
ColumnMap full_map() {
    ColumnMap m;
    m.title = "タスク";
    m.start_date = "開始日";
    m.end_date = "終了日";
    m.start_time = "開始時刻";
    m.end_time = "終了時刻";
    m.body = "備考";
    m.id = "ID";
    return m;
}

// Every test starts with the full mapping and with the once-per-run optional-columns notice reset.
class ImportWriteBack : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        write_settings(path("config.json"), {{"header_row", 1}, {"header_mapping", MAPPING}});
        // Without this reset, the notice would show only in whichever test ran first.
        workbook::reset_optional_notice_for_tests();
    }
    void TearDown() override {
        core::set_config_file({});
        TempDirTest::TearDown();
    }
};

// Row 2 is the template: a formula and a fixed text in columns the import does not fill.
Book schedule() {
    // The header runs from A to I. H (日数) and I (メモ) are columns the import does not fill.
    Book b;
    std::string header = row(1, istr("A1", "タスク") + istr("B1", "開始日") + istr("C1", "終了日") + istr("D1", "開始時刻") +
                                    istr("E1", "終了時刻") + istr("F1", "備考") + istr("G1", "ID") + istr("H1", "日数") +
                                    istr("I1", "メモ"));
    // B2 and C2 are serials with style 1, so they read as dates. H2 computes C2-B2 and I2 holds
    // fixed text, which makes row 2 the template row.
    std::string r2 = row(2, istr("A2", "会議") + num("B2", "45383", "1") + num("C2", "45384", "1") + istr("D2", "09:00") +
                                istr("E2", "10:00") + istr("F2", "本文") + istr("G2", "id-1") +
                                "<c r=\"H2\" s=\"9\"><f>C2-B2</f><v>1</v></c>" + istr("I2", "定型"));
    // Row 3 has no C3 cell, and E3 is a formula whose result is stored as a string.
    std::string r3 = row(3, istr("A3", "出張") + num("B3", "45390", "1") + istr("D3", "08:00") +
                                "<c r=\"E3\" t=\"str\"><f>D3</f><v>08:00</v></c>" + istr("G3", "id-2"));
    // A row typed by the user, with no ID: it must never be matched or flagged.
    std::string r4 = row(4, istr("A4", "手入力") + istr("I4", "自分のメモ"));
    // A styled cell with no value: the row is blank, yet it lies between used rows.
    std::string r5 = "<row r=\"5\"><c r=\"A5\" s=\"9\"/></row>";
    std::string r6 = row(6, istr("A6", "消えた予定") + istr("G6", "id-gone"));
    b.sheets = {{"Sheet1", header + r2 + r3 + r4 + r5 + r6}, {"Other", row(1, istr("A1", "untouched"))}};
    // The active tab is "Other", so the target sheet must be chosen as the first worksheet, not
    // the active one.
    b.active_tab = 1;
    b.calc_chain = true;
    return b;
}

// Each row exercises one path. id-1 changes everything and carries a managed block in its body.
// id-2 gives its start as a date-time text and has no body. new-1's managed block sits mid-text,
// new-2's body looks like a formula, and new-3's body starts with "ID:" but has no tag.
core::SheetTable worked_table() {
    std::vector<std::string> names = {"タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考", "ID"};
    auto r = [](std::vector<core::Cell> cells) { return cells; };
    std::vector<std::vector<core::Cell>> rows = {
        r({std::string("会議（更新）"), std::string("2024-05-01"), std::string("2024-05-02"), std::string("09:30"),
           std::string("10:30"), std::string("[ManagedByApp]\nID:id-1\n\n会議室A\n持ち物"), std::string("id-1")}),
        r({std::string("出張"), std::string("2024-05-03 00:00:00"), std::string("2024-05-04"), std::string("07:00"),
           std::string("21:00"), std::nullopt, std::string("id-2")}),
        r({std::string("新規1"), std::string("2024-06-01"), std::string("2024-06-01"), std::string(""), std::string(""),
           std::string("メモ\n[ManagedByApp]\nID:new-1\n本文"), std::string("new-1")}),
        r({std::string("新規2"), std::string("2024-06-02"), std::string("2024-06-02"), std::string("13:00"),
           std::string("14:00"), std::string("=1+1"), std::string("new-2")}),
        r({std::string("新規3"), std::string("2024-06-03"), std::string("2024-06-05"), std::string(""), std::string(""),
           std::string("ID:xyz"), std::string("new-3")}),
    };
    return core::SheetTable(names, rows);
}

// One save that updates, appends and flags; the checks below follow it region by region.
TEST_F(ImportWriteBack, UpdatesAddsAndFlagsRowsInTheFirstWorksheet) {
    auto p = path("book.xlsx");
    write_book(p, schedule());
    std::filesystem::copy_file(p, path("before.xlsx"));
    RecordingPort port;
    // "not-in-sheet" matches no row and must neither add a flag nor raise a box.
    save_excel_from_outlook(port, worked_table(), p.string(), {"id-gone", "not-in-sheet"}, "mark", full_map());
    EXPECT_TRUE(port.shown.empty()) << port.shown[0].text;

    auto dump = openpyxl_read(p, "Sheet1");
    ASSERT_FALSE(dump.contains("error")) << dump.dump();
    // `fmt` is the number format openpyxl reports for the cell.
    auto fmt = [&](const char* ref) { return dump["cells"][ref]["fmt"].get<std::string>(); };
    // Matched by ID: the changed cells, each in its own kind and number format.
    EXPECT_EQ(cell_v(dump, "A2"), "会議（更新）");
    EXPECT_EQ(cell_v(dump, "B2"), "2024-05-01 00:00:00");
    // B2 keeps the number format its style already had.
    EXPECT_EQ(fmt("B2"), "mm-dd-yy");
    EXPECT_EQ(cell_v(dump, "D2"), "09:30");
    // D2 held text, so the new time is written as text too.
    EXPECT_EQ(dump["cells"]["D2"]["t"], "s");
    // The tag line and the ID line are stripped from the body before it is written.
    EXPECT_EQ(cell_v(dump, "F2"), "会議室A\n持ち物");
    EXPECT_EQ(cell_v(dump, "H2"), "=C2-B2");
    // A mapped formula stays; an empty date cell takes the date format.
    EXPECT_EQ(cell_v(dump, "E3"), "=D3");
    EXPECT_EQ(cell_v(dump, "B3"), "2024-05-03 00:00:00");
    EXPECT_EQ(fmt("B3"), "mm-dd-yy");
    EXPECT_EQ(cell_v(dump, "C3"), "2024-05-04 00:00:00");
    // C3 had no cell, so it takes the import's own date format rather than a neighbour's.
    EXPECT_EQ(fmt("C3"), "yyyy/mm/dd");
    EXPECT_EQ(cell_v(dump, "D3"), "07:00");
    // A nullopt body leaves F3 with no cell.
    EXPECT_EQ(cell_v(dump, "F3"), "<none>");
    // A row typed without an ID and a blank row between rows are never targets.
    EXPECT_EQ(cell_v(dump, "A4"), "手入力");
    EXPECT_EQ(cell_v(dump, "G4"), "<none>");
    EXPECT_EQ(cell_v(dump, "I4"), "自分のメモ");
    // Blank row 5 is neither reused nor filled.
    EXPECT_EQ(cell_v(dump, "A5"), "<none>");
    // New rows follow the last used row and take the template's formulas, not its values.
    EXPECT_EQ(cell_v(dump, "A7"), "新規1");
    EXPECT_EQ(cell_v(dump, "G7"), "new-1");
    EXPECT_EQ(cell_v(dump, "F7"), "メモ\n本文");
    EXPECT_EQ(cell_v(dump, "H7"), "=C7-B7");
    // The template's fixed text in I2 is not copied; only formulas are.
    EXPECT_EQ(cell_v(dump, "I7"), "<none>");
    // An empty start time writes no D7 cell at all.
    EXPECT_EQ(cell_v(dump, "D7"), "<none>");  // a date-only appointment keeps its time blank
    EXPECT_EQ(cell_v(dump, "A8"), "新規2");
    EXPECT_EQ(cell_v(dump, "H8"), "=C8-B8");
    EXPECT_EQ(cell_v(dump, "F8"), "=1+1");
    // A body beginning with "=" is stored as a string, never as a formula.
    EXPECT_EQ(dump["cells"]["F8"]["t"], "s");
    EXPECT_EQ(cell_v(dump, "A9"), "新規3");
    EXPECT_EQ(cell_v(dump, "H9"), "=C9-B9");
    EXPECT_EQ(cell_v(dump, "F9"), "ID:xyz");
    EXPECT_EQ(cell_v(dump, "C9"), "2024-06-05 00:00:00");
    // The vanished appointment's row is flagged and coloured in columns A to E.
    EXPECT_EQ(cell_v(dump, "J1"), "削除候補");
    EXPECT_EQ(cell_v(dump, "J6"), "削除候補");
    // The fill covers columns A to E and stops there: F6 has none.
    for (const char* ref : {"A6", "B6", "C6", "D6", "E6"}) EXPECT_EQ(dump["cells"][ref]["fill"], "FFFFC7CE") << ref;
    EXPECT_TRUE(dump["cells"]["F6"]["fill"].is_null());

    // Other sheets are untouched; formulas changed, so the calculation chain went.
    auto changed = changed_entries(path("before.xlsx"), p);
    // In sorted order: styles for the new date style and fill, workbook.xml for the recalculation
    // flag, calcChain emptied, and the relationships and content types that go with those changes.
    EXPECT_EQ(changed, (std::vector<std::string>{"[Content_Types].xml", "xl/_rels/workbook.xml.rels", "xl/calcChain.xml",
                                                 "xl/styles.xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml"}));
    EXPECT_EQ(cell_v(openpyxl_read(p, "Other"), "A1"), "untouched");

    // Our own reader agrees.
    auto t = workbook::read_sheet_table(p, 0);
    // Data rows 2 to 9 make eight: blank row 5 counts, and index 7 is row 9, new-3.
    EXPECT_EQ(t.size(), 8u);
    EXPECT_EQ(t.cell(7, "ID"), "new-3");
}

// A sheet part in UTF-16 is planned and written through the whole-sheet DOM, a UTF-8 one
// in streamed passes: both must come out the same, cell for cell.
std::string utf16le_part(const std::string& utf8) {
    // Turns a UTF-8 part into UTF-16LE with a BOM and the matching declaration. The part must
    // contain that exact declaration text, or replace gets npos and throws std::out_of_range.
    std::string xml = utf8;
    const std::string decl = "encoding=\"UTF-8\"";
    xml.replace(xml.find(decl), decl.size(), "encoding=\"UTF-16\"");
    // The two-byte BOM FF FE marks little-endian order.
    std::string out = "\xFF\xFE";
    const auto unit = [&](std::uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    for (char32_t c : core::decode_utf8(xml)) {
        if (c < 0x10000) {
            unit(c);
        } else {
            // Characters above U+FFFF become surrogate pairs. For example, U+1F600 gives 0xF600
            // after subtracting 0x10000, which splits into D83D and DE00.
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// The same workbook goes through both the UTF-8 and the UTF-16 route, with the same table. The
// cell grids that openpyxl sees must match exactly.
TEST_F(ImportWriteBack, AUtf16SheetComesOutAsTheStreamedUtf8One) {
    const auto utf8 = path("utf8.xlsx"), utf16 = path("utf16.xlsx");
    write_book(utf8, schedule());
    Entries entries = book_entries(schedule());
    bool converted = false;
    // Only the first sheet's part is converted; every other entry stays UTF-8.
    for (auto& [name, data] : entries)
        if (name == "xl/worksheets/sheet1.xml") {
            data = utf16le_part(data);
            converted = true;
        }
    ASSERT_TRUE(converted);
    write_zip(utf16, entries);
    for (const auto& p : {utf8, utf16}) {
        RecordingPort port;
        save_excel_from_outlook(port, worked_table(), p.string(), {"id-gone"}, "mark", full_map());
        EXPECT_TRUE(port.shown.empty()) << p << ": " << port.shown[0].text;
    }
    const auto a = openpyxl_read(utf8, "Sheet1"), b = openpyxl_read(utf16, "Sheet1");
    ASSERT_FALSE(a.contains("error")) << a.dump();
    ASSERT_FALSE(b.contains("error")) << b.dump();
    EXPECT_EQ(cell_v(a, "A7"), "新規1");  // the import did write
    // Compares the whole cells object: values, types, formats and fills.
    EXPECT_EQ(a["cells"], b["cells"]);
}

// title maps to an empty header and end_date is not mapped at all, so both are listed. The error
// is thrown before the missing file is touched, so no box appears.
TEST_F(ImportWriteBack, MissingRequiredColumnsAreAnErrorBeforeAnythingIsOpened) {
    write_settings(path("config.json"), {{"header_row", 1}, {"header_mapping", {{"title", ""}, {"start_date", "開始日"}}}});
    RecordingPort port;
    core::SheetTable t({"開始日", "ID"}, {});
    try {
        save_excel_from_outlook(port, t, path("absent.xlsx").string());
        FAIL() << "no error";
    } catch (const workbook::ColumnConfigError& e) {
        // The message lists the table's own column names after the missing items.
        EXPECT_EQ(std::string(e.what()),
                  "列設定が不足しています\n\n以下の必須項目を確認してください:\nタスク(title) : \n終了日(end_date) : "
                  "\n\nExcel列一覧:\n開始日, ID");
    }
    EXPECT_TRUE(port.shown.empty());
}

// body is mapped to empty and the times are unmapped. The first save shows one Info box listing
// the three; the second save in the same run shows nothing.
TEST_F(ImportWriteBack, OptionalColumnsNoticeShowsOncePerProgramRun) {
    write_settings(path("config.json"),
                   {{"header_row", 1},
                    {"header_mapping", {{"title", "タスク"}, {"start_date", "開始日"}, {"end_date", "終了日"}, {"body", ""}}}});
    auto p = path("book.xlsx");
    write_book(p, schedule());
    for (int run = 0; run < 2; ++run) {
        RecordingPort port;
        save_excel_from_outlook(port, worked_table(), p.string());
        if (run == 0) {
            ASSERT_EQ(port.shown.size(), 1u);
            EXPECT_EQ(port.shown[0].title, "任意項目の未設定");
            EXPECT_EQ(port.shown[0].text,
                      "以下の列は登録がないため未記入のまま処理します１:\n\nスケジュールの詳細（明細欄）(body) : \n"
                      "開始時刻(start_time) : \n終了時刻(end_time) : ");
            EXPECT_EQ(port.shown[0].kind, core::MessageKind::Info);
        } else {
            EXPECT_TRUE(port.shown.empty());
        }
    }
    EXPECT_TRUE(workbook::optional_notice_shown());
}

// D1 and E1 hold dates as headers, so columns D and E are taken. The ID and 備考 columns must start
// at F, past them.
TEST_F(ImportWriteBack, NewColumnsNeverOverwriteOccupiedOnes) {
    // A chart of day columns (date headers) right of the mapped columns.
    Book b;
    b.sheets = {{"Sheet1", row(1, istr("A1", "タスク") + istr("B1", "開始日") + istr("C1", "終了日") + num("D1", "45383", "1") +
                                      num("E1", "45384", "1")) +
                               row(2, istr("A2", "x") + istr("D2", "●") + istr("E2", "●"))}};
    auto p = path("book.xlsx");
    write_book(p, b);
    RecordingPort port;
    core::SheetTable t({"タスク", "開始日", "終了日", "備考", "ID"},
                       {{std::string("y"), std::string("2024-05-01"), std::string("2024-05-01"), std::string("詳細"),
                         std::string("id-9")}});
    // With "none", no flag column is made and gone rows are ignored.
    save_excel_from_outlook(port, t, p.string(), {}, "none", full_map());
    auto dump = openpyxl_read(p);
    EXPECT_EQ(cell_v(dump, "D2"), "●");
    // ID comes before 備考 among the new columns, so it is F and 備考 is G.
    EXPECT_EQ(cell_v(dump, "F1"), "ID");
    EXPECT_EQ(cell_v(dump, "G1"), "備考");
    // The "x" row has no ID: it is the user's row, so the appointment goes below it.
    EXPECT_EQ(cell_v(dump, "A2"), "x");
    EXPECT_EQ(cell_v(dump, "F2"), "<none>");
    EXPECT_EQ(cell_v(dump, "E2"), "●");
    EXPECT_EQ(cell_v(dump, "A3"), "y");
    EXPECT_EQ(cell_v(dump, "F3"), "id-9");
    EXPECT_EQ(cell_v(dump, "G3"), "詳細");
}

// With no styles part and only inline strings, the import must create a styles part, and its
// content type, to give the date cells a date format.
TEST_F(ImportWriteBack, AWorkbookWithoutStylesOrSharedStringsGetsItsDateStyle) {
    Book b;
    b.styles = "";
    b.sheets = {{"Sheet1", row(1, istr("A1", "タスク") + istr("B1", "開始日") + istr("C1", "終了日") + istr("D1", "ID")) +
                               row(2, istr("A2", "古い") + istr("D2", "old"))}};
    auto p = path("bare.xlsx");
    write_book(p, b);
    RecordingPort port;
    core::SheetTable t({"タスク", "開始日", "終了日", "ID"},
                       {{std::string("a"), std::string("2024-05-01"), std::string("2024-05-02"), std::string("id-1")}});
    // "old" is reported gone, so row 2 is flagged and row 3 takes the new appointment.
    save_excel_from_outlook(port, t, p.string(), {"old"}, "mark", full_map());
    auto dump = openpyxl_read(p);
    ASSERT_FALSE(dump.contains("error")) << dump.dump();
    EXPECT_EQ(cell_v(dump, "B3"), "2024-05-01 00:00:00");
    // A fresh styles part gives new date cells the import's own format, yyyy/mm/dd.
    EXPECT_EQ(dump["cells"]["B3"]["fmt"], "yyyy/mm/dd");
    EXPECT_EQ(cell_v(dump, "D3"), "id-1");
    // 備考 is created in E, so the flag goes to F.
    EXPECT_EQ(cell_v(dump, "E1"), "備考");  // created before the flag column
    EXPECT_EQ(cell_v(dump, "F2"), "削除候補");
    EXPECT_EQ(dump["cells"]["A2"]["fill"], "FFFFC7CE");
    // The new styles part is registered in the content types.
    EXPECT_NE(entry_text(p, "[Content_Types].xml").find("/xl/styles.xml"), std::string::npos);
}

// Each case must return ok false, raise exactly one box with the expected title and text prefix,
// and keep any existing file's bytes.
TEST_F(ImportWriteBack, BadInputsEndInTheirBox) {
    write_file(path("text.xlsx"), "not a workbook");
    write_book(path("readonly.xlsx"), schedule());
    ::chmod(path("readonly.xlsx").c_str(), 0444);
    struct Case {
        std::string file, title, text;
    } cases[] = {
        {"missing.xlsx", "エラー", "Excelファイルが見つかりません。\n\n"},
        {"text.xlsx", "ファイル形式エラー", "選択されたファイルは有効なExcelファイルではありません。\n\n"},
        // Its own mark, not another program, keeps it from being written.
        {"readonly.xlsx", "ファイルが読み取り専用です", "Excel ファイルが読み取り専用のため書き込めません"},
    };
    for (const auto& c : cases) {
        RecordingPort port;
        std::string before = std::filesystem::exists(path(c.file)) ? read_file(path(c.file)) : "";
        const auto result = save_excel_from_outlook(port, worked_table(), path(c.file).string(), {}, "none", full_map());
        // `ok` is what tells the caller whether to report the import as done.
        EXPECT_FALSE(result.ok) << c.file << ": the caller must not report a completion";
        ASSERT_EQ(port.shown.size(), 1u) << c.file;
        EXPECT_EQ(port.shown[0].title, c.title);
        EXPECT_EQ(port.shown[0].text.rfind(c.text, 0), 0u) << port.shown[0].text;
        if (!before.empty()) {
            EXPECT_EQ(read_file(path(c.file)), before);
        }
    }
}

// Dereferences make_datetime's result, so the arguments must form a valid date and time.
core::DateTime at(int y, int m, int d, int h = 0, int mi = 0) { return *core::make_datetime(y, m, d, h, mi); }

// The body carries the managed tag and ID lines before `details`; the save strips them, so
// `details` is what lands in the cell.
workbook::AppointmentValues appointment(const std::string& id, core::DateTime start, core::DateTime end,
                                        const std::string& title = "会議", const std::string& details = "メモ") {
    return {id, title, "[ManagedByApp]\nID:" + id + "\n" + details, start, end};
}

// Headers wrapped with Alt+Enter, a second 備考 column, and a row whose cells are stored
// out of column order (as some programs write them). 2024-04-01 is serial 45383.
Book wrapped_headers() {
    // D1 and E1 wrap with a newline, and a second 備考 sits in H. Row 2's cells are stored G, D, A,
    // B, C, E, F, H, so they cannot be found by position in the XML.
    Book b;
    const std::string header = row(1, istr("A1", "タスク") + istr("B1", "開始日") + istr("C1", "終了日") +
                                          istr("D1", "開始\n時刻") + istr("E1", "終了\n時刻") + istr("F1", "備考") +
                                          istr("G1", "ID") + istr("H1", "備考"));
    // D2 is 10/24 of a day (10:00) and E2 is 11.5/24 (11:30); style 3 formats them as times.
    const std::string r2 = row(2, istr("G2", "id-1") + num("D2", "0.41666666666666669", "3") + istr("A2", "会議") +
                                      num("B2", "45383", "1") + num("C2", "45383", "1") +
                                      num("E2", "0.47916666666666669", "3") + istr("F2", "メモ") + istr("H2", "別メモ"));
    b.sheets = {{"Sheet1", header + r2}};
    return b;
}

// Gives the columns the run already found, so the save uses these positions instead of searching
// the headers again.
ColumnMap found_columns() {
    ColumnMap m;
    m.title = "タスク";
    m.start_date = "開始日";
    m.end_date = "終了日";
    m.start_time = "開始 時刻";  // the import's own form of the wrapped header
    m.end_time = "終了 時刻";
    m.body = "備考";
    m.id = "ID";
    // 1-based column numbers in the order the comment lists. body is 6 (F), so the first 備考 is
    // meant, not H.
    m.at = {1, 6, 2, 4, 3, 5, 7};  // title, body, start date, start time, end date, end time, ID
    return m;
}

// The settings name the wrapped headers with "\n", while the found columns use the import's space
// form. The write must still land on D, E and F.
TEST_F(ImportWriteBack, WritesIntoTheColumnsTheRunFoundInTheSheet) {
    write_settings(path("config.json"),
                   {{"header_row", 1},
                    {"header_mapping", {{"title", "タスク"}, {"start_date", "開始日"}, {"end_date", "終了日"},
                                        {"body", "備考"}, {"start_time", "開始\n時刻"}, {"end_time", "終了\n時刻"}}}});
    auto p = path("book.xlsx");
    write_book(p, wrapped_headers());
    const std::string before = read_file(p);
    RecordingPort port;
    // No calendar change: every cell is seen where it is, whatever its order in the row.
    save_excel_from_outlook(port, {appointment("id-1", at(2024, 4, 1, 10), at(2024, 4, 1, 11, 30))}, p.string(), {},
                            "none", found_columns(), {});
    // Every value equals what the sheet holds, so the file keeps its bytes.
    EXPECT_EQ(read_file(p), before);

    // Moved to 14:00-15:00 with new details: the time cells and the first 備考 change, as
    // times; no column is added and the date cells keep their dates.
    save_excel_from_outlook(port, {appointment("id-1", at(2024, 4, 1, 14), at(2024, 4, 1, 15), "会議", "新メモ")},
                            p.string(), {}, "none", found_columns(), {});
    // Only the cells that changed are written: times as times, the first 備考 updated, and H2 and
    // the dates untouched.
    EXPECT_TRUE(port.shown.empty());
    auto dump = openpyxl_read(p, "Sheet1");
    ASSERT_FALSE(dump.contains("error")) << dump.dump();
    EXPECT_EQ(cell_v(dump, "D2"), "14:00:00");
    EXPECT_EQ(cell_v(dump, "E2"), "15:00:00");
    EXPECT_EQ(cell_v(dump, "F2"), "新メモ");
    EXPECT_EQ(cell_v(dump, "H2"), "別メモ");
    EXPECT_EQ(cell_v(dump, "B2"), "2024-04-01 00:00:00");
    EXPECT_EQ(cell_v(dump, "I1"), "<none>");
}

// Row 2 feeds two formulas (an end an hour after the start, a weekday); row 3 is another
// appointment with the same formulas. Results are stored, as Excel saves them.
Book formula_rows() {
    // E = D + 1 hour (stored as 0.4583, 11:00) and H = the weekday text of B. Both results are
    // stored.
    Book b;
    const std::string header = row(1, istr("A1", "タスク") + istr("B1", "開始日") + istr("C1", "終了日") +
                                          istr("D1", "開始時刻") + istr("E1", "終了時刻") + istr("F1", "備考") +
                                          istr("G1", "ID") + istr("H1", "曜日"));
    // `serial` goes into B and C, `weekday` is H's stored result, and D is 10:00 on every row.
    const auto data = [](int r, const char* id, const char* serial, const char* weekday) {
        const std::string n = std::to_string(r);
        return row(r, istr("A" + n, "会議") + num("B" + n, serial, "1") + num("C" + n, serial, "1") +
                          num("D" + n, "0.41666666666666669", "3") + "<c r=\"E" + n + "\" s=\"3\"><f>D" + n +
                          "+TIME(1,0,0)</f><v>0.45833333333333331</v></c>" + istr("G" + n, id) + "<c r=\"H" + n +
                          "\" t=\"str\"><f>TEXT(B" + n + ",\"aaa\")</f><v>" + weekday + "</v></c>");
    };
    // Row 3 is id-2 on serial 45384, the day after row 2.
    b.sheets = {{"Sheet1", header + data(2, "id-1", "45383", "月") + data(3, "id-2", "45384", "火")}};
    b.calc_chain = true;
    return b;
}

// Moving id-1 rewrites B2, C2 and D2, so E2 and H2, which read them, must drop their stored
// results. Row 3 already matches id-2 (10:00 to 11:00 on the second), so it is not written.
TEST_F(ImportWriteBack, FormulasFedByWrittenCellsLoseTheirStaleResults) {
    auto p = path("book.xlsx");
    write_book(p, formula_rows());
    RecordingPort port;
    // id-1 moves to the next day at 15:00: its row changes, row 3 does not.
    save_excel_from_outlook(port,
                            {appointment("id-1", at(2024, 4, 2, 15), at(2024, 4, 2, 16), "会議", ""),
                             appointment("id-2", at(2024, 4, 2, 10), at(2024, 4, 2, 11), "会議", "")},
                            p.string(), {}, "none", full_map(), {});
    const std::string sheet = entry_text(p, "xl/worksheets/sheet1.xml");
    // E2 keeps its style but loses its <v>. H2 loses t="str" as well, since no string result
    // remains.
    EXPECT_NE(sheet.find("<c r=\"E2\" s=\"3\"><f>D2+TIME(1,0,0)</f></c>"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<c r=\"H2\"><f>TEXT(B2,\"aaa\")</f></c>"), std::string::npos) << sheet;
    // Row 3's stored weekday is still there.
    EXPECT_NE(sheet.find("<v>火</v>"), std::string::npos) << sheet;  // row 3 keeps its results
    const std::string book = entry_text(p, "xl/workbook.xml");
    EXPECT_NE(book.find("fullCalcOnLoad=\"1\""), std::string::npos) << book;
    // The calcChain entry comes back empty: it is either gone or has no content.
    EXPECT_TRUE(entry_text(p, "xl/calcChain.xml").empty());

    // The transfer's reader knows those values are not calculated.
    workbook::CellPositions uncalculated;
    workbook::read_sheet_table(p, 0, nullptr, &uncalculated);
    // Positions are {data row, column}, both 0-based: {0, 4} is E2 and {0, 7} is H2.
    EXPECT_EQ(uncalculated, (workbook::CellPositions{{0, 4}, {0, 7}}));

    // A workbook without formulas is not asked to calculate.
    Book plain = formula_rows();
    // A sheet with no formulas and no calcChain, so nothing in it needs recalculating.
    plain.calc_chain = false;
    plain.sheets[0].second = row(1, istr("A1", "タスク") + istr("B1", "開始日") + istr("C1", "終了日") + istr("G1", "ID")) +
                             row(2, istr("A2", "会議") + num("B2", "45383", "1") + num("C2", "45383", "1") + istr("G2", "id-1"));
    write_book(p, plain);
    save_excel_from_outlook(port, {appointment("id-1", at(2024, 4, 2), at(2024, 4, 2))}, p.string(), {}, "none",
                            full_map(), {});
    // No recalculation flag is set when no formula was affected.
    EXPECT_EQ(entry_text(p, "xl/workbook.xml").find("fullCalcOnLoad"), std::string::npos);
    EXPECT_TRUE(port.shown.empty());
}

// A list with a filter, a drop-down list, a conditional format, a merged cell, a print
// area, and borders down to row 30; the data end on row 3.
Book ranged_list() {
    // The data end on row 3. Rows 4 to 30 hold only styled empty cells, and the filter,
    // formatting, validation and print area all end on row 3, except validation D2:D30 and the
    // named range 候補.
    Book b;
    std::string rows = row(1, istr("A1", "タスク") + istr("B1", "開始日") + istr("C1", "終了日") + istr("G1", "ID")) +
                       row(2, istr("A2", "会議") + num("B2", "45383", "1") + num("C2", "45383", "1") + istr("G2", "id-1")) +
                       row(3, istr("A3", "面談") + num("B3", "45384", "1") + num("C3", "45384", "1") + istr("G3", "id-2"));
    // Each of these rows has a style and no value, standing in for borders.
    for (int r = 4; r <= 30; ++r) rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" s=\"9\"/></row>";
    b.sheets = {{"Sheet1", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"") +
                               MAIN_NS + "\" xmlns:r=\"" + REL_NS + "\"><dimension ref=\"A1:G30\"/><sheetData>" + rows +
                               "</sheetData><autoFilter ref=\"A1:G3\"/><mergeCells count=\"1\"><mergeCell ref=\"H2:H3\"/></mergeCells>"
                               "<conditionalFormatting sqref=\"A2:G3\"><cfRule type=\"expression\" priority=\"1\">"
                               "<formula>$G2=\"\"</formula></cfRule></conditionalFormatting>"
                               "<dataValidations count=\"1\"><dataValidation type=\"list\" sqref=\"A2:A3 D2:D30\">"
                               "<formula1>候補</formula1></dataValidation></dataValidations>"
                               "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/></worksheet>"}};
    // One named range ends on the data's last row; 候補 points elsewhere and must not move.
    b.defined_names = "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">Sheet1!$A$1:$G$3</definedName>"
                      "<definedName name=\"_xlnm.Print_Area\" localSheetId=\"0\">Sheet1!$A$1:$G$3</definedName>"
                      "<definedName name=\"候補\">Sheet1!$K$2:$K$5</definedName>";
    return b;
}

// The new row goes on row 4, the first row with no value, even though that row has a style. Every
// range that ends on row 3 grows by one.
TEST_F(ImportWriteBack, ANewRowBelowTheDataJoinsTheRangesThatEndThere) {
    auto p = path("book.xlsx");
    write_book(p, ranged_list());
    RecordingPort port;
    save_excel_from_outlook(port, {appointment("new-1", at(2024, 4, 5, 9), at(2024, 4, 5, 10), "追加")}, p.string(), {},
                            "none", full_map(), {});
    // The first blank row after the data, borders or not.
    auto dump = openpyxl_read(p, "Sheet1");
    ASSERT_FALSE(dump.contains("error")) << dump.dump();
    // The appointment fills row 4 rather than going past row 30.
    EXPECT_EQ(cell_v(dump, "A4"), "追加");
    EXPECT_EQ(cell_v(dump, "G4"), "new-1");
    const std::string sheet = entry_text(p, "xl/worksheets/sheet1.xml");
    EXPECT_NE(sheet.find("<autoFilter ref=\"A1:G4\"/>"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("sqref=\"A2:G4\""), std::string::npos) << sheet;
    // A2:A3 grows and D2:D30 stays, since it already reaches past row 4.
    EXPECT_NE(sheet.find("sqref=\"A2:A4 D2:D30\""), std::string::npos) << sheet;  // D already reaches further
    EXPECT_NE(sheet.find("<mergeCell ref=\"H2:H3\"/>"), std::string::npos) << sheet;  // a merge is no list
    EXPECT_NE(sheet.find("<formula1>候補</formula1>"), std::string::npos) << sheet;  // the choices stay
    const std::string book = entry_text(p, "xl/workbook.xml");
    // Both the filter database and the print area grow from $G$3 to $G$4.
    EXPECT_NE(book.find(">Sheet1!$A$1:$G$4</definedName><definedName name=\"_xlnm.Print_Area\" localSheetId=\"0\">Sheet1!$A$1:$G$4<"),
              std::string::npos)
        << book;
    EXPECT_NE(book.find(">Sheet1!$K$2:$K$5<"), std::string::npos) << book;  // ends elsewhere
}

// A table (A1:I4) with a totals row: data rows 2-3, a share-of-total formula that reads the
// totals row, a structured-reference column, and a print area.
Book totals_table(bool with_drawing) {
    Book b;
    // Builds one data row: row number, ID, and the count for H.
    const auto data = [](int r, const char* id, const char* count) {
        const std::string n = std::to_string(r);
        return row(r, istr("A" + n, "会議") + num("B" + n, "45383", "1") + num("C" + n, "45383", "1") + istr("G" + n, id) +
                          num("H" + n, count) + "<c r=\"I" + n + "\"><f>H" + n + "/$H$4</f><v>0.5</v></c>" + "<c r=\"J" +
                          n + "\"><f>予定[[#This Row],[件数]]*2</f><v>2</v></c>");
    };
    // Row 4 is the totals row: a label in A and the SUBTOTAL in H.
    const std::string rows =
        row(1, istr("A1", "タスク") + istr("B1", "開始日") + istr("C1", "終了日") + istr("D1", "開始時刻") +
                   istr("E1", "終了時刻") + istr("F1", "備考") + istr("G1", "ID") + istr("H1", "件数") + istr("I1", "割合") +
                   istr("J1", "倍")) +
        data(2, "id-1", "1") + data(3, "id-2", "1") +
        row(4, istr("A4", "合計") + "<c r=\"H4\"><f>SUBTOTAL(109,H2:H3)</f><v>2</v></c>");
    b.sheets = {{"Sheet1", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"") +
                               MAIN_NS + "\" xmlns:r=\"" + REL_NS + "\"><dimension ref=\"A1:J4\"/><sheetData>" + rows +
                               "</sheetData><conditionalFormatting sqref=\"A2:J3\"><cfRule type=\"expression\" "
                               "priority=\"1\"><formula>$G2=\"\"</formula></cfRule></conditionalFormatting>"
                               "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>" +
                               std::string(with_drawing ? "<drawing r:id=\"rId2\"/>" : "") +
                               "<tableParts count=\"1\"><tablePart r:id=\"rId1\"/></tableParts></worksheet>"}};
    // The print area covers the whole table, totals row included.
    b.defined_names = "<definedName name=\"_xlnm.Print_Area\" localSheetId=\"0\">Sheet1!$A$1:$J$4</definedName>";
    // rId1 links the table; rId2 links the drawing only when one is asked for.
    std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
                       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
                       std::string(REL_NS) + "/table\" Target=\"../tables/table1.xml\"/>";
    if (with_drawing)
        rels += "<Relationship Id=\"rId2\" Type=\"" + std::string(REL_NS) + "/drawing\" Target=\"../drawings/drawing1.xml\"/>";
    rels += "</Relationships>";
    std::string columns;
    int id = 1;
    for (const char* name : {"タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考", "ID"})
        columns += "<tableColumn id=\"" + std::to_string(id++) + "\" name=\"" + name + "\"/>";
    // Column 10 carries a calculated column formula, which new rows inside the table take.
    columns += "<tableColumn id=\"8\" name=\"件数\" totalsRowFunction=\"sum\"/><tableColumn id=\"9\" name=\"割合\"/>"
               "<tableColumn id=\"10\" name=\"倍\"><calculatedColumnFormula>予定[[#This Row],[件数]]*2</calculatedColumnFormula></tableColumn>";
    b.extra = {{"xl/worksheets/_rels/sheet1.xml.rels", rels},
               {"xl/tables/table1.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<table xmlns=\"") +
                                            MAIN_NS + "\" id=\"1\" name=\"予定\" displayName=\"予定\" ref=\"A1:J4\" totalsRowCount=\"1\">"
                                            "<autoFilter ref=\"A1:J3\"/><tableColumns count=\"10\">" + columns +
                                            "</tableColumns><tableStyleInfo name=\"TableStyleMedium2\" showRowStripes=\"1\"/></table>"}};
    if (with_drawing)
        b.extra.push_back({"xl/drawings/drawing1.xml",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<xdr:wsDr "
                           "xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\"/>"});
    return b;
}

// Two appointments are inserted above the totals row: rows 4 and 5 are new and the totals row
// moves to 6. Everything that read row 4 now reads row 6, and the ranges that ended on row 3 end
// on row 5.
TEST_F(ImportWriteBack, ATableWithATotalsRowTakesNewRowsAboveIt) {
    auto p = path("book.xlsx");
    write_book(p, totals_table(false));
    RecordingPort port;
    // Both appointments are new, so both are inserted inside the table.
    save_excel_from_outlook(port,
                            {appointment("new-1", at(2024, 4, 5, 9), at(2024, 4, 5, 10), "追加1"),
                             appointment("new-2", at(2024, 4, 6, 9), at(2024, 4, 6, 10), "追加2")},
                            p.string(), {}, "none", full_map(), {});
    EXPECT_TRUE(port.shown.empty());
    auto dump = openpyxl_read(p, "Sheet1");
    ASSERT_FALSE(dump.contains("error")) << dump.dump();
    EXPECT_EQ(cell_v(dump, "A4"), "追加1");
    EXPECT_EQ(cell_v(dump, "A5"), "追加2");
    // New rows inside the table take the calculated column formula.
    EXPECT_EQ(cell_v(dump, "J4"), "=予定[[#This Row],[件数]]*2");  // the table's own formula
    // The template's relative H moves to the row, and the absolute $H$4 follows the moved totals
    // row.
    EXPECT_EQ(cell_v(dump, "I5"), "=H5/$H$6");
    // The totals row moved down; its sum covers the new rows, and what read it follows it.
    EXPECT_EQ(cell_v(dump, "A6"), "合計");
    // SUBTOTAL's range grows by the two inserted rows.
    EXPECT_EQ(cell_v(dump, "H6"), "=SUBTOTAL(109,H2:H5)");
    EXPECT_EQ(cell_v(dump, "I2"), "=H2/$H$6");
    EXPECT_EQ(cell_v(dump, "A7"), "<none>");
    const std::string table = entry_text(p, "xl/tables/table1.xml");
    // The table's ref grows by two rows to A1:J6, and its autoFilter ends on the last data row, 5.
    EXPECT_NE(table.find("ref=\"A1:J6\""), std::string::npos) << table;
    EXPECT_NE(table.find("<autoFilter ref=\"A1:J5\"/>"), std::string::npos) << table;
    EXPECT_NE(entry_text(p, "xl/workbook.xml").find(">Sheet1!$A$1:$J$6<"), std::string::npos);
    EXPECT_NE(entry_text(p, "xl/worksheets/sheet1.xml").find("sqref=\"A2:J5\""), std::string::npos);

    // A picture on the sheet might be anchored below: nothing moves, and the rows that go
    // below the table take none of its structured references.
    write_book(p, totals_table(true));
    // With a drawing on the sheet, nothing is inserted. The row goes below the totals row on 5.
    save_excel_from_outlook(port, {appointment("new-1", at(2024, 4, 5, 9), at(2024, 4, 5, 10), "追加1")}, p.string(),
                            {}, "none", full_map(), {});
    dump = openpyxl_read(p, "Sheet1");
    ASSERT_FALSE(dump.contains("error")) << dump.dump();
    EXPECT_EQ(cell_v(dump, "A4"), "合計");
    EXPECT_EQ(cell_v(dump, "A5"), "追加1");
    // A row outside the table does not take the structured-reference formula.
    EXPECT_EQ(cell_v(dump, "J5"), "<none>");
    // Only relative references move; $H$4 stays on the totals row, which did not move.
    EXPECT_EQ(cell_v(dump, "I5"), "=H5/$H$4");
    // The table keeps its ref: the new row joins neither it nor its totals.
    EXPECT_NE(entry_text(p, "xl/tables/table1.xml").find("ref=\"A1:J4\""), std::string::npos);
}

// Arguments are the formula, the template row and the target row. Only references whose row is
// exactly the template row change: B22, A21 and A12 stay. Text constants, quoted sheet names,
// function names and structured references are left as they are.
TEST(AdjustFormulaRow, MovesOnlyReferencesToTheTemplateRow) {
    struct Case {
        const char* formula;
        const char* expected;
    } cases[] = {
        {"=A2*B2", "=A7*B7"},
        {"=SUM($C$2:D2)", "=SUM($C$7:D7)"},
        {"=A2+B22", "=A7+B22"},
        {"=A21+A2", "=A21+A7"},
        {"=A12", "=A12"},
        {"=a2", "=a7"},
        {"=ABCD2", "=ABCD2"},              // not a cell reference
        {"=Sheet2!A2", "=Sheet2!A7"},      // the sheet name stays
        {"='Q2 data'!B2", "='Q2 data'!B7"},
        {"=\"Q2\"&A2", "=\"Q2\"&A7"},      // the text constant stays
        {"=ATAN2(A2,1)", "=ATAN2(A7,1)"},  // the function name stays
        {"=indirect(\"A\"&2)", "=indirect(\"A\"&2)"},
        {"=SUM(Table1[Qty])", "=SUM(Table1[Qty])"},
        {"=A2+1.5E2", "=A7+1.5E2"},
    };
    // Every case moves row 2 to row 7.
    for (const auto& c : cases) EXPECT_EQ(workbook::_adjust_formula_row(c.formula, 2, 7), c.expected) << c.formula;
    // LOG10 is a function name, not cell LOG10, so only A10 moves.
    EXPECT_EQ(workbook::_adjust_formula_row("=LOG10(A10)", 10, 12), "=LOG10(A12)");
    // With the same template and target row, the text comes back unchanged.
    EXPECT_EQ(workbook::_adjust_formula_row("=A2", 2, 2), "=A2");
}

// Arguments are the formula, then the rows and columns to move by. Parts marked with $ stay. Whole
// columns and whole rows move too, and a reference moved above row 1 becomes #REF!.
TEST(ShiftFormula, RelativePartsMoveAbsolutePartsStay) {
    using workbook::shift_formula;
    EXPECT_EQ(shift_formula("B2*2", 1, 0), "B3*2");
    // Moving 2 rows and 3 columns: A1 becomes D3, A$1 becomes D$1 and $A1 becomes $A3.
    EXPECT_EQ(shift_formula("$A$1+A1+A$1+$A1", 2, 3), "$A$1+D3+D$1+$A3");
    EXPECT_EQ(shift_formula("SUM(A:A)+SUM(1:2)", 1, 1), "SUM(B:B)+SUM(2:3)");
    EXPECT_EQ(shift_formula("A1&\"A1\"&'A1 s'!A1", 1, 0), "A2&\"A1\"&'A1 s'!A2");
    // Row 1 moved up by one has no row to go to.
    EXPECT_EQ(shift_formula("A1", -1, 0), "#REF!");
    EXPECT_EQ(shift_formula("IF(ISERROR(D10),\"\",D10+1)", 0, 1), "IF(ISERROR(E10),\"\",E10+1)");
}

TEST(ShiftRows, InsertedRowsMoveReferencesAndRangesAboveGrow) {
    // Two rows inserted before row 5 of Sheet1 (a totals row), the data ending on row 4.
    workbook::RowShift insert;
    // These cases show that own lets unqualified references count as references to this sheet.
    insert.sheet = "Sheet1";
    insert.own = true;
    // References at row 5 or below move down by `inserted`: C5 becomes C7, and C6:C9 becomes
    // C8:C11.
    insert.insert_at = 5;
    insert.inserted = 2;
    // A range ending on grow_end whose first row is at or above grow_top grows by `grown`. C2:C4
    // becomes C2:C6, while 4:4, which starts below grow_top, stays.
    insert.grow_end = 4;
    insert.grown = 2;
    insert.grow_top = 2;
    struct Case {
        const char* formula;
        const char* expected;
    } cases[] = {
        {"SUBTOTAL(109,C2:C4)", "SUBTOTAL(109,C2:C6)"},  // the data range grows
        {"C2/$C$5", "C2/$C$7"},                          // the totals row moves
        {"SUM(C1:C9)", "SUM(C1:C11)"},                   // a range across the rows grows
        {"SUM(C6:C9)", "SUM(C8:C11)"},                   // one below moves whole
        {"C4+C3", "C4+C3"},                              // cells above stay
        {"SUM(4:4)+SUM(5:6)", "SUM(4:4)+SUM(7:8)"},      // one row that is not the first stays
        {"SUM(C2:C2)", "SUM(C2:C2)"},                    // ends above
        {"SUM(A:A)", "SUM(A:A)"},
        {"Sheet1!C5+'Sheet1'!C5+sheet1!C5", "Sheet1!C7+'Sheet1'!C7+sheet1!C7"},
        {"Other!C5+'Q1 data'!C5+[1]Sheet1!C5", "Other!C5+'Q1 data'!C5+[1]Sheet1!C5"},
        {"予定[[#Totals],[件数]]+\"C5\"", "予定[[#Totals],[件数]]+\"C5\""},
        {"$A$1:$H$4 A10", "$A$1:$H$6 A12"},              // a list of ranges (sqref)
    };
    // Qualified references count only for this sheet, in any case or quoting. Other sheets,
    // external books, structured references and text stay; a space-separated list is handled range
    // by range.
    for (const auto& c : cases) EXPECT_EQ(workbook::shift_rows_in_formula(c.formula, insert), c.expected) << c.formula;

    // Rows filled in just below the data (no insertion): only ranges ending on its last row grow.
    workbook::RowShift grow;
    // own is left unset, so only references that name '予定 表' count.
    grow.sheet = "予定 表";
    grow.grow_end = 4;
    grow.grown = 1;
    EXPECT_EQ(workbook::shift_rows_in_formula("'予定 表'!$A$1:$H$4", grow), "'予定 表'!$A$1:$H$5");
    EXPECT_EQ(workbook::shift_rows_in_formula("'予定 表'!$A$1:$H$30,'予定 表'!$B$4", grow),
              "'予定 表'!$A$1:$H$30,'予定 表'!$B$4");
    // Unqualified, so it is not taken as this sheet and does not grow.
    EXPECT_EQ(workbook::shift_rows_in_formula("$A$1:$H$4", grow), "$A$1:$H$4");  // not its own sheet
    grow.grow_end = 2;
    grow.grow_top = 2;
    // B2:B2 starts at grow_top and ends at grow_end, so the single data row's range grows to B3.
    EXPECT_EQ(workbook::shift_rows_in_formula("'予定 表'!B2:B2", grow), "'予定 表'!B2:B3");  // the only data row
}

// The tag line and the one ID line after it are removed, along with the blank lines around them.
// The cases show that a second ID line stays, that CRLF becomes LF, and that every tagged block in
// the text goes.
TEST(ManagedBlock, TagLineAndIdLinesGo) {
    using workbook::remove_managed_block;
    EXPECT_EQ(remove_managed_block("[ManagedByApp]\nID:abc\n\n会議室A\n持ち物"), "会議室A\n持ち物");
    // The user's own text may begin with "ID:" (a meeting ID from an invitation).
    EXPECT_EQ(remove_managed_block("[ManagedByApp]\nID:abc\nID: 123 456 7890\nパスコード: x"),
              "ID: 123 456 7890\nパスコード: x");
    // Blank lines before the first ID line are skipped. ID:9 is not the first ID line, so it
    // stays, and the trailing newline goes.
    EXPECT_EQ(remove_managed_block("[ManagedByApp]\n\nID:abc\n\nID:9\n"), "ID:9");
    EXPECT_EQ(remove_managed_block("メモ\n[ManagedByApp]\nID:abc\n本文"), "メモ\n本文");
    EXPECT_EQ(remove_managed_block("ID:xyz\n本文"), "ID:xyz\n本文");
    // Tags surrounded by spaces are still found, and both blocks go.
    EXPECT_EQ(remove_managed_block(" [ManagedByApp] \r\n ID:1\r\nA\r\n[ManagedByApp]\nID:2\nB"), "A\nB");
    EXPECT_EQ(remove_managed_block("a\r\nb"), "a\nb");
}

// The cases show which forms are accepted: yyyy-mm-dd, yyyy/m/d, and either followed by h:m:s.
// Missing seconds, a missing or two-digit year, Feb 30 and hour 24 are all rejected.
TEST(DateText, TheThreeFormats) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"2024-05-01", true},  {"2024/5/1", true},          {"2024-05-01 13:45:00", true},
                 {"2024-05-01 13:45", false}, {"5/1", false},       {"2024-02-30", false},
                 {"24-05-01", false},   {"2024-05-01 24:00:00", false}, {"2024-5-1 1:2:3", true}};
    for (const auto& c : cases) {
        // y, m and d are left unset; only the return value is checked.
        int y, m, d;
        EXPECT_EQ(workbook::parse_date_text(c.text, 7, y, m, d), c.ok) << c.text;
    }
}

// Reuses the ImportWriteBack fixture under a suite of its own.
class DateColumns : public ImportWriteBack {};

// The header sits on row 3, so the date text on row 2 lies outside the data. The cells hold dates
// written in several ways, which a save with nothing to change must leave byte for byte.
TEST_F(DateColumns, AnImportWithNothingToBringLeavesTheFileAsItIs) {
    // Date texts, a date-time under a date format and a time: all as the user keeps them.
    write_settings(path("config.json"), {{"header_row", 3}, {"header_mapping", MAPPING}});
    Book b;
    b.sheets = {{"Sheet1", row(2, istr("B2", "2024-04-30")) +
                               row(3, istr("A3", "タスク") + istr("B3", "開始日") + istr("C3", "終了日") + istr("D3", "メモ") +
                                          istr("E3", "ID")) +
                               row(4, istr("B4", " 2024/5/1 ") + istr("C4", "2024-05-01 13:45:00") + istr("D4", "2024-05-01") + istr("E4", "a")) +
                               row(5, istr("B5", "2024-05-01 13:45") + num("C5", "45383.75", "2") + istr("E5", "b")) +
                               row(6, istr("B6", "5/1") + num("C6", "0") + istr("E6", "c"))}};
    auto p = path("book.xlsx");
    write_book(p, b);
    const std::string before = read_file(p);
    RecordingPort port;
    // A table with no rows brings nothing, so the file must keep its bytes.
    core::SheetTable t({"タスク", "ID"}, {});
    EXPECT_TRUE(save_excel_from_outlook(port, t, p.string(), {}, "none", full_map()).ok);
    EXPECT_EQ(read_file(p), before);

    // A row brought back unchanged (the same date in another text form) is no change either,
    // and is not counted as an updated row.
    core::SheetTable same({"タスク", "開始日", "終了日", "ID"},
                          {{std::string(""), std::string("2024-05-01"), std::string("2024-05-01 13:45:00"), std::string("a")}});
    // " 2024/5/1 " in B4 matches "2024-05-01", and C4 already holds the same text. The empty title
    // in the table leaves A4 as it is, since A4 is empty too.
    const auto unchanged = save_excel_from_outlook(port, same, p.string(), {}, "none", full_map());
    EXPECT_TRUE(unchanged.ok);
    EXPECT_EQ(unchanged.rows_changed, 0);
    EXPECT_EQ(read_file(p), before);

    // A new title and a new end for the same row: one row counted, not two cells.
    core::SheetTable one({"タスク", "開始日", "終了日", "ID"},
                         {{std::string("新しい件名"), std::string("2024-05-01"), std::string("2024-05-02 09:00:00"),
                           std::string("a")}});
    // The title and the end both change, but rows_changed counts the row once.
    const auto changed = save_excel_from_outlook(port, one, p.string(), {}, "none", full_map());
    EXPECT_TRUE(changed.ok);
    EXPECT_EQ(changed.rows_changed, 1);
    EXPECT_EQ(changed.rows_added, 0);
}

}  // namespace

/*
 * These tests drive save_excel, which writes a table's ID column back into a workbook on disk, and
 * safe_replace, through which such a save replaces the file. Each test builds a small workbook in
 * a temporary directory, with settings saying header row 1, and saves a table of a title column
 * and an ID column into it. The result is checked three ways: changed_entries shows which zip
 * entries differ, read_sheet_table shows what our reader sees, and openpyxl_read shows what an
 * outside reader sees. A failure is expected as exactly one Error box recorded by RecordingPort,
 * with the file's bytes left as they were. Some tests fork a child process to hold a lock or to
 * run with fewer rights.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_dir.hpp"
#include "workbook/excel_service.hpp"
#include "workbook/file_ops.hpp"
#include "workbook/sheet_reader.hpp"
#include "workbook_test_support.hpp"
#include "xlsx_builder.hpp"

using namespace mirukare;
using namespace mirukare::testing;
using workbook::save_excel;

namespace {

// Every test starts with header_row 1 in the settings. TearDown clears the config file setting
// before the scratch directory goes.
class IdWriteBack : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        write_settings(path("config.json"), {{"header_row", 1}});
    }
    void TearDown() override {
        core::set_config_file({});
        TempDirTest::TearDown();
    }
    // A sheet with headers A..F in row 1 and three data rows.
    Book schedule() {
        // A1 and B1 come from shared strings 0 and 1, and C1 to F1 are inline strings. Rows 2 to 4
        // hold a title and, in B, serial 45383 with style 1, which our reader gives as 2024-04-01
        // 00:00:00. "Other" is there to show that other sheets stay untouched, and there is no
        // calcChain part.
        Book b;
        b.shared_strings = "<si><t>タイトル</t></si><si><t>開始日</t></si>";
        std::string rows = row(1, "<c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>" + istr("C1", "終了日") +
                                      istr("D1", "開始時刻") + istr("E1", "終了時刻") + istr("F1", "備考"));
        for (unsigned r = 2; r <= 4; ++r)
            rows += row(r, istr("A" + std::to_string(r), "予定" + std::to_string(r)) + num("B" + std::to_string(r), "45383", "1"));
        b.sheets = {{"Sheet1", rows}, {"Other", row(1, istr("A1", "untouched"))}};
        b.calc_chain = false;
        return b;
    }
    // Each entry becomes a row with title "x" and that ID; nullopt is an empty cell. The ID column
    // is matched to the sheet's by header name, not by position.
    core::SheetTable table_with_ids(std::vector<core::Cell> ids) {
        std::vector<std::vector<core::Cell>> rows;
        for (auto& id : ids) rows.push_back({std::string("x"), id});
        return core::SheetTable({"タイトル", "ID"}, rows);
    }
};

// No header reads ID and F is the last used column, so the new ID column lands in G, the seventh.
TEST_F(IdWriteBack, NewIdColumnAfterTheLastUsedColumnAndNothingElseChanges) {
    auto p = path("book.xlsx");
    write_book(p, schedule());
    std::filesystem::copy_file(p, path("before.xlsx"));
    RecordingPort port;
    auto table = table_with_ids({std::string("id-1"), std::nullopt, std::string("id-3")});
    save_excel(port, table, p.string());
    EXPECT_TRUE(port.shown.empty());

    // Only the sheet part differs, so the new texts did not go into the shared strings part.
    EXPECT_EQ(changed_entries(path("before.xlsx"), p), std::vector<std::string>{"xl/worksheets/sheet1.xml"});
    auto t = workbook::read_sheet_table(p, 0);
    ASSERT_EQ(t.columns().back(), "ID");
    EXPECT_EQ(t.column_count(), 7u);
    EXPECT_EQ(t.cell(0, "ID"), "id-1");
    EXPECT_EQ(t.cell(1, "ID"), "");
    EXPECT_EQ(t.cell(2, "ID"), "id-3");
    // The existing date cells still read as dates after the rewrite.
    EXPECT_EQ(t.cell(0, "開始日"), "2024-04-01 00:00:00");

    auto dump = openpyxl_read(p);
    ASSERT_FALSE(dump.contains("error")) << dump.dump();
    EXPECT_EQ(cell_v(dump, "G1"), "ID");
    EXPECT_EQ(cell_v(dump, "G2"), "id-1");
    EXPECT_EQ(cell_v(dump, "G3"), "<none>");
    EXPECT_EQ(dump["cells"]["G4"]["t"], "s");
    // The save leaves the caller's table as it was: it is neither reordered nor extended.
    EXPECT_EQ(table.columns(), (std::vector<std::string>{"タイトル", "ID"}));
}

// A second save with the same IDs must neither change the bytes nor rewrite the file.
TEST_F(IdWriteBack, TheSameIdsAgainLeaveTheFileUntouched) {
    auto p = path("book.xlsx");
    write_book(p, schedule());
    RecordingPort port;
    auto table = table_with_ids({std::string("id-1"), std::nullopt, std::string("id-3")});
    save_excel(port, table, p.string());
    const std::string once = read_file(p);
    const auto written = std::filesystem::last_write_time(p);
    // Moves the mtime back an hour, so a rewrite would show even on a filesystem with coarse
    // timestamps.
    std::filesystem::last_write_time(p, written - std::chrono::hours(1));
    auto again = table_with_ids({std::string("id-1"), std::nullopt, std::string("id-3")});
    save_excel(port, again, p.string());
    EXPECT_TRUE(port.shown.empty());
    EXPECT_EQ(read_file(p), once);
    EXPECT_EQ(std::filesystem::last_write_time(p), written - std::chrono::hours(1)) << "not even rewritten";
}

// In order, the cases show that a full-width ＩＤ header is accepted, and that " ID\t" is trimmed
// and, as the first match, wins over C1. With no ID header, the new column goes right of the
// rightmost used cell of any row: H2 gives I. With header row 3, the first ID lands on row 4.
TEST_F(IdWriteBack, FindsTheIdColumnAndTheRows) {
    struct Case {
        std::string header_rows;  // rows 1..3
        int header_row;
        std::string expect_ref;   // where the first ID lands
    } cases[] = {
        {row(1, istr("A1", "件名") + istr("B1", "ＩＤ") + istr("C1", "メモ")), 1, "B2"},
        {row(1, istr("A1", "件名") + istr("B1", " ID\t") + istr("C1", "ID")), 1, "B2"},
        {row(1, istr("A1", "a") + istr("B1", "b") + istr("C1", "c")) + row(2, istr("H2", "far right")), 1, "I2"},
        {row(1, istr("A1", "title block")) + row(3, istr("A3", "件名") + istr("B3", "ID")), 3, "B4"},
    };
    // Each case overwrites case.xlsx and the settings before saving.
    for (const auto& c : cases) {
        Book b;
        b.sheets = {{"Sheet1", c.header_rows}};
        auto p = path("case.xlsx");
        write_book(p, b);
        write_settings(path("config.json"), {{"header_row", c.header_row}});
        RecordingPort port;
        auto table = table_with_ids({std::string("new-id")});
        save_excel(port, table, p.string());
        EXPECT_TRUE(port.shown.empty()) << c.expect_ref;
        auto dump = openpyxl_read(p);
        EXPECT_EQ(cell_v(dump, c.expect_ref), "new-id") << c.expect_ref << dump.dump();
    }
}

// B2 already holds 123 as a number and keeps it. B3's formula is replaced by text, and C2's
// formula is kept. With a formula gone, calcChain no longer fits the sheet, so it is dropped along
// with its relationship and content type, and the workbook asks for a full recalculation on load.
TEST_F(IdWriteBack, KeepsIdsAsTheyAreWritesNewOnesAsTextAndDropsTheCalcChain) {
    Book b;
    b.sheets = {{"Sheet1", row(1, istr("A1", "件名") + istr("B1", "ID") + istr("C1", "計")) +
                               row(2, istr("A2", "a") + num("B2", "123") + "<c r=\"C2\"><f>B2*2</f><v>246</v></c>") +
                               row(3, istr("A3", "b") + "<c r=\"B3\"><f>1+1</f><v>2</v></c>") +
                               row(4, istr("A4", "c") + istr("B4", "keep"))}};
    b.calc_chain = true;
    auto p = path("book.xlsx");
    write_book(p, b);
    RecordingPort port;
    // The second ID starts with "=" to show that an ID is never written as a formula.
    auto table = table_with_ids({std::string("123"), std::string("=HYPERLINK(\"x\")"), std::string("keep")});
    save_excel(port, table, p.string());
    EXPECT_TRUE(port.shown.empty());
    auto dump = openpyxl_read(p);
    // A numbered list keeps its numbers: 123 is the ID the cell already holds.
    EXPECT_EQ(dump["cells"]["B2"]["t"], "n");
    EXPECT_EQ(cell_v(dump, "B2"), "123");
    EXPECT_EQ(dump["cells"]["B3"]["t"], "s");  // a text, never a formula
    EXPECT_EQ(cell_v(dump, "B3"), "=HYPERLINK(\"x\")");
    EXPECT_EQ(cell_v(dump, "C2"), "=B2*2");
    // The formula in B3 is gone: the calculation chain goes with it.
    auto z = workbook::ZipArchive::open(p);
    EXPECT_FALSE(z.find("xl/calcChain.xml"));
    EXPECT_EQ(entry_text(p, "xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
    EXPECT_EQ(entry_text(p, "[Content_Types].xml").find("calcChain"), std::string::npos);
    EXPECT_NE(entry_text(p, "xl/workbook.xml").find("fullCalcOnLoad=\"1\""), std::string::npos);
}

// Row 2 has A2 and C2, so the new B2 has to go between them. Row 4's spans grow from 1:1 to 1:2
// once B4 is added, and the fourth ID creates row 5 after row 4, stretching the dimension to
// A1:C5.
TEST_F(IdWriteBack, KeepsCellOrderDimensionAndSpans) {
    Book b;
    b.sheets = {{"Sheet1", "<row r=\"1\" spans=\"1:3\">" + istr("A1", "件名") + istr("B1", "ID") + istr("C1", "メモ") +
                               "</row><row r=\"2\" spans=\"1:3\">" + istr("A2", "a") + istr("C2", "c") +
                               "</row><row r=\"4\" spans=\"1:1\">" + istr("A4", "d") + "</row>"}};
    auto p = path("book.xlsx");
    write_book(p, b);
    RecordingPort port;
    // The IDs go to sheet rows 2 to 5 in order. The nullopt leaves row 3 alone, so no row 3 is
    // created.
    auto table = table_with_ids({std::string("id-2"), std::nullopt, std::string("id-4"), std::string("id-5")});
    save_excel(port, table, p.string());
    std::string xml = entry_text(p, "xl/worksheets/sheet1.xml");
    EXPECT_LT(xml.find("r=\"A2\""), xml.find("r=\"B2\""));
    EXPECT_LT(xml.find("r=\"B2\""), xml.find("r=\"C2\""));
    EXPECT_LT(xml.find("<row r=\"4\""), xml.find("<row r=\"5\""));
    EXPECT_NE(xml.find("<row r=\"4\" spans=\"1:2\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<dimension ref=\"A1:C5\"/>"), std::string::npos) << xml;
    auto dump = openpyxl_read(p);
    EXPECT_EQ(cell_v(dump, "B2"), "id-2");
    EXPECT_EQ(cell_v(dump, "B4"), "id-4");
    EXPECT_EQ(cell_v(dump, "B5"), "id-5");
}

// A2 is the master of the shared formula A2:A4. Overwriting it with an ID must turn A3 and A4 into
// formulas of their own, moved to their rows: B3*2 and B4*2.
TEST_F(IdWriteBack, OverwritingASharedFormulaMasterKeepsItsChildren) {
    Book b;
    b.sheets = {{"Sheet1", row(1, istr("A1", "ID") + istr("B1", "n")) +
                               row(2, "<c r=\"A2\"><f t=\"shared\" ref=\"A2:A4\" si=\"0\">B2*2</f><v>2</v></c>" + num("B2", "1")) +
                               row(3, "<c r=\"A3\"><f t=\"shared\" si=\"0\"/><v>4</v></c>" + num("B3", "2")) +
                               row(4, "<c r=\"A4\"><f t=\"shared\" si=\"0\"/><v>6</v></c>" + num("B4", "3"))}};
    auto p = path("book.xlsx");
    write_book(p, b);
    RecordingPort port;
    // A single-column table whose only column is the ID; its one value goes to A2.
    core::SheetTable table({"ID"}, {{std::string("abc")}});
    save_excel(port, table, p.string());
    auto dump = openpyxl_read(p);
    EXPECT_EQ(cell_v(dump, "A2"), "abc");
    EXPECT_EQ(cell_v(dump, "A3"), "=B3*2");
    EXPECT_EQ(cell_v(dump, "A4"), "=B4*2");
}

// A workbook with no styles part is saved through a symlink. The link must stay a link, and the
// target's 0640 mode must survive the replace.
TEST_F(IdWriteBack, MissingOptionalPartsAndKeptPermissions) {
    Book b;
    b.styles = "";
    b.sheets = {{"Sheet1", row(1, istr("A1", "件名")) + row(2, istr("A2", "x"))}};
    auto p = path("book.xlsx");
    write_book(p, b);
    ::chmod(p.c_str(), 0640);
    // The save is pointed at the link, not at the file it leads to.
    std::filesystem::create_symlink(p, path("link.xlsx"));
    RecordingPort port;
    auto table = table_with_ids({std::string("id-9")});
    save_excel(port, table, path("link.xlsx").string());
    EXPECT_TRUE(port.shown.empty());
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.xlsx")));
    // The mode is read from the target, which is where the new bytes land.
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(cell_v(openpyxl_read(p), "B2"), "id-9");
    // No temporary file is left behind.
    std::size_t files = 0;
    // book.xlsx and link.xlsx make two; a leftover temporary file with an .xlsx extension would
    // make three.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) files += e.path().extension() == ".xlsx";
    EXPECT_EQ(files, 2u);
}

// `text_start` is a prefix of the box text; `title` must match exactly.
struct BoxCase {
    std::string file;
    std::string title;
    std::string text_start;
};

// Each bad input is saved to once. It must produce exactly one Error box with the given title and
// text prefix, and an existing file must keep its bytes.
TEST_F(IdWriteBack, BadInputsEndInTheirBoxAndLeaveTheFileAlone) {
    Book good = schedule();
    write_book(path("good.xlsx"), good);
    std::string bytes = read_file(path("good.xlsx"));
    write_file(path("text.xlsx"), "ID,名前\n1,会議\n");
    // Dropping the last 40 bytes cuts off the end of the archive, where the zip directory sits.
    write_file(path("cut.xlsx"), bytes.substr(0, bytes.size() - 40));
    // An 8-byte header followed by zeros: a file that is not a zip archive.
    write_file(path("encrypted.xlsx"), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
    Book named = good;
    named.sheets[0].first = "予定";
    write_book(path("named.xlsx"), named);
    Book doctype = good;
    // The sheet part declares an external entity in a DOCTYPE. Reading must refuse it, not resolve
    // it.
    doctype.sheets[0].second = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><worksheet xmlns=\"" +
                               std::string(MAIN_NS) + "\"><sheetData/></worksheet>";
    write_book(path("doctype.xlsx"), doctype);
    write_book(path("readonly.xlsx"), good);
    ::chmod(path("readonly.xlsx").c_str(), 0444);
    write_book(path("bomb.xlsx"), good);
    // Only the size the entry declares for the sheet is raised, so the refusal rests on that
    // declared size.
    patch_declared_size(path("bomb.xlsx"), "xl/worksheets/sheet1.xml", 0xC0000000u);
    std::string corrupt = bytes;
    auto at = corrupt.find("xl/worksheets/sheet1.xml");
    // Flips 50 bytes from 40 past the first occurrence of the sheet's name, which damages that
    // entry's stored data.
    for (std::size_t i = at + 40; i < at + 90; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
    write_file(path("corrupt.xlsx"), corrupt);

    const std::string locked = "Excel または OneDrive によりファイルがロックされています。\n\nExcel を閉じるか、同期が完了してから再度実行してください。\n\n";
    std::vector<BoxCase> cases = {
        {"missing.xlsx", "エラー", "Excelファイルが見つかりません。\n\n"},
        {"text.xlsx", "ファイル形式エラー", "選択されたファイルは有効な Excel ファイルではありません。\n\n"},
        {"cut.xlsx", "ファイル形式エラー", "選択されたファイルは有効な Excel ファイルではありません。\n\n"},
        {"encrypted.xlsx", "ファイル形式エラー", "選択されたファイルは有効な Excel ファイルではありません。\n\n"},
        {"doctype.xlsx", "エラー", "Excelファイルの読み込みに失敗しました。\n\n"},
        {"bomb.xlsx", "エラー", "Excelファイルの読み込みに失敗しました。\n\nブックの中に大きすぎるデータ"},
        {"corrupt.xlsx", "エラー", "Excelファイルの読み込みに失敗しました。\n\nブックの中身が壊れています"},
        {"named.xlsx", "シートエラー", "指定されたシート 'Sheet1' が存在しません。"},
        {"readonly.xlsx", "ファイルが読み取り専用です", "Excel ファイルが読み取り専用のため書き込めません"},
    };
    for (const auto& c : cases) {
        auto p = path(c.file);
        // missing.xlsx is never created, so `before` stays empty for it.
        std::string before = std::filesystem::exists(p) ? read_file(p) : "";
        RecordingPort port;
        auto table = table_with_ids({std::string("id-1")});
        save_excel(port, table, p.string());
        ASSERT_EQ(port.shown.size(), 1u) << c.file;
        EXPECT_EQ(port.shown[0].title, c.title) << c.file;
        // rfind with position 0 gives 0 only when the text starts with the prefix.
        EXPECT_EQ(port.shown[0].text.rfind(c.text_start, 0), 0u) << c.file << ": " << port.shown[0].text;
        EXPECT_EQ(port.shown[0].kind, core::MessageKind::Error);
        if (c.file == "missing.xlsx") {
            // For a missing file, the box text is exactly the prefix followed by the path.
            EXPECT_EQ(port.shown[0].text, c.text_start + p.string());
        }
        if (c.title == "ファイルが使用中です") {
            EXPECT_EQ(port.shown[0].text, locked + p.string());
        }
        // The file's bytes are checked only where the file exists.
        if (std::filesystem::exists(p)) {
            EXPECT_EQ(read_file(p), before) << c.file;
        }
    }
}

// A directory already stands at the target, so renaming the written temporary file onto it fails.
TEST_F(IdWriteBack, AFailedSaveLeavesNoTemporaryFile) {
    // Renaming onto a directory fails after the temporary file was written.
    auto target = path("occupied");
    std::filesystem::create_directories(target / "inside");
    try {
        // Called directly so that the failure comes from the rename step alone.
        workbook::safe_replace(target, "new bytes");
        FAIL() << "no error";
    } catch (const workbook::SaveError& e) {
        // A directory in the way is not a permissions problem, so access_denied stays false.
        EXPECT_FALSE(e.access_denied);
    }
    std::size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator(dir_); it != std::filesystem::directory_iterator(); ++it) ++entries;
    // Counts every entry, not just .xlsx files, so any leftover temporary would show.
    EXPECT_EQ(entries, 2u);  // config.json and the directory, nothing else
    EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

// fcntl record locks held by a process never conflict with that same process, so another process
// has to hold the lock. Two pipes order the steps: the child reports whether it got the lock, then
// holds it until the parent has saved.
TEST_F(IdWriteBack, AFileLockedByAnotherProcessIsLeftAlone) {
    auto p = path("book.xlsx");
    write_book(p, schedule());
    std::string before = read_file(p);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The child opens read-write because F_WRLCK needs a descriptor open for writing.
        int fd = ::open(p.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        // Locks one byte from the start. 'y' or 'n' tells the parent whether the lock was taken.
        char c = ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child holds the lock, so the save cannot run before it.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    RecordingPort port;
    auto table = table_with_ids({std::string("id-1")});
    save_excel(port, table, p.string());
    (void)!::write(release[1], "x", 1);
    ::waitpid(child, nullptr, 0);
    // The child is released and reaped first, so it is gone whatever the asserts find.
    ASSERT_EQ(port.shown.size(), 1u);
    EXPECT_EQ(port.shown[0].title, "ファイルが使用中です");
    EXPECT_EQ(read_file(p), before);
}

// With the folder read-only, no temporary file can be made beside the workbook. The save must then
// fail with a 保存エラー box naming the folder, and must not write the file in place.
TEST_F(IdWriteBack, ADirectoryThatRefusesNewFilesRefusesTheSaveAndTheBookStaysAsItWas) {
    // Rewriting the workbook in place would leave no good copy if the write broke off.
    auto sub = path("locked-dir");
    std::filesystem::create_directories(sub);
    auto p = sub / "book.xlsx";
    write_book(p, schedule());
    const std::string before = read_file(p);
    // Root writes anywhere, so the save runs as an ordinary user.
    const bool root = ::geteuid() == 0;
    if (root) {
        // dir_ is opened to 0755 so the switched child can still reach the file inside.
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        ::chmod(dir_.c_str(), 0755);
        ::chmod(sub.c_str(), 0555);
    } else {
        ::chmod(sub.c_str(), 0555);
    }
    // The save runs in a child so that privileges can be dropped without affecting the test
    // process.
    pid_t child = ::fork();
    if (child == 0) {
        // Exit 3 means the child could not drop its privileges.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        RecordingPort port;
        auto table = table_with_ids({std::string("id-1")});
        const bool saved = save_excel(port, table, p.string());
        // The child exits 0 only when the save returned false and exactly one box says 保存エラー with
        // the folder path.
        const bool told = port.shown.size() == 1 && port.shown[0].title == "保存エラー" &&
                          port.shown[0].text.find("フォルダー: " + sub.string()) != std::string::npos;
        ::_exit(!saved && told ? 0 : 1);
    }
    // The folder is made writable again before any ASSERT can return, so TearDown can remove it.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(sub.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(p), before);
    std::size_t files = 0;
    for (auto it = std::filesystem::directory_iterator(sub); it != std::filesystem::directory_iterator(); ++it) ++files;
    // The workbook is the folder's only entry: no temporary file was left in it.
    EXPECT_EQ(files, 1u);
}

}  // namespace

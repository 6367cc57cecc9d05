// The two runs end to end: real workbooks, an iCalendar store in a temporary directory
// (or an in-memory calendar where a failure has to be staged), and the scripted port.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "core/config.hpp"
#include "core/datetime.hpp"
#include "core/event_mapper.hpp"
#include "calendar/ical_store.hpp"
#include "calendar/outlook_service.hpp"
#include "processes/logic_outlook.hpp"
#include "tests/support/memory_calendar.hpp"
#include "tests/support/run_files.hpp"
#include "tests/support/scripted_port.hpp"
#include "core/run_lock.hpp"
#include "workbook/excel_service.hpp"

namespace mirukare::processes {
namespace {

namespace fs = std::filesystem;
using testing::MemoryCalendar;
using testing::ScriptedPort;
using testing::TempDir;
using Kinds = std::vector<std::string>;

// Every run in this file sees the same clock, 20 April 2025 at 09:00, because SetUp installs this
// function with set_now_function. The dereference assumes make_datetime yields a value for these
// fixed arguments.
core::DateTime fixed_now() { return *core::make_datetime(2025, 4, 20, 9, 0); }

// Builds a DateTime from calendar parts, with hour and minute defaulting to midnight; for example,
// at(2025, 5, 2) is 2 May 2025 00:00. The result of make_datetime is dereferenced unchecked, so
// callers must pass a valid date and time.
core::DateTime at(int y, int mo, int d, int h = 0, int mi = 0) { return *core::make_datetime(y, mo, d, h, mi); }

// Matches the lowercase 8-4-4-4-12 hex form of a version-4 UUID: the third group starts with 4 and
// the fourth with 8, 9, a or b. It is used with regex_match, so the whole ID cell must be the
// identifier and nothing else.
const std::regex UUID_RE("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Collects what one run left behind: how it ended, the port it talked through and the counts it
// filled in. The port is held by unique_ptr, so its address stays the same when the Outcome is
// moved out of run().
struct Outcome {
    RunEnd end;
    std::unique_ptr<ScriptedPort> port;
    RunSummary summary;
    // Lets tests write r->kinds() or r->of_kind(...) straight on the Outcome instead of going
    // through r.port.
    const ScriptedPort* operator->() const { return port.get(); }
};

// Fixture for end-to-end runs. By default the calendar is an iCalendar store in a temporary
// directory; tests that must stage failures or count calls swap `factory` for a memory calendar.
class RunTest : public ::testing::Test {
protected:
    // Declared before `store` and `factory` because members are initialised in declaration order:
    // both of them are built from this directory's path.
    TempDir tmp;
    fs::path store = tmp / "store";
    // Captures a copy of the store path, so the factory does not depend on the fixture's members.
    // Each call opens the store afresh, and tests may replace the factory before a run.
    calendar::ApplicationFactory factory = [dir = store] { return calendar::open_store(dir); };

    // Installs the fixed clock and points the config at this test's own config.json. It also calls
    // the workbook module's reset for tests, so every test starts from the same state.
    void SetUp() override {
        core::set_now_function(&fixed_now);
        core::set_config_file(tmp / "config.json");
        workbook::reset_optional_notice_for_tests();
    }
    // Puts back an empty config path and a null clock, so suites that run later do not read this
    // test's file or its fixed date.
    void TearDown() override {
        core::set_config_file({});
        core::set_now_function(nullptr);
    }

    // Writes the JSON settings to the file that SetUp registered. A run reads them when it starts,
    // so they must be written before run() is called.
    void settings(const std::string& json) { testing::write_text(tmp / "config.json", json); }

    // Drives one run through a scripted port. The port offers `file` at the file selection and
    // answers yes/no questions in the order given in `answers`. The time zone is Asia/Tokyo, and
    // the calendar name defaults to 予定表. The Outcome starts as Failed and is overwritten with the
    // run's real end.
    Outcome run(bool transfer, const std::string& file, std::deque<bool> answers = {},
                const std::string& calendar = "予定表") {
        Outcome o{RunEnd::Failed, std::make_unique<ScriptedPort>(), {}};
        o.port->files.push_back(file);
        o.port->answers = std::move(answers);
        RunOptions options;
        options.factory = factory;
        options.summary = &o.summary;
        // `transfer` selects the sheet-to-calendar run, run_process. Otherwise the
        // calendar-to-sheet import, run_import_process, is used. Both write their counts into
        // o.summary through options.summary.
        o.end = transfer ? run_process(*o.port, "Asia/Tokyo", calendar, options)
                         : run_import_process(*o.port, "Asia/Tokyo", calendar, options);
        o.port->drain();
        // `unanswered` counts questions that arrived after the scripted answers ran out. Any such
        // question fails the test, which is how tests with no answers check that no question came
        // at all.
        EXPECT_EQ(o.port->unanswered, 0) << "a question came that the test did not expect";
        return o;
    }
    // Shorthand for a sheet-to-calendar run on `f`, with optional answers and calendar name.
    Outcome transfer(const fs::path& f, std::deque<bool> a = {}, const std::string& cal = "予定表") {
        return run(true, f.string(), std::move(a), cal);
    }
    // Shorthand for a calendar-to-sheet run on `f`, with optional answers and calendar name.
    Outcome import(const fs::path& f, std::deque<bool> a = {}, const std::string& cal = "予定表") {
        return run(false, f.string(), std::move(a), cal);
    }

    // Managed appointments of the default calendar: ID -> appointment.
    calendar::ManagedEvents calendar_events(const calendar::ApplicationFactory& f) {
        // Opens a fresh service through `f` and reads the first calendar that get_calendars lists.
        // at(0) throws if there is none. Only the `managed` map, keyed by the ID in each body, is
        // returned.
        calendar::OutlookService service(f);
        return service.get_events(service.get_calendars().at(0).folder).managed;
    }
    // Re-reads the calendar through whatever factory the test currently uses. Calling it again
    // after a run therefore shows that run's changes.
    calendar::ManagedEvents stored() { return calendar_events(factory); }

    // The headers_row1 workbook after a first transfer into `cal`.
    fs::path transferred_into(MemoryCalendar& cal) {
        // The rest of the test also uses the memory calendar, because the fixture's `factory` is
        // replaced here. The first transfer must complete, after which IDs stand in column H of
        // rows 2, 3 and 5, and row 4 has none.
        settings(testing::schedule_settings(1));
        factory = cal.factory();
        fs::path book = testing::copy_fixture("headers_row1.xlsx", tmp.path());
        EXPECT_EQ(transfer(book).end, RunEnd::Completed);
        return book;
    }
};

// Returns the text of each port event of `kind`, in the order the run posted them.
std::vector<std::string> texts_of(const ScriptedPort& port, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& e : port.of_kind(kind)) out.push_back(e.text);
    return out;
}

// ---- a first and a second transfer on each shape of workbook ------------------------

struct BookCase {
    // The fixture workbook copied into the temporary directory.
    const char* file;
    // Sheet row holding the headers; it is passed to schedule_settings.
    int header_row;
    int total;            // table rows, blank ones included
    const char* id_col;   // column that receives the IDs
    std::vector<int> usable_rows;  // sheet rows that become appointments
    // The one row without a start date. It must be reported as skipped and must get no ID.
    int unusable_row;
    const char* sheet;    // sheet that holds the schedule ("" = first)
};

// gtest prints the parameter through this overload, so failures name the fixture file instead of
// dumping the struct's bytes.
void PrintTo(const BookCase& c, std::ostream* os) { *os << c.file; }

class TransferBooks : public RunTest, public ::testing::WithParamInterface<BookCase> {};

TEST_P(TransferBooks, FirstTransferCreatesSecondUpdatesAndAsksNothing) {
    const BookCase& c = GetParam();
    // Each workbook shape needs settings that name its header row; row 4 for headers_row4, row 1
    // for the others.
    settings(testing::schedule_settings(c.header_row));
    const fs::path book = testing::copy_fixture(c.file, tmp.path());
    // Snapshot of every cell and its format before the run. It is used at the end of the first
    // transfer to prove that only the ID column changed.
    const auto before = testing::sheet_cells(book, c.sheet);

    auto first = transfer(book);
    EXPECT_EQ(first.end, RunEnd::Completed);
    EXPECT_TRUE(first->main_window_closed());
    // Progress is posted once per usable row (three), while progress_max carries the table's
    // total, blank rows included. For headers_row4.xlsx that gives progress_max "5" and progress
    // texts "同期中 1/5" to "同期中 3/5".
    Kinds expected{"select_file_E_to_C", "progress_max", "progress", "progress", "progress", "complete"};
    EXPECT_EQ(first->kinds(), expected);
    const std::string t = std::to_string(c.total);
    EXPECT_EQ(texts_of(*first.port, "progress_max"), std::vector<std::string>{t});
    EXPECT_EQ(texts_of(*first.port, "progress"),
              (std::vector<std::string>{"同期中 1/" + t, "同期中 2/" + t, "同期中 3/" + t}));
    // The row without a start is named in the completion.
    const std::string skipped = "\n読み飛ばした行: 1（行 " + std::to_string(c.unusable_row) + "）";
    // The completion must count three new appointments, zero updates and the skipped row by
    // number. For example, headers_row4 reports "（行 8）".
    EXPECT_EQ(first->of_kind("complete").at(0).text, "完了\n新規:3\n更新:0" + skipped);
    EXPECT_EQ(stored().size(), 3u);

    const auto after = testing::sheet_cells(book, c.sheet);
    // Each usable row must get a well-formed ID that is also in the store, and the set must end
    // with three distinct members, so no ID is reused across rows.
    std::set<std::string> ids;
    for (int r : c.usable_rows) {
        const std::string id = testing::value_at(after, c.id_col + std::to_string(r));
        EXPECT_TRUE(std::regex_match(id, UUID_RE)) << c.file << " row " << r << ": " << id;
        EXPECT_TRUE(stored().contains(id));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 3u);
    // The row without a start gets no ID. The header cell of the ID column keeps its own spelling:
    // full-width "ＩＤ" in fullwidth_id.xlsx and "ID" elsewhere.
    EXPECT_EQ(testing::value_at(after, c.id_col + std::to_string(c.unusable_row)), "");
    EXPECT_EQ(testing::value_at(after, c.id_col + std::to_string(c.header_row)),
              std::string(c.file) == "fullwidth_id.xlsx" ? "ＩＤ" : "ID");
    // Nothing but the ID column changes.
    for (const auto& [ref, cell] : before) {
        // Skips cells of the ID column whose second character is a digit, such as H1 or H5. This
        // test only works because every case's ID column is a single letter, and the header cell
        // is checked on its own above.
        if (ref.rfind(c.id_col, 0) == 0 && std::isdigit(static_cast<unsigned char>(ref[1]))) continue;
        // Each other cell must survive with the same value and the same number format; a missing
        // cell fails at once.
        ASSERT_TRUE(after.count(ref)) << ref;
        EXPECT_EQ(after.at(ref).value, cell.value) << ref;
        EXPECT_EQ(after.at(ref).format, cell.format) << ref;
    }

    // The second transfer on the unchanged sheet writes nothing. It counts three unchanged rows,
    // offers no deletion and keeps every row's ID as the first run wrote it.
    auto second = transfer(book);
    EXPECT_EQ(second.end, RunEnd::Completed);
    // Nothing changed in the sheet: nothing is written, and the count says so.
    EXPECT_EQ(second->of_kind("complete").at(0).text, "完了\n新規:0\n更新:0\n変更なし:3" + skipped);
    EXPECT_TRUE(second->of_kind("confirm_delete").empty());
    EXPECT_EQ(stored().size(), 3u);
    const auto again = testing::sheet_cells(book, c.sheet);
    for (int r : c.usable_rows)
        EXPECT_EQ(testing::value_at(again, c.id_col + std::to_string(r)),
                  testing::value_at(after, c.id_col + std::to_string(r)));
}

// Seven shapes. Each lists where its ID column lands, its usable rows and its one unusable row;
// for example, headers_row4 has IDs in G on rows 5, 6 and 9, skips row 8, and has a table total of
// 5. Only sheet_yotei names a sheet, 予定; an empty name means the first sheet.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TransferBooks,
    ::testing::Values(BookCase{"headers_row1.xlsx", 1, 4, "H", {2, 3, 5}, 4, ""},
                      BookCase{"headers_row4.xlsx", 4, 5, "G", {5, 6, 9}, 8, ""},
                      BookCase{"fullwidth_id.xlsx", 1, 4, "G", {2, 3, 5}, 4, ""},
                      BookCase{"shared_formula.xlsx", 1, 4, "H", {2, 3, 5}, 4, ""},
                      BookCase{"japanese_dates.xlsx", 1, 4, "G", {2, 3, 5}, 4, ""},
                      BookCase{"sheet_yotei.xlsx", 1, 4, "G", {2, 3, 5}, 4, "予定"},
                      BookCase{"macro.xlsm", 1, 4, "G", {2, 3, 5}, 4, ""}),
    [](const auto& info) {
        // Test names may only contain letters, digits and underscores, so every other character
        // becomes '_'. For example, "headers_row1.xlsx" becomes "headers_row1_xlsx".
        std::string n = info.param.file;
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return n;
    });

// Round-trips three workbooks with macros, an extra sheet and shared formulas through a transfer
// and an import. It then lists which zip parts differ from the fixture.
TEST_F(RunTest, RunsLeaveOtherPartsAndSheetsAsTheyWere) {
    settings(testing::schedule_settings(1));
    // Parts a run may rewrite: the schedule sheet, strings and styles it adds, and the
    // entries that full recalculation needs. Macros, other sheets, theme and the rest stay.
    const std::set<std::string> may_change{"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/styles.xml",
                                           "[Content_Types].xml", "xl/_rels/workbook.xml.rels",
                                           "xl/workbook.xml"};
    // Each workbook gets its own store directory, so appointments created for one fixture do not
    // show up as unknown ones during the next fixture's runs.
    for (const char* file : {"macro.xlsm", "sheet_yotei.xlsx", "shared_formula.xlsx"}) {
        const fs::path book = testing::copy_fixture(file, tmp.path());
        factory = [dir = tmp / (std::string("store-") + file)] { return calendar::open_store(dir); };
        ASSERT_EQ(transfer(book).end, RunEnd::Completed) << file;
        ASSERT_EQ(import(book).end, RunEnd::Completed) << file;
        // Any part that differs from the fixture and is not in `may_change` fails, naming both the
        // workbook and the part.
        for (const auto& part : testing::changed_parts(testing::fixture(file), book))
            EXPECT_TRUE(may_change.count(part)) << file << ": " << part;
    }
    // The second sheet, メモ, holds an "ID" header of its own, yet it must still have exactly its
    // two cells after the runs.
    const auto memo = testing::sheet_cells(tmp / "sheet_yotei.xlsx", "メモ");
    EXPECT_EQ(memo.size(), 2u);
    EXPECT_EQ(testing::value_at(memo, "A2"), "ID");
    // The shared formulas in G2 to G5 must still be formulas, each pointing at its own row. For
    // example, G3 holds "=C3-B3+1".
    const auto formulas = testing::sheet_cells(tmp / "shared_formula.xlsx");
    for (int r = 2; r <= 5; ++r)
        EXPECT_EQ(testing::value_at(formulas, "G" + std::to_string(r)),
                  "=C" + std::to_string(r) + "-B" + std::to_string(r) + "+1");
    // Asks the book tool to compare the parts of the original macro workbook with the run's copy.
    // Its output must not mention vbaProject.
    const std::string macro_types = testing::book_tool({"parts", testing::fixture("macro.xlsm").string(),
                                                        (tmp / "macro.xlsm").string()});
    EXPECT_EQ(macro_types.find("vbaProject"), std::string::npos);
}

// ---- deletions ----------------------------------------------------------------------

// The ID write-back works on normalised column names; the appointments written after it
// must still be filled from the columns the settings name in full width.
TEST_F(RunTest, FullWidthColumnNamesStillFillTheAppointmentsAfterTheIdsAreSaved) {
    // Builds a three-row schedule and renames its title header to a full-width spelling. The
    // settings name that spelling too, along with the other columns.
    const fs::path book = tmp / "book.xlsx";
    testing::book_tool({"schedule", book.string(), "3"});
    testing::book_tool({"set", book.string(), "Sheet1", "A1", "Ｔａｓｋ"});
    settings(R"({"header_names": ["Ｔａｓｋ", "開始日", "終了日"], "header_row": 1,
                 "header_mapping": {"title": "Ｔａｓｋ", "start_date": "開始日", "end_date": "終了日",
                                    "body": "備考", "start_time": "開始時刻", "end_time": "終了時刻"}})");
    auto r = transfer(book);
    ASSERT_EQ(r.end, RunEnd::Completed);
    std::set<std::string> subjects;
    const auto events = stored();
    // Subject() is optional, so a missing subject counts as an empty string. Such a subject would
    // make the set comparison fail.
    for (const auto& [id, appointment] : events.entries()) subjects.insert(appointment->Subject().value_or(""));
    EXPECT_EQ(subjects, (std::set<std::string>{"件名01", "件名02", "件名03"}));
}

// Transfers, then removes row 3 (the trip) from the sheet. The rows below move up, so the former
// row 4 without a start is now row 3, which is why the completion skips "行 3".
TEST_F(RunTest, RowRemovedFromSheetIsAskedOnceEachRunUntilDeleted) {
    settings(testing::schedule_settings(1));
    const fs::path book = testing::copy_fixture("headers_row1.xlsx", tmp.path());
    ASSERT_EQ(transfer(book).end, RunEnd::Completed);
    // The trip's ID must be read before the row is deleted, because afterwards H3 belongs to a
    // different row.
    const std::string gone = testing::value_at(testing::sheet_cells(book), "H3");
    testing::book_tool({"delete_row", book.string(), "Sheet1", "3"});

    const std::string question = "次の予定は Excel に存在しません\n予定を Outlook から削除しますか\n\n件名: 出張（大阪）\n開始: "
                                 "2025-05-02 00:00:00\nID: " + gone;
    // Answering no keeps the appointment and counts it as not deleted, beside two unchanged rows.
    // The same question must then come again on the next run.
    auto keep = transfer(book, {false});
    EXPECT_EQ(texts_of(*keep.port, "confirm_delete"), std::vector<std::string>{question});
    EXPECT_EQ(keep->of_kind("complete").at(0).text, "完了\n新規:0\n更新:0\n変更なし:2\n削除しなかった予定:1\n読み飛ばした行: 1（行 3）");
    EXPECT_TRUE(stored().contains(gone));

    // Answering yes deletes the appointment, leaving the two appointments whose rows remain.
    auto remove = transfer(book, {true});
    EXPECT_EQ(texts_of(*remove.port, "confirm_delete"), std::vector<std::string>{question});
    EXPECT_EQ(remove.summary.deleted, 1);
    EXPECT_FALSE(stored().contains(gone));
    EXPECT_EQ(stored().size(), 2u);

    // No answers are scripted, so any further delete question would fail the unanswered check in
    // run().
    auto quiet = transfer(book);
    EXPECT_TRUE(quiet->of_kind("confirm_delete").empty());
}

// A row that carries an ID but has no start date (G8 in the header-row-4 fixture) is skipped. The
// appointment under that ID is neither updated nor offered for deletion, and the row keeps its ID.
TEST_F(RunTest, ARowWithAnIdButNoStartIsNeitherUpdatedNorOffered) {
    settings(testing::schedule_settings(4));
    MemoryCalendar cal;
    factory = cal.factory();
    // The calendar already holds an appointment whose body carries the ID keep-me, dated 10 May
    // 09:00 to 10:00.
    cal.root->put("残す予定", core::managed_body("keep-me", ""), at(2025, 5, 10, 9), at(2025, 5, 10, 10));
    const fs::path book = testing::copy_fixture("headers_row4.xlsx", tmp.path());
    testing::book_tool({"set", book.string(), "Sheet1", "G8", "keep-me"});  // 資料作成 has no start
    auto r = transfer(book);
    EXPECT_EQ(r->of_kind("complete").at(0).text, "完了\n新規:3\n更新:0\n読み飛ばした行: 1（行 8）");
    EXPECT_TRUE(r->of_kind("confirm_delete").empty());
    EXPECT_EQ(cal.counts.saves_existing, 0);
    EXPECT_EQ(testing::value_at(testing::sheet_cells(book), "G8"), "keep-me");
}

// A formula cell saved without a cached result makes row 3 wait. It is listed among the skipped
// rows together with row 4, named on its own line, and gets no ID, so only two appointments are
// created.
TEST_F(RunTest, ARowWhoseMappedFormulaIsNotCalculatedWaitsAndIsNamed) {
    settings(testing::schedule_settings(1));
    const fs::path book = testing::copy_fixture("headers_row1.xlsx", tmp.path());
    // Saved by a program that does not calculate: the formula has no result yet.
    testing::book_tool({"set", book.string(), "Sheet1", "E3", "=D3+TIME(1,0,0)"});
    auto r = transfer(book);
    EXPECT_EQ(r->of_kind("complete").at(0).text,
              "完了\n新規:2\n更新:0\n読み飛ばした行: 2（行 3, 4）\n"
              "数式の値が未計算の行（行 3）は、Excel で開いて保存してから再度実行してください");
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(testing::value_at(testing::sheet_cells(book), "H3"), "");
}

// ---- times through the store and back ----------------------------------------------

TEST_F(RunTest, SheetTimesAreFloatingTimesInTheStoreAndComeBackUnchanged) {
    // Shows that sheet times reach the store as floating local times and that an import gives back
    // exactly what the sheet held.
    settings(testing::schedule_settings(1));
    const fs::path book = testing::copy_fixture("headers_row1.xlsx", tmp.path());
    ASSERT_EQ(transfer(book).end, RunEnd::Completed);

    // The book tool dumps the stored calendar file "予定表" as tab-separated subject, start, end and
    // time kind. 10:00 in the sheet stays 10:00 and is marked floating, with no Asia/Tokyo offset.
    const std::string ics = testing::book_tool({"ics", (store / "予定表").string()});
    EXPECT_NE(ics.find("定例会議\t20250501T100000\t20250501T113000\tfloating"), std::string::npos) << ics;
    EXPECT_NE(ics.find("顧客訪問\t20250507T140000\t20250507T150000\tfloating"), std::string::npos) << ics;

    // The import finds every row already equal to its appointment: no updates, no additions, three
    // unchanged rows and the same skipped row 4.
    auto back = import(book);
    EXPECT_EQ(back.end, RunEnd::Completed);
    // The transfer's own values come back: every row already holds them.
    EXPECT_EQ(back->of_kind("complete").at(0).text, "Outlook → Excel 取り込み完了\n更新:0  新規追加:0\n変更なし:3\n読み飛ばした行: 1（行 4）");
    const auto cells = testing::sheet_cells(book);
    // Time cells stay time cells.
    EXPECT_EQ(testing::value_at(cells, "D2"), "10:00:00");
    EXPECT_EQ(testing::value_at(cells, "E2"), "11:30:00");
    EXPECT_EQ(testing::value_at(cells, "B2"), "2025-05-01 00:00:00");
    EXPECT_EQ(cells.at("B2").format, "yyyy/mm/dd");
    EXPECT_EQ(testing::value_at(cells, "A2"), "定例会議");
    EXPECT_EQ(testing::value_at(cells, "F2"), "会議室A");
    EXPECT_EQ(testing::value_at(cells, "G2"), "佐藤");
}

// ---- import: overwrite, add, flag -------------------------------------------------------

TEST_F(RunTest, ImportOverwritesAddsWithTemplateFormulasAndFlagsVanishedRows) {
    // Transfers shared_formula.xlsx, which has formulas in G and IDs in H. The calendar is then
    // changed behind the sheet before an import.
    settings(testing::schedule_settings(1));
    const fs::path book = testing::copy_fixture("shared_formula.xlsx", tmp.path());
    ASSERT_EQ(transfer(book).end, RunEnd::Completed);
    const auto exported = testing::sheet_cells(book);
    const std::string id_meeting = testing::value_at(exported, "H2");
    const std::string id_visit = testing::value_at(exported, "H5");

    {  // the calendar changes: a subject edited, an appointment gone, a new one
        // Renames the meeting and saves it, deletes the visit, and adds an appointment whose body
        // is built by managed_body with ID new-id-1 and a note.
        auto events = stored();
        auto meeting = events.find(id_meeting);
        meeting->SetSubject("定例会議（変更）");
        meeting->Save();
        events.find(id_visit)->Delete();
        calendar::OutlookService service(factory);
        auto items = service.get_calendars().at(0).folder->GetItems();
        auto added = items->Add(calendar::OL_APPOINTMENT_ITEM);
        added->SetSubject("追加の打合せ");
        added->SetStart(at(2025, 5, 9, 13));
        added->SetEnd(at(2025, 5, 9, 14));
        added->SetBody(core::managed_body("new-id-1", "追加メモ"));
        added->Save();
    }

    // Two yes answers in order: the first marks rows that vanished from the calendar, the second
    // writes the new appointment into the sheet.
    auto r = import(book, {true, true});
    ASSERT_EQ(r.end, RunEnd::Completed);
    // The vanished-rows question comes before progress_max. The add question comes before any
    // progress, so both are answered before anything is written.
    EXPECT_EQ(r->kinds(), (Kinds{"select_file_C_to_E", "remind_diff", "progress_max", "confirm_add",
                                 "progress", "progress", "progress", "complete"}));
    // Each vanished row is listed as title, start date and start time. Here only 顧客訪問 is listed,
    // followed by what yes and no will do.
    EXPECT_EQ(r->of_kind("remind_diff").at(0).text,
              "Outlook に存在しない予定が Excel にあります\n\n顧客訪問 / 2025-05-07 00:00:00 14:00:00"
              "\n\nどうしますか？\nはい: Excelに削除候補としてマーク\nいいえ: 何もしない");
    // The counter shows the position among the add questions: the first of one.
    EXPECT_EQ(r->of_kind("confirm_add").at(0).counter, "1 / 1");
    EXPECT_EQ(r->of_kind("confirm_add").at(0).text,
              "Excelにない予定がOutlookにあります。\nExcelに書き込みますか？\n\n件名: 追加の打合せ\n開始: 2025-05-09 13:00\nID: new-id-1");
    // Progress is posted three times against a total of 3.
    EXPECT_EQ(texts_of(*r.port, "progress"), (std::vector<std::string>{"取込中 1/3", "取込中 2/3", "取込中 3/3"}));
    // One row changed, one stayed as it was, one was added and one flagged.
    EXPECT_EQ(r->of_kind("complete").at(0).text,
              "Outlook → Excel 取り込み完了\n更新:1  新規追加:1\n変更なし:1\n削除候補:1\n読み飛ばした行: 1（行 4）");

    const auto cells = testing::sheet_cells(book);
    EXPECT_EQ(testing::value_at(cells, "A2"), "定例会議（変更）");
    // The vanished appointment's row is flagged and coloured, its values kept.
    EXPECT_EQ(testing::value_at(cells, "I1"), "削除候補");
    EXPECT_EQ(testing::value_at(cells, "I5"), "削除候補");
    EXPECT_EQ(testing::value_at(cells, "A5"), "顧客訪問");
    for (const char* col : {"A", "B", "C", "D", "E"})
        EXPECT_EQ(cells.at(std::string(col) + "5").fill, "FFFFC7CE") << col;
    EXPECT_EQ(testing::value_at(cells, "I2"), "");
    // The added row follows the last row, with the template row's formula shifted.
    EXPECT_EQ(testing::value_at(cells, "A6"), "追加の打合せ");
    EXPECT_EQ(testing::value_at(cells, "B6"), "2025-05-09 00:00:00");
    EXPECT_EQ(testing::value_at(cells, "D6"), "13:00:00");  // time cells, as in the template row
    EXPECT_EQ(testing::value_at(cells, "E6"), "14:00:00");
    EXPECT_EQ(testing::value_at(cells, "F6"), "追加メモ");
    EXPECT_EQ(testing::value_at(cells, "G6"), "=C6-B6+1");
    EXPECT_EQ(testing::value_at(cells, "H6"), "new-id-1");
    // Rows the calendar did not touch keep their cells; formulas stay formulas.
    EXPECT_EQ(testing::value_at(cells, "A4"), "資料作成");
    EXPECT_EQ(testing::value_at(cells, "F4"), "開始日未定");
    for (int row = 2; row <= 5; ++row)
        EXPECT_EQ(testing::value_at(cells, "G" + std::to_string(row)),
                  "=C" + std::to_string(row) + "-B" + std::to_string(row) + "+1");
    // Exactly one row was added, so row 7 stays empty.
    EXPECT_EQ(testing::value_at(cells, "A7"), "");
}

// Three appointments are put in the order 5, 1, 3 May, yet the questions must come in start order:
// 1, 3, 5. Three no answers add nothing, post no progress, and count three not-added appointments.
TEST_F(RunTest, ImportAnsweredNoAddsNothingAndPostsNoStepForTheItem) {
    settings(testing::schedule_settings(1));
    MemoryCalendar cal;
    factory = cal.factory();
    const fs::path book = tmp / "empty.xlsx";
    testing::book_tool({"schedule", book.string(), "0"});
    // Starts 5 May, 1 May, 3 May: asked about in start order.
    for (int day : {5, 1, 3})
        cal.root->put("予定" + std::to_string(day), core::managed_body("id-" + std::to_string(day), ""),
                      at(2025, 5, day, 9), at(2025, 5, day, 10));
    auto r = import(book, {false, false, false});
    ASSERT_EQ(r.end, RunEnd::Completed);
    const auto questions = texts_of(*r.port, "confirm_add");
    ASSERT_EQ(questions.size(), 3u);
    EXPECT_NE(questions[0].find("件名: 予定1\n開始: 2025-05-01 09:00"), std::string::npos);
    EXPECT_NE(questions[1].find("件名: 予定3\n"), std::string::npos);
    EXPECT_NE(questions[2].find("件名: 予定5\n"), std::string::npos);
    EXPECT_TRUE(r->of_kind("progress").empty());
    EXPECT_EQ(r->of_kind("complete").at(0).text,
              "Outlook → Excel 取り込み完了\n更新:0  新規追加:0\n追加しなかった予定:3");
}

// A sheet with headers but no data rows still takes an added row at 2. Dates go to B and C, times
// go to D and E as "10:30" and "12:00", the note goes to F and the ID to G.
TEST_F(RunTest, ImportIntoASheetWithoutDataRowsKeepsTheColumnsForAnAddedRow) {
    settings(testing::schedule_settings(1));
    MemoryCalendar cal;
    factory = cal.factory();
    const fs::path book = tmp / "empty.xlsx";
    testing::book_tool({"schedule", book.string(), "0"});
    cal.root->put("初めての予定", core::managed_body("first-id", "詳細"), at(2025, 6, 2, 10, 30), at(2025, 6, 2, 12));
    auto r = import(book, {true});
    ASSERT_EQ(r.end, RunEnd::Completed);
    EXPECT_EQ(r->of_kind("complete").at(0).text, "Outlook → Excel 取り込み完了\n更新:0  新規追加:1");
    const auto cells = testing::sheet_cells(book);
    EXPECT_EQ(testing::value_at(cells, "A2"), "初めての予定");
    EXPECT_EQ(testing::value_at(cells, "B2"), "2025-06-02 00:00:00");
    EXPECT_EQ(testing::value_at(cells, "C2"), "2025-06-02 00:00:00");
    EXPECT_EQ(testing::value_at(cells, "D2"), "10:30");
    EXPECT_EQ(testing::value_at(cells, "E2"), "12:00");
    EXPECT_EQ(testing::value_at(cells, "F2"), "詳細");
    EXPECT_EQ(testing::value_at(cells, "G2"), "first-id");
}

// The two-row sheet has no values in D to G. The added row lands at 4, and its times, note and ID
// still go into those columns.
TEST_F(RunTest, ImportWritesTimesOfAnAddedRowIntoAColumnThatWasEmptyInEveryRow) {
    settings(testing::schedule_settings(1));
    MemoryCalendar cal;
    factory = cal.factory();
    const fs::path book = tmp / "two.xlsx";
    testing::book_tool({"schedule", book.string(), "2"});  // titles and dates; no times, details or IDs
    cal.root->put("新しい予定", core::managed_body("new-1", "持ち物"), at(2025, 6, 9, 10), at(2025, 6, 9, 11, 15));
    auto r = import(book, {true});
    ASSERT_EQ(r.end, RunEnd::Completed);
    EXPECT_EQ(r->of_kind("complete").at(0).text, "Outlook → Excel 取り込み完了\n更新:0  新規追加:1");
    const auto cells = testing::sheet_cells(book);
    EXPECT_EQ(testing::value_at(cells, "A2"), "件名01");
    EXPECT_EQ(testing::value_at(cells, "A4"), "新しい予定");
    EXPECT_EQ(testing::value_at(cells, "D4"), "10:00");
    EXPECT_EQ(testing::value_at(cells, "E4"), "11:15");
    EXPECT_EQ(testing::value_at(cells, "F4"), "持ち物");
    EXPECT_EQ(testing::value_at(cells, "G4"), "new-1");
}

// Twelve rows carry IDs that the empty calendar does not know, so all twelve have vanished.
TEST_F(RunTest, TwelveDeleteCandidatesListTenAndCountTheRest) {
    settings(testing::schedule_settings(1));
    MemoryCalendar cal;
    factory = cal.factory();
    const fs::path book = tmp / "twelve.xlsx";
    testing::book_tool({"schedule", book.string(), "12", "ids"});
    auto r = import(book, {false});
    ASSERT_EQ(r.end, RunEnd::Completed);
    std::string lines;
    // The message lists the first ten rows and then "...他 2 件" (12 − 10). Row i started on June
    // i+1 and has an empty time, which leaves a trailing space. For example, i = 1 gives "件名01 /
    // 2025-06-02 00:00:00 ".
    for (int i = 1; i <= 10; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "件名%02d / 2025-06-%02d 00:00:00 ", i, i + 1);
        lines += (i > 1 ? "\n" : "") + std::string(buf);
    }
    EXPECT_EQ(r->of_kind("remind_diff").at(0).text,
              "Outlook に存在しない予定が Excel にあります\n\n" + lines +
                  "\n...他 2 件\n\nどうしますか？\nはい: Excelに削除候補としてマーク\nいいえ: 何もしない");
    // The no answer writes no flag header in H1.
    EXPECT_EQ(testing::value_at(testing::sheet_cells(book), "H1"), "");  // answered no: no flag column
}

// ---- repeated questions: a counter, answers for all, a way out -------------------------

struct SeriesCase {
    // Used as the gtest case name.
    const char* name;
    bool transfer;
    // Scripted answers to the repeated questions, used in order; the run must use all of them.
    std::deque<SeriesAnswer> answers;
    RunEnd end;
    std::vector<std::string> counters;  // of the questions actually asked
    int changed;                        // appointments deleted, or rows added
    std::string last;                   // the completion, or the stop report
};

void PrintTo(const SeriesCase& c, std::ostream* os) { *os << c.name; }

class Series : public RunTest, public ::testing::WithParamInterface<SeriesCase> {};

// Twelve appointments the sheet does not know: twelve deletions offered by a transfer, or
// twelve new rows by an import.
TEST_P(Series, AnsweredForAllOrStoppedAsAnswered) {
    const SeriesCase& c = GetParam();
    settings(testing::schedule_settings(1));
    MemoryCalendar cal;
    factory = cal.factory();
    // Twelve appointments from 1 to 12 June with IDs s-1 to s-12, none of them known to the sheet.
    // A transfer therefore offers twelve deletions, and an import offers twelve new rows.
    for (int i = 1; i <= 12; ++i)
        cal.root->put("予定" + std::to_string(i), core::managed_body("s-" + std::to_string(i), ""),
                      at(2025, 6, i, 9), at(2025, 6, i, 10));
    const fs::path book = tmp / "two.xlsx";
    // Two rows without IDs: a transfer creates two appointments for them unless it stops first.
    testing::book_tool({"schedule", book.string(), "2"});  // two rows without IDs
    // The workbook's bytes before the run, used to prove that a run which adds no row leaves the
    // file untouched.
    const std::string before = testing::read_text(book);

    // Built by hand rather than through run(): this test scripts series answers instead of yes/no
    // answers and passes an empty time zone.
    Outcome o{RunEnd::Failed, std::make_unique<ScriptedPort>(), {}};
    o.port->files.push_back(book.string());
    o.port->series_answers = c.answers;
    RunOptions options;
    options.factory = factory;
    options.summary = &o.summary;
    o.end = c.transfer ? run_process(*o.port, "", "予定表", options) : run_import_process(*o.port, "", "予定表", options);
    o.port->drain();

    EXPECT_EQ(o.end, c.end);
    EXPECT_TRUE(o.port->series_answers.empty()) << "every scripted answer was asked for";
    std::vector<std::string> counters;
    // Collects the "k / 12" counters of the questions actually asked. An answer for all, or a
    // stop, must end the asking at once.
    for (const auto& e : o->of_kind(c.transfer ? "confirm_delete" : "confirm_add")) counters.push_back(e.counter);
    EXPECT_EQ(counters, c.counters);
    // A stopped run reports in one info box titled 中止, posts no completion and leaves the main
    // window open.
    if (c.end == RunEnd::Stopped) {
        ASSERT_EQ(o->of_kind("info").size(), 1u);
        EXPECT_EQ(o->of_kind("info").at(0).title, "中止");
        EXPECT_EQ(o->of_kind("info").at(0).text, c.last);
        EXPECT_TRUE(o->of_kind("complete").empty());
        EXPECT_FALSE(o->main_window_closed()) << "the user may start again";
    } else {
        EXPECT_EQ(o->of_kind("complete").at(0).text, c.last);
    }
    if (c.transfer) {
        // A transfer's deletions are counted by the memory calendar.
        EXPECT_EQ(cal.counts.deletes, c.changed);
        // A stop comes before any appointment is created for the two rows.
        EXPECT_EQ(cal.counts.saves_new, c.end == RunEnd::Stopped ? 0 : 2);
    } else {
        // Counts non-empty title cells in column A below the header. That is the sheet's two rows
        // plus one per added appointment; for ImportYesToAll, 2 + 12.
        int titles = 0;  // the two rows of the sheet and the rows added below them
        for (const auto& [ref, cell] : testing::sheet_cells(book))
            if (ref[0] == 'A' && ref != "A1" && !cell.value.empty()) ++titles;
        EXPECT_EQ(titles, 2 + c.changed);
        // When no row is added, the file must be byte for byte as before. This holds even in
        // ImportStopped, where two yes answers came before the stop.
        if (!c.changed) {
            EXPECT_EQ(testing::read_text(book), before);
        }
    }
}

// Turns question positions into the counters the port records; for example, {1, 2} gives "1 / 12"
// and "2 / 12".
std::vector<std::string> counters_of(std::initializer_list<int> positions) {
    std::vector<std::string> out;
    for (int p : positions) out.push_back(std::to_string(p) + " / 12");
    return out;
}

// In each case the answer for all takes effect on the question it answers. In TransferStopped the
// first appointment is deleted, the second kept, and the stop on the third ends the run with one
// deletion reported.
INSTANTIATE_TEST_SUITE_P(
    Answers, Series,
    ::testing::Values(
        SeriesCase{"TransferNoToAll", true, {SeriesAnswer::No, SeriesAnswer::NoToAll}, RunEnd::Completed,
                   counters_of({1, 2}), 0, "完了\n新規:2\n更新:0\n削除しなかった予定:12"},
        SeriesCase{"TransferYesToAll", true, {SeriesAnswer::Yes, SeriesAnswer::YesToAll}, RunEnd::Completed,
                   counters_of({1, 2}), 12, "完了\n新規:2\n更新:0\n削除:12"},
        SeriesCase{"TransferStopped", true, {SeriesAnswer::Yes, SeriesAnswer::No, SeriesAnswer::Stop},
                   RunEnd::Stopped, counters_of({1, 2, 3}), 1,
                   "転記を中止しました。\nこれより後の予定の作成・更新・削除は行っていません。\n\n削除:1"},
        SeriesCase{"ImportNoToAll", false, {SeriesAnswer::NoToAll}, RunEnd::Completed, counters_of({1}), 0,
                   "Outlook → Excel 取り込み完了\n更新:0  新規追加:0\n追加しなかった予定:12"},
        SeriesCase{"ImportYesToAll", false, {SeriesAnswer::YesToAll}, RunEnd::Completed, counters_of({1}), 12,
                   "Outlook → Excel 取り込み完了\n更新:0  新規追加:12"},
        SeriesCase{"ImportStopped", false, {SeriesAnswer::Yes, SeriesAnswer::Yes, SeriesAnswer::Stop},
                   RunEnd::Stopped, counters_of({1, 2, 3}), 0,
                   "取り込みを中止しました。\nブックは変更していません。"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- an import that cannot write ends with its failure, never with 完了 ------------------

struct ImportFailure {
    // Used as the gtest case name.
    const char* name;
    bool from_the_start;  // else the workbook changes while the user answers
    // Blocks the write-back: applied before the run when from_the_start is set, otherwise when the
    // run enters its workbook-writing phase.
    std::function<void(const fs::path&)> act;
    // Expected title of the single error box.
    std::string title;
};

void PrintTo(const ImportFailure& c, std::ostream* os) { *os << c.name; }

class ImportFailures : public RunTest, public ::testing::WithParamInterface<ImportFailure> {};

TEST_P(ImportFailures, EndWithTheFailureAndLeaveTheWorkbookAsItWas) {
    const ImportFailure& c = GetParam();
    settings(testing::schedule_settings(1));
    MemoryCalendar cal;
    factory = cal.factory();
    // One appointment, ID f-1, that the two-row sheet does not have, so the import asks once
    // whether to add it.
    cal.root->put("新しい予定", core::managed_body("f-1", ""), at(2025, 6, 2, 9), at(2025, 6, 2, 10));
    const fs::path book = tmp / "two.xlsx";
    testing::book_tool({"schedule", book.string(), "2"});
    // The bytes the workbook must still have at the end. A case that acts during the run re-reads
    // them after acting, because the other program's change is meant to stay.
    std::string expected = testing::read_text(book);
    if (c.from_the_start) c.act(book);

    ScriptedPort port;
    port.files.push_back(book.string());
    port.answers = {true};
    RunOptions options;
    options.factory = factory;
    // The probe runs only at Phase::WriteWorkbook, after the add question has been answered yes.
    if (!c.from_the_start)
        options.probe = [&](Phase p) {
            if (p != Phase::WriteWorkbook) return;
            c.act(book);
            expected = testing::read_text(book);
        };
    const RunEnd end = run_import_process(port, "", "予定表", options);
    port.drain();
    // Puts write permission back, undoing what the ReadOnly case removed, before the results are
    // checked.
    fs::permissions(book, fs::perms::owner_write, fs::perm_options::add);

    EXPECT_EQ(end, RunEnd::Failed);
    // Exactly one error box, with the case's title. A failed write-back must never post a
    // completion, and the main window stays open.
    ASSERT_EQ(port.of_kind("error_box").size(), 1u);
    EXPECT_EQ(port.of_kind("error_box").at(0).title, c.title);
    EXPECT_TRUE(port.of_kind("complete").empty()) << "a failed write-back is no completion";
    EXPECT_FALSE(port.main_window_closed());
    // The last progress text says the import did not complete.
    EXPECT_EQ(texts_of(port, "progress").back(), "取り込みは完了していません");
    // Checked before anything is asked: no answer is given for a workbook that cannot take it.
    EXPECT_EQ(port.of_kind("confirm_add").size(), c.from_the_start ? 0u : 1u);
    EXPECT_EQ(testing::read_text(book), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ImportFailures,
    ::testing::Values(
        ImportFailure{"LockFileOfAnotherProgram", true,
                      [](const fs::path& b) {
                          // Puts a lock file named ".~lock.<workbook name>#" next to the workbook.
                          testing::write_text(b.parent_path() / (".~lock." + b.filename().string() + "#"), "x");
                      },
                      "ファイルが使用中です"},
        ImportFailure{"ReadOnly", true,
                      [](const fs::path& b) {
                          // Removes every write bit from the workbook.
                          fs::permissions(b, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                          fs::perm_options::remove);
                      },
                      "ファイルが読み取り専用です"},
        ImportFailure{"ChangedDuringTheRun", false,
                      [](const fs::path& b) { testing::book_tool({"set", b.string(), "Sheet1", "A20", "挿入"}); },
                      "ファイルが変更されています"},
        ImportFailure{"OpenedDuringTheRun", false,
                      [](const fs::path& b) {
                          // Puts a lock file named "~$<workbook name>" next to the workbook.
                          testing::write_text(b.parent_path() / ("~$" + b.filename().string()), "x");
                      },
                      "ファイルが使用中です"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- failures inside a run ----------------------------------------------------------

TEST_F(RunTest, AFailedCreateCostsOnlyThatItemAndItsRowStillGetsItsId) {
    // A failed save of one new appointment is counted. The run still completes, and that row still
    // gets its ID.
    settings(testing::schedule_settings(1));
    MemoryCalendar cal;
    factory = cal.factory();
    // Every save passes through this hook; only the trip's save throws.
    cal.root->on_save = [](const testing::MemoryAppointment& a) {
        if (a.subject_ == "出張（大阪）") throw calendar::OutlookError("保存できません");
    };
    const fs::path book = testing::copy_fixture("headers_row1.xlsx", tmp.path());
    auto r = transfer(book);
    ASSERT_EQ(r.end, RunEnd::Completed);
    // The failure is counted where the user sees the counts, never a silent success.
    EXPECT_EQ(r->of_kind("complete").at(0).text,
              "完了\n新規:2\n更新:0\n失敗:1（次回の転記で再度反映します）\n最初の失敗: 保存できません\n読み飛ばした行: 1（行 4）");
    EXPECT_EQ(r.summary.failed, 1);
    // A progress step is still posted for the failed item: three steps for three usable rows.
    EXPECT_EQ(r->of_kind("progress").size(), 3u);
    // The ID was written to row 3 even though its appointment was not saved.
    const std::string id = testing::value_at(testing::sheet_cells(book), "H3");
    EXPECT_TRUE(std::regex_match(id, UUID_RE));

    // The next run completes the row under the ID it kept.
    cal.root->on_save = {};
    auto again = transfer(book);
    EXPECT_EQ(again->of_kind("complete").at(0).text, "完了\n新規:1\n更新:0\n変更なし:2\n読み飛ばした行: 1（行 4）");
    EXPECT_EQ(testing::value_at(testing::sheet_cells(book), "H3"), id);
}

// Row 2 (the meeting) is removed from the sheet, the delete question is answered yes, and the
// deletion throws. The row without a start has moved from 4 to 3, which is why the completion
// skips "行 3".
TEST_F(RunTest, AFailedDeletionIsCounted) {
    settings(testing::schedule_settings(1));
    MemoryCalendar cal;
    factory = cal.factory();
    const fs::path book = testing::copy_fixture("headers_row1.xlsx", tmp.path());
    ASSERT_EQ(transfer(book).end, RunEnd::Completed);
    testing::book_tool({"delete_row", book.string(), "Sheet1", "2"});
    cal.root->delete_error = "削除できません";
    auto r = transfer(book, {true});
    EXPECT_EQ(r.summary.failed, 1);
    EXPECT_EQ(r->of_kind("complete").at(0).text, "完了\n新規:0\n更新:0\n変更なし:2\n失敗:1（次回の転記で再度反映します）"
                                                  "\n最初の失敗: 予定を削除できませんでした: 定例会議"
                                                  "\n読み飛ばした行: 1（行 3）");
}

// ---- what cannot be read is not absent ----------------------------------------------

// The appointment of a row in the memory calendar, by the ID the transfer wrote there.
std::shared_ptr<testing::MemoryAppointment> appointment_of(MemoryCalendar& cal, const std::string& id) {
    for (const auto& a : cal.root->appointments)
        if (core::extract_id(a->body_) == id) return a;
    return nullptr;
}

// One appointment cannot be read: its row must not be created again, the row removed
// from the sheet must not be offered for deletion, and the completion says why; the
// readable appointments are still updated.
TEST_F(RunTest, AnUnreadableAppointmentStopsCreatesAndDeletesButNotUpdates) {
    // Sets up a sheet where the trip's appointment cannot be read, the visit's row is deleted from
    // the sheet and the meeting's title is edited.
    MemoryCalendar cal;
    const fs::path book = transferred_into(cal);
    const auto cells = testing::sheet_cells(book);
    const std::string meeting = testing::value_at(cells, "H2"), trip = testing::value_at(cells, "H3");
    // Reading the trip's appointment now throws, so from the calendar's side it looks absent.
    appointment_of(cal, trip)->read_error = calendar::OutlookError("本文を読めません (0x80004005)");
    testing::book_tool({"delete_row", book.string(), "Sheet1", "5"});  // 顧客訪問 leaves the sheet
    testing::book_tool({"set", book.string(), "Sheet1", "A2", "定例会議（変更）"});

    // No answers are scripted, so any question would fail the test. Creating the trip again and
    // offering the visit for deletion are both held back; the meeting is still updated.
    auto r = transfer(book);  // no question may come
    ASSERT_EQ(r.end, RunEnd::Completed);
    EXPECT_EQ(r->of_kind("complete").at(0).text,
              "完了\n新規:0\n更新:1\n読み飛ばした行: 1（行 4）"
              "\n\n予定表に読み込めない予定が 1 件あります（最初の理由: 本文を読めません (0x80004005)）。"
              "\n同じ予定を二重に登録しないよう、新しい予定の登録（1 件）と予定の削除はしていません。"
              "読み込めない予定を直してから、もう一度実行してください。");
    // One unreadable appointment and one held-back creation. The store still has three
    // appointments, none deleted.
    EXPECT_EQ(r.summary.unreadable, 1u);
    EXPECT_EQ(r.summary.held_back, 1);
    EXPECT_EQ(cal.root->appointments.size(), 3u);
    EXPECT_EQ(cal.counts.deletes, 0);
    EXPECT_EQ(appointment_of(cal, meeting)->subject_, "定例会議（変更）");

    // Readable again: the next run asks about the removed row and creates nothing twice.
    appointment_of(cal, trip)->read_error.reset();
    auto again = transfer(book, {false});
    EXPECT_EQ(again->of_kind("complete").at(0).text,
              "完了\n新規:0\n更新:0\n変更なし:2\n削除しなかった予定:1\n読み飛ばした行: 1（行 4）");
    EXPECT_EQ(again->of_kind("confirm_delete").size(), 1u);
}

// One appointment cannot be read and another is really deleted. The import must not flag either
// row, because an unreadable appointment cannot be told apart from a vanished one.
TEST_F(RunTest, AnImportWithAnUnreadableAppointmentMarksNoRow) {
    MemoryCalendar cal;
    const fs::path book = transferred_into(cal);
    const auto cells = testing::sheet_cells(book);
    appointment_of(cal, testing::value_at(cells, "H3"))->read_error = calendar::OutlookError("読めません");
    appointment_of(cal, testing::value_at(cells, "H5"))->Delete();  // really gone

    // With no answers scripted, a delete-candidate question would fail the unanswered check.
    auto r = import(book);  // no delete-candidate question may come
    ASSERT_EQ(r.end, RunEnd::Completed);
    EXPECT_EQ(r->of_kind("complete").at(0).text,
              "Outlook → Excel 取り込み完了\n更新:0  新規追加:0\n変更なし:1\n読み飛ばした行: 1（行 4）"
              "\n\n予定表に読み込めない予定が 1 件あります（最初の理由: 読めません）。"
              "\nその予定の行を消えた予定と取り違えないよう、削除候補の確認とマークはしていません。"
              "読み込めない予定を直してから、もう一度実行してください。");
    // No rows are flagged: I1 stays empty, and the trip and visit rows keep their titles.
    EXPECT_EQ(r.summary.unreadable, 1u);
    EXPECT_EQ(r.summary.rows_flagged, 0);
    const auto after = testing::sheet_cells(book);
    EXPECT_EQ(testing::value_at(after, "I1"), "");
    EXPECT_EQ(testing::value_at(after, "A3"), "出張（大阪）");
    EXPECT_EQ(testing::value_at(after, "A5"), "顧客訪問");
}

// A refusal of the calendar program's security or a lost connection ends the run with
// its reason: before any change when reading, at once when writing, and never with a
// completion that counts what was done.
TEST_F(RunTest, ARefusalOrALostConnectionEndsTheRunWithItsReason) {
    using Kind = calendar::OutlookError::Kind;
    // Runs the same steps for both error kinds, each with a fresh memory calendar. SCOPED_TRACE
    // prints the kind's number on any failure.
    for (const Kind kind : {Kind::Denied, Kind::Disconnected}) {
        SCOPED_TRACE(static_cast<int>(kind));
        MemoryCalendar cal;
        const fs::path book = transferred_into(cal);
        testing::book_tool({"set", book.string(), "Sheet1", "A2", "定例会議（変更）"});
        testing::book_tool({"set", book.string(), "Sheet1", "A3", "出張（変更）"});

        // A read error of this kind ends the transfer before any appointment is written, showing
        // only the error's text.
        appointment_of(cal, testing::value_at(testing::sheet_cells(book), "H3"))->read_error =
            calendar::OutlookError("セキュリティ設定で拒否されました", kind);
        auto reading = transfer(book);
        EXPECT_EQ(reading.end, RunEnd::Failed);
        EXPECT_TRUE(reading->of_kind("complete").empty());
        EXPECT_EQ(texts_of(*reading.port, "error"), std::vector<std::string>{"セキュリティ設定で拒否されました"});
        EXPECT_EQ(cal.counts.saves_existing, 0);
        // Clears the read errors so the second half reaches the writing stage.
        for (auto& a : cal.root->appointments) a->read_error.reset();

        int saves = 0;
        // The first save throws this kind's error; any later save would only be counted.
        cal.root->on_save = [&](const testing::MemoryAppointment&) {
            if (++saves == 1) throw calendar::OutlookError("接続が切れました", kind);
        };
        // The hook is copied onto each stored appointment as well as the root, so saves of
        // existing appointments also pass through it.
        for (auto& a : cal.root->appointments) a->on_save = cal.root->on_save;
        auto writing = transfer(book);
        EXPECT_EQ(writing.end, RunEnd::Failed);
        EXPECT_TRUE(writing->of_kind("complete").empty());
        // The message says the run stopped partway and that the IDs are already saved, followed by
        // the error's text.
        EXPECT_EQ(texts_of(*writing.port, "error"),
                  std::vector<std::string>{"転記を途中で中止しました。行の ID は保存済みのため、もう一度実行すると残りを反映します。"
                                           "\n\n接続が切れました"});
        // After the failed save no further save is attempted.
        EXPECT_EQ(saves, 1) << "nothing is tried after the connection is gone";
    }
}

// A managed appointment the user made recurring is many appointments: the transfer
// neither rewrites it for its row nor deletes it for a removed row, and says so; the
// import still writes its row from the series' first instance.
TEST_F(RunTest, ARecurringSeriesIsLeftAsItIsAndReportedByTitle) {
    MemoryCalendar cal;
    const fs::path book = transferred_into(cal);
    const auto cells = testing::sheet_cells(book);
    auto meeting = appointment_of(cal, testing::value_at(cells, "H2"));
    auto visit = appointment_of(cal, testing::value_at(cells, "H5"));
    // Marks the meeting's and the visit's appointments as recurring. The meeting's row is then
    // renamed and the visit's row deleted.
    meeting->recurring = visit->recurring = true;
    testing::book_tool({"set", book.string(), "Sheet1", "A2", "定例会議（毎週）"});
    testing::book_tool({"delete_row", book.string(), "Sheet1", "5"});

    // No deletion question may come for the visit's series. The completion lists both series by
    // title, and neither appointment is changed or removed.
    auto r = transfer(book);  // no deletion question for the series
    ASSERT_EQ(r.end, RunEnd::Completed);
    EXPECT_EQ(r->of_kind("complete").at(0).text,
              "完了\n新規:0\n更新:0\n変更なし:1\n読み飛ばした行: 1（行 4）"
              "\n\n繰り返しの予定は変更しません（2 件）:\n件名: 顧客訪問\n件名: 定例会議");
    EXPECT_EQ(r.summary.series_left, 2);
    EXPECT_EQ(meeting->subject_, "定例会議");
    EXPECT_EQ(cal.root->appointments.size(), 3u);

    // Renamed in the calendar too since the first transfer: both sides changed the title, a
    // conflict the import leaves as the sheet has it and names.
    meeting->subject_ = "定例会議（シリーズ）";
    // The single no answer refuses the add question for the visit's series, which has no row any
    // more.
    auto back = import(book, {false});  // the visit's series has no row any more
    EXPECT_EQ(back->of_kind("complete").at(0).text,
              "Outlook → Excel 取り込み完了\n更新:0  新規追加:0\n変更なし:1\n追加しなかった予定:1\n読み飛ばした行: 1（行 4）"
              "\n競合:1 保留:0\n\nExcel とカレンダーの両方で変更された予定（1 件）:\n件名: 定例会議（毎週）");
    // The conflict is counted and named, and the sheet keeps its own title.
    EXPECT_EQ(testing::value_at(testing::sheet_cells(book), "A2"), "定例会議（毎週）");
}

TEST_F(RunTest, AnUnreadableLimitDaysIsASettingsProblemAndChangesNothing) {
    // A limit_days value that is not a number ends the import as an input problem. The error box
    // is titled 設定エラー and names the key, and the workbook's parts are all as in the fixture.
    settings("{\"header_names\": [\"タスク\"], \"header_row\": 4, \"limit_days\": \"abc\", \"header_mapping\": {" +
             std::string("\"title\": \"タスク\", \"start_date\": \"開始日\", \"end_date\": \"終了日\"}}"));
    MemoryCalendar cal;
    factory = cal.factory();
    const fs::path book = testing::copy_fixture("headers_row4.xlsx", tmp.path());
    auto r = import(book);
    EXPECT_EQ(r.end, RunEnd::InputProblem);
    ASSERT_EQ(r->of_kind("error_box").size(), 1u);
    EXPECT_EQ(r->of_kind("error_box").at(0).title, "設定エラー");
    EXPECT_NE(r->of_kind("error_box").at(0).text.find("limit_days"), std::string::npos);
    EXPECT_TRUE(testing::changed_parts(testing::fixture("headers_row4.xlsx"), book).empty());
}

// A stage of the transfer at which the workbook is tampered with, and what that does.
struct Tamper {
    // Used as the gtest case name.
    const char* name;
    Phase phase;  // the first time the run enters it
    std::function<void(const fs::path& book)> act;
    // Expected title of the single error box.
    std::string title;
};

class TransferTamper : public RunTest, public ::testing::WithParamInterface<Tamper> {};

void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }

// Acts on the workbook once, at the case's phase. Each case must end as an input problem with no
// calendar change and no ID written.
TEST_P(TransferTamper, StopsBeforeTheCalendarChangesAndLeavesTheBookAsItWas) {
    const Tamper& c = GetParam();
    settings(testing::schedule_settings(1));
    MemoryCalendar cal;
    factory = cal.factory();
    const fs::path book = testing::copy_fixture("headers_row1.xlsx", tmp.path());
    ScriptedPort port;
    port.files.push_back(book.string());
    RunOptions options;
    options.factory = factory;
    // Makes sure the action runs only on the first entry into the phase, even if the run enters
    // that phase again.
    bool done = false;
    options.probe = [&](Phase p) {
        if (p == c.phase && !done) {
            done = true;
            c.act(book);
        }
    };
    const RunEnd end = run_process(port, "", "予定表", options);
    port.drain();
    // Nothing was saved, created or deleted in the calendar.
    EXPECT_EQ(end, RunEnd::InputProblem);
    ASSERT_EQ(port.of_kind("error_box").size(), 1u);
    EXPECT_EQ(port.of_kind("error_box").at(0).title, c.title);
    EXPECT_TRUE(port.of_kind("complete").empty());
    EXPECT_EQ(cal.counts.saves_new + cal.counts.saves_existing + cal.counts.deletes, 0);
    // GoneBeforeTheSave removed the workbook, so there are no cells left to check.
    if (!fs::exists(book)) return;
    // No cell in column H, the ID column of headers_row1, may hold a value.
    for (const auto& [ref, cell] : testing::sheet_cells(book)) {
        if (ref[0] == 'H') {
            EXPECT_EQ(cell.value, "") << ref;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, TransferTamper,
    ::testing::Values(
        // Another program saves the workbook with a row inserted while the run plans.
        Tamper{"ChangedAfterTheRead", Phase::Plan,
               [](const fs::path& b) { testing::book_tool({"set", b.string(), "Sheet1", "A20", "挿入"}); },
               "ファイルが変更されています"},
        Tamper{"GoneBeforeTheSave", Phase::Plan, [](const fs::path& b) { fs::remove(b); }, "エラー"},
        Tamper{"OpenedInLibreOffice", Phase::Plan,
               [](const fs::path& b) { testing::write_text(b.parent_path() / (".~lock." + b.filename().string() + "#"), "x"); },
               "ファイルが使用中です"},
        Tamper{"OpenedInExcel", Phase::ReadWorkbook,
               [](const fs::path& b) { testing::write_text(b.parent_path() / ("~$" + b.filename().string()), "x"); },
               "ファイルが使用中です"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, ASecondRunOnTheSameBookStopsAndChangesNothing) {
    settings(testing::schedule_settings(1));
    MemoryCalendar cal;
    factory = cal.factory();
    const fs::path book = testing::copy_fixture("headers_row1.xlsx", tmp.path());
    // Holds the run lock for this workbook for the first part of the test, as another run would.
    std::optional<core::RunLock> held;
    ASSERT_EQ(workbook::lock_workbook_run(book.string(), held), core::RunLock::Outcome::Acquired);
    // Both the transfer and the import must refuse with the same message, which ends with the
    // workbook's path.
    for (bool is_transfer : {true, false}) {
        auto r = run(is_transfer, book.string());
        EXPECT_EQ(r.end, RunEnd::InputProblem);
        ASSERT_EQ(r->of_kind("error_box").size(), 1u);
        EXPECT_EQ(r->of_kind("error_box").at(0).text,
                  "別の同期が実行中です。\n\n終わってから再度実行してください。\n\n" + book.string());
    }
    // Neither refused run created an appointment or changed the workbook.
    EXPECT_EQ(cal.counts.saves_new, 0);
    EXPECT_TRUE(testing::changed_parts(testing::fixture("headers_row1.xlsx"), book).empty());
    // Releasing the lock lets the next transfer complete and create the three appointments.
    held.reset();
    EXPECT_EQ(transfer(book).end, RunEnd::Completed);
    EXPECT_EQ(cal.counts.saves_new, 3);
}

// ---- every early end ------------------------------------------------------------------

struct EarlyEnd {
    // Used as the gtest case name.
    const char* name;
    bool transfer;
    // Adjusts the defaults before the run: it may write settings, break the calendar connection,
    // change the offered file (an empty path cancels the selection) or change the calendar name.
    std::function<void(RunTest&, MemoryCalendar&, std::string& file, std::string& calendar)> setup;
    RunEnd end;
    Kinds kinds;
    std::string text;  // of the last event; a trailing '*' matches a prefix
    // Whether the run must close the main window.
    bool closes;
};

void PrintTo(const EarlyEnd& c, std::ostream* os) { *os << c.name; }

// Makes write and dir public so setup functions, which receive a RunTest&, can cast to EarlyEnds
// and reach the fixture's settings and directory.
class EarlyEnds : public RunTest, public ::testing::WithParamInterface<EarlyEnd> {
public:
    void write(const std::string& json) { settings(json); }
    fs::path dir() const { return tmp.path(); }
};

// The headers of headers_row1.xlsx as the messages list them. The list has no ID column, so an
// import with a mapping that needs one finds none.
const std::string ROW1_COLS = "['タスク', '開始日', '終了日', '開始時刻', '終了時刻', '備考', '担当']";

// Wraps mapping members in a config with header row 1 and タスク as the only header name. For
// example, mapping_json("\"title\": \"件名\"") maps the title to 件名.
std::string mapping_json(const std::string& members) {
    return "{\"header_names\": [\"タスク\"], \"header_row\": 1, \"header_mapping\": {" + members + "}}";
}

// Maps every field to its column in headers_row1.xlsx.
const std::string FULL_MAPPING =
    "\"title\": \"タスク\", \"start_date\": \"開始日\", \"end_date\": \"終了日\", \"body\": \"備考\", "
    "\"start_time\": \"開始時刻\", \"end_time\": \"終了時刻\"";

// Runs one early-ending case on a memory calendar and checks the event sequence, the end, the last
// event's text and whether the window closed. No case may write to the calendar.
TEST_P(EarlyEnds, ShowWhatTheyShouldAndCloseOnlyWhenTheyShould) {
    const EarlyEnd& c = GetParam();
    MemoryCalendar cal;
    factory = cal.factory();
    settings(testing::schedule_settings(1));
    std::string file = testing::copy_fixture("headers_row1.xlsx", tmp.path()).string();
    std::string calendar = "予定表";
    // The setup runs after the default settings, file and calendar name are in place, so it only
    // changes what its case needs.
    c.setup(*this, cal, file, calendar);

    auto r = run(c.transfer, file, {}, calendar);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r->kinds(), c.kinds);
    // An empty expected text skips this check. A trailing '*' compares only the part before it;
    // for example, "Outlook接続失敗: *" accepts any message that starts with "Outlook接続失敗: ".
    if (!c.text.empty()) {
        ASSERT_FALSE(r->events.empty());
        const std::string& got = r->events.back().text;
        if (c.text.back() == '*') {
            EXPECT_EQ(got.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1)) << got;
        } else {
            EXPECT_EQ(got, c.text);
        }
    }
    EXPECT_EQ(r->main_window_closed(), c.closes);
    // Every case ends before any save or delete.
    EXPECT_EQ(cal.counts.saves_new + cal.counts.saves_existing + cal.counts.deletes, 0);
    // Ends other than Completed must leave the headers_row1 copy in the temporary directory as it
    // was in the fixture.
    if (c.end != RunEnd::Completed) {
        EXPECT_TRUE(testing::changed_parts(testing::fixture("headers_row1.xlsx"), tmp / "headers_row1.xlsx").empty());
    }
}

using Setup = std::function<void(RunTest&, MemoryCalendar&, std::string&, std::string&)>;
// Makes a setup that only writes `json` as the config. The string is captured by value, so the
// setup can run after this call has returned.
Setup with_settings(std::string json) {
    return [json](RunTest& t, MemoryCalendar&, std::string&, std::string&) {
        static_cast<EarlyEnds&>(t).write(json);
    };
}

// A failed connection ends the run before the file selection, with an error and the window closed.
// A cancelled selection ends quietly. Every settings, mapping or file problem ends as an input
// problem with the window left open.
INSTANTIATE_TEST_SUITE_P(
    Runs, EarlyEnds,
    ::testing::Values(
        EarlyEnd{"TransferConnectionFails", true,
                 [](RunTest&, MemoryCalendar& cal, std::string&, std::string&) { cal.connect_error = "起動できません"; },
                 RunEnd::Failed, {"error"}, "Outlook接続失敗: *", true},
        EarlyEnd{"TransferFileCancelled", true,
                 [](RunTest&, MemoryCalendar&, std::string& f, std::string&) { f.clear(); },
                 RunEnd::Cancelled, {"select_file_E_to_C"}, "", false},
        EarlyEnd{"TransferWithoutHeaderNames", true, with_settings("{\"header_row\": 1}"), RunEnd::InputProblem,
                 {"select_file_E_to_C", "error_box"}, "ヘッダー設定がされていません", false},
        EarlyEnd{"TransferWithEmptyHeaderNames", true, with_settings("{\"header_names\": [], \"header_row\": 1}"),
                 RunEnd::InputProblem, {"select_file_E_to_C", "error_box"}, "ヘッダー設定がされていません", false},
        EarlyEnd{"TransferUnreadableBook", true,
                 [](RunTest&, MemoryCalendar&, std::string& f, std::string&) { f += ".missing.xlsx"; },
                 RunEnd::InputProblem, {"select_file_E_to_C", "error_box"},
                 "以下を確認してください\n\n・Excelを開いている状態でエラーが出た場合には、Excelを閉じて再試行してください\n"
                 "・Excelを閉じた状態でエラーが出た場合には、ヘッダー行が正しく設定されてるか確認してください\n\n詳細：*",
                 false},
        EarlyEnd{"TransferHeaderRowBelowTheData", true,
                 with_settings("{\"header_names\": [\"タスク\"], \"header_row\": 40}"), RunEnd::InputProblem,
                 {"select_file_E_to_C", "error_box"}, "以下を確認してください*", false},
        EarlyEnd{"TransferMappingProblems", true,
                 with_settings(mapping_json("\"start_date\": \"開始日\", \"end_date\": \"終了日\", "
                                            "\"body\": \"備考欄\", \"start_time\": \"\"")),
                 RunEnd::InputProblem, {"select_file_E_to_C", "mapping_error"}, "タイトル（未設定）\n内容 → 備考欄\n", false},
        EarlyEnd{"TransferEmptyCalendarSelection", true,
                 [](RunTest&, MemoryCalendar&, std::string&, std::string& cal) { cal.clear(); },
                 RunEnd::Failed, {"select_file_E_to_C", "error"}, "カレンダー取得失敗: ", true},
        EarlyEnd{"TransferUnknownCalendar", true,
                 [](RunTest&, MemoryCalendar&, std::string&, std::string& cal) { cal = "予定表 / 会議"; },
                 RunEnd::Failed, {"select_file_E_to_C", "error"}, "カレンダー取得失敗: 予定表 / 会議", true},
        EarlyEnd{"ImportConnectionFails", false,
                 [](RunTest&, MemoryCalendar& cal, std::string&, std::string&) { cal.connect_error = "起動できません"; },
                 RunEnd::Failed, {"error"}, "Outlook接続失敗: *", true},
        EarlyEnd{"ImportFileCancelled", false,
                 [](RunTest&, MemoryCalendar&, std::string& f, std::string&) { f.clear(); },
                 RunEnd::Cancelled, {"select_file_C_to_E"}, "", false},
        EarlyEnd{"ImportUnreadableBook", false,
                 [](RunTest&, MemoryCalendar&, std::string& f, std::string&) { f += ".missing.xlsx"; },
                 RunEnd::InputProblem, {"select_file_C_to_E", "error_box"},
                 "Excel読み込みに失敗しました\n\nExcelを開いている場合には閉じて再度実行してください\n\n\n*", false},
        EarlyEnd{"ImportTitleMissing", false,
                 with_settings(mapping_json("\"title\": \"件名\", \"start_date\": \"開始日\", \"end_date\": \"終了日\"")),
                 RunEnd::InputProblem, {"select_file_C_to_E", "error_box"},
                 "タイトルの列が見つかりません\n\n事前設定の「タイトル」の列名「件名」が、Excel の 1 行目（ヘッダー行）にありません\n"
                 "事前設定画面で列名とヘッダー行を確認してください\n\n設定値: 件名\nExcel列: " + ROW1_COLS, false},
        EarlyEnd{"ImportTitleAndStartMissingNamesTitle", false,
                 with_settings(mapping_json("\"title\": \"件名\", \"start_date\": \"開始\", \"end_date\": \"終了日\"")),
                 RunEnd::InputProblem, {"select_file_C_to_E", "error_box"}, "タイトルの列が見つかりません*", false},
        EarlyEnd{"ImportEndAndStartMissingNamesEnd", false,
                 with_settings(mapping_json("\"title\": \"タスク\", \"start_date\": \"開始\", \"end_date\": \"終了\"")),
                 RunEnd::InputProblem, {"select_file_C_to_E", "error_box"},
                 "終了日の列が見つかりません\n\n事前設定の「終了日」の列名「終了」が、Excel の 1 行目（ヘッダー行）にありません\n"
                 "事前設定画面で列名とヘッダー行を確認してください\n\n設定値: 終了\nExcel列: " + ROW1_COLS, false},
        EarlyEnd{"ImportStartMissing", false,
                 with_settings(mapping_json("\"title\": \"タスク\", \"start_date\": \"開始\", \"end_date\": \"終了日\"")),
                 RunEnd::InputProblem, {"select_file_C_to_E", "error_box"}, "開始日の列が見つかりません*", false},
        // No settings at all: the column list shows タスク, yet no setting names it.
        EarlyEnd{"ImportWithoutSettings", false, with_settings("{}"), RunEnd::InputProblem,
                 {"select_file_C_to_E", "error_box"},
                 "タイトルの列が設定されていません\n\n事前設定画面で「タイトル」に Excel の列名を登録してください"
                 "\n\nExcel列: " + ROW1_COLS, false},
        EarlyEnd{"ImportWithoutIdColumn", false, with_settings(mapping_json(FULL_MAPPING)), RunEnd::InputProblem,
                 {"select_file_C_to_E", "error_box"},
                 "ID列が見つかりません。\n\n現在の列: " + ROW1_COLS + "\n\n設定画面でヘッダー行を再設定してください", false},
        // The ID column is missing as well: the run ends on that before warning of the rest.
        EarlyEnd{"ImportIdMissingEndsBeforeTheMismatchWarning", false,
                 with_settings(mapping_json("\"title\": \"タスク\", \"start_date\": \"開始日\", \"end_date\": \"終了日\", "
                                            "\"start_time\": \"開始時間\"")),
                 RunEnd::InputProblem, {"select_file_C_to_E", "error_box"}, "ID列が見つかりません。*", false},
        EarlyEnd{"ImportEmptyCalendarSelection", false,
                 [](RunTest& t, MemoryCalendar&, std::string& f, std::string& cal) {
                     // An empty calendar name must fail as an unknown calendar. This case uses the
                     // header-row-4 workbook and its settings instead of the defaults.
                     cal.clear();
                     f = testing::copy_fixture("headers_row4.xlsx", static_cast<EarlyEnds&>(t).dir()).string();
                     static_cast<EarlyEnds&>(t).write(testing::schedule_settings(4));
                 },
                 RunEnd::Failed, {"select_file_C_to_E", "error"}, "カレンダー取得失敗: ", true},
        EarlyEnd{"TransferUnreadableSettings", true, with_settings("{\"header_names\": [\"タスク\"],"),
                 RunEnd::InputProblem, {"select_file_E_to_C", "error_box"},
                 "設定ファイル config.json を読み込めません（JSON の形式が正しくありません）。*", false},
        EarlyEnd{"ImportUnreadableSettings", false, with_settings("[1, 2]"), RunEnd::InputProblem,
                 {"select_file_C_to_E", "error_box"}, "設定ファイル config.json の内容がオブジェクト形式ではありません。*",
                 false},
        EarlyEnd{"TransferOneColumnForEveryField", true,
                 with_settings(mapping_json("\"title\": \"タスク\", \"start_date\": \"タスク\", \"end_date\": \"タスク\", "
                                            "\"body\": \"タスク\", \"start_time\": \"タスク\", \"end_time\": \"タスク\"")),
                 RunEnd::InputProblem, {"select_file_E_to_C", "error_box", "progress_max"},
                 "", false},
        EarlyEnd{"TransferBookOpenInLibreOffice", true,
                 [](RunTest&, MemoryCalendar&, std::string& f, std::string&) {
                     // A lock file named ".~lock.<workbook name>#" next to the offered file makes
                     // the transfer report the workbook as locked.
                     const fs::path p(f);
                     testing::write_text(p.parent_path() / (".~lock." + p.filename().string() + "#"), "x");
                 },
                 RunEnd::InputProblem, {"select_file_E_to_C", "error_box"},
                 "Excel または OneDrive によりファイルがロックされています。*", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, MismatchWarningIsAnsweredBeforeTheImportWrites) {
    // Configured start time 開始時間 against the sheet's 開始時刻: suggested, not matched.
    settings("{\"header_names\": [\"タスク\"], \"header_row\": 4, \"header_mapping\": {\"title\": \"タスク\", "
             "\"start_date\": \"開始日\", \"end_date\": \"終了日\", \"body\": \"備考\", \"start_time\": \"開始時間\", "
             "\"end_time\": \"終了時刻\"}}");
    struct Case {
        bool go_on;
        RunEnd end;
        Kinds kinds;
    };
    // Answering the mismatch window to go on completes the import. Answering it to stop ends it as
    // an input problem before anything else is posted.
    for (const Case& c : {Case{true, RunEnd::Completed, {"select_file_C_to_E", "mismatch_window", "progress_max", "complete"}},
                          Case{false, RunEnd::InputProblem, {"select_file_C_to_E", "mismatch_window"}}}) {
        MemoryCalendar cal;
        factory = cal.factory();
        // One appointment unknown to the sheet, so a completed run asks one add question.
        cal.root->put("新しい予定", core::managed_body("mm-1", ""), at(2025, 5, 9, 13), at(2025, 5, 9, 14));
        const fs::path book = testing::copy_fixture("headers_row4.xlsx", tmp.path());
        Outcome o{RunEnd::Failed, std::make_unique<ScriptedPort>(), {}};
        o.port->files.push_back(book.string());
        o.port->mismatch_answer = c.go_on;
        // The add question, if it comes, is answered no, so even the completed run writes nothing.
        o.port->series_answers = {SeriesAnswer::No};
        RunOptions options;
        options.factory = factory;
        o.end = run_import_process(*o.port, "", "予定表", options);
        o.port->drain();
        EXPECT_EQ(o.end, c.end) << c.go_on;
        // The warning is the only question before the calendar is read; after a stop nothing
        // was asked or written.
        Kinds kinds = o->kinds();
        // The add question is checked by its own count below, so it is removed before the sequence
        // is compared.
        std::erase(kinds, std::string("confirm_add"));
        EXPECT_EQ(kinds, c.kinds) << c.go_on;
        // One line for the mismatched column, its fields separated by '|'.
        EXPECT_EQ(o->of_kind("mismatch_window").at(0).text, "開始時刻|開始時間|開始時刻\n");
        EXPECT_EQ(o->of_kind("confirm_add").size(), c.go_on ? 1u : 0u);
        // Neither answer changes the workbook: stopping writes nothing, and the completed run
        // added nothing.
        EXPECT_TRUE(testing::changed_parts(testing::fixture("headers_row4.xlsx"), book).empty());
    }
}

// ---- calendar creation --------------------------------------------------------------

TEST(SkippedRows, TheCompletionNamesTheFirstTenRows) {
    // No skipped rows give an empty text. Two rows are listed in full.
    RunSummary s;
    EXPECT_EQ(skipped_rows_text(s), "");
    s.skipped_rows = {5, 9};
    EXPECT_EQ(skipped_rows_text(s), "読み飛ばした行: 2（行 5, 9）");
    s.skipped_rows.clear();
    // Thirteen rows, 2 to 14, are skipped: only the first ten are listed, followed by "ほか 3 行" (13
    // − 10). Uncalculated rows add their own line below.
    for (std::size_t r = 2; r <= 14; ++r) s.skipped_rows.push_back(r);
    s.uncalculated_rows = {3, 4};
    EXPECT_EQ(skipped_rows_text(s),
              "読み飛ばした行: 13（行 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 ほか 3 行）\n"
              "数式の値が未計算の行（行 3, 4）は、Excel で開いて保存してから再度実行してください");
}

// The first call creates the sub-calendar and reports success. The second finds it and reports
// that it exists. Both return the name, and exactly one sub-calendar results.
TEST(CreateCalendar, CreatesThenFindsAndTellsTheUserEachTime) {
    MemoryCalendar cal;
    std::vector<std::pair<std::string, std::string>> boxes;
    const InfoBoxAndWait show = [&](const std::string& title, const std::string& text) {
        boxes.emplace_back(title, text);
    };
    EXPECT_EQ(create_calendar_logic("会議", show, cal.factory()), "会議");
    EXPECT_EQ(create_calendar_logic("会議", show, cal.factory()), "会議");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], (std::pair<std::string, std::string>{"成功", "予定表を作成しました: 会議"}));
    EXPECT_EQ(boxes[1], (std::pair<std::string, std::string>{"情報", "既に存在します: 会議"}));
    EXPECT_EQ(cal.root->subs.size(), 1u);
}

// When the calendar cannot be reached, the logic call throws. The worker, given the same failure
// and a zero duration, reports it as failed, gives no name and shows no box.
TEST(CreateCalendar, WorkerEndsQuietlyWhenTheCalendarCannotBeReached) {
    MemoryCalendar cal;
    cal.connect_error = "起動できません";
    int boxes = 0;
    const InfoBoxAndWait show = [&](const std::string&, const std::string&) { ++boxes; };
    EXPECT_THROW(create_calendar_logic("会議", show, cal.factory()), std::exception);
    const auto outcome = create_calendar_worker("会議", show, cal.factory(), std::chrono::milliseconds(0));
    EXPECT_TRUE(outcome.failed);
    EXPECT_FALSE(outcome.created_name);
    EXPECT_EQ(boxes, 0);

    // Once the connection works, the same worker call creates the calendar, returns its name and
    // shows exactly one box.
    cal.connect_error.reset();
    const auto ok = create_calendar_worker("会議", show, cal.factory(), std::chrono::milliseconds(0));
    EXPECT_FALSE(ok.failed);
    EXPECT_EQ(ok.created_name, "会議");
    EXPECT_EQ(boxes, 1);
}

}  // namespace
}  // namespace mirukare::processes

// Both runs over a row and its appointment once they have synced: which side changed the
// title since decides what each run does, against the folder store and a CalDAV server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "calendar/outlook_service.hpp"
#include "core/config.hpp"
#include "core/datetime.hpp"
#include "processes/logic_outlook.hpp"
#include "tests/support/run_files.hpp"
#include "tests/support/scripted_port.hpp"
#include "tests/support/test_calendars.hpp"

namespace mirukare::processes {
namespace {

namespace fs = std::filesystem;
using core::ConflictChoice;
using core::ConflictPolicy;

core::DateTime fixed_now() { return *core::make_datetime(2025, 4, 20, 9, 0); }

// One Radicale on 127.0.0.1 for the suite; each start gets a user (and calendar) of its own.
testing::Radicale* g_server = nullptr;
class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        server_ = std::make_unique<testing::Radicale>(120);
        g_server = server_.get();
    }
    void TearDown() override {
        g_server = nullptr;
        server_.reset();
    }

private:
    std::unique_ptr<testing::Radicale> server_;
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

struct Outcome {
    RunSummary summary;
    std::string completion;
    std::vector<std::string> conflicts_asked;
};

class SyncRuns : public ::testing::TestWithParam<testing::CalendarKind> {
protected:
    testing::TempDir tmp;
    fs::path book;
    testing::TestCalendar cal;
    std::string id;  // of the row 定例会議 (A2)

    void SetUp() override {
        core::set_now_function(&fixed_now);
        start(0);
    }
    // A workbook and a store of their own, after a first transfer.
    void start(int n) {
        const fs::path dir = tmp / std::to_string(n);
        fs::create_directories(dir);
        core::set_config_file(dir / "config.json");
        testing::write_text(dir / "config.json", testing::schedule_settings(1));
        book = testing::copy_fixture("headers_row1.xlsx", dir);
        static int user = 0;
        cal = testing::make_test_calendar(GetParam(), dir / "store", g_server, nullptr, ++user);
        ASSERT_EQ(run(true).summary.created, 3);
        id = testing::value_at(testing::sheet_cells(book), "H2");
        ASSERT_FALSE(id.empty());
    }
    void TearDown() override {
        core::set_config_file({});
        core::set_now_function(nullptr);
    }

    Outcome run(bool transfer, ConflictPolicy policy = ConflictPolicy::Skip, std::deque<ConflictChoice> answers = {}) {
        testing::ScriptedPort port;
        port.files.push_back(book.string());
        port.conflict_answers = std::move(answers);
        Outcome out;
        RunOptions options;
        options.factory = cal.open;
        options.summary = &out.summary;
        options.conflicts = policy;
        const RunEnd end = transfer ? run_process(port, "Asia/Tokyo", "予定表", options)
                                    : run_import_process(port, "Asia/Tokyo", "予定表", options);
        port.drain();
        EXPECT_EQ(end, RunEnd::Completed);
        for (const auto& e : port.events) {
            if (e.kind == "complete") out.completion = e.text;
            if (e.kind == "conflict") out.conflicts_asked.push_back(e.text);
        }
        return out;
    }

    std::string sheet_title() { return testing::value_at(testing::sheet_cells(book), "A2"); }
    std::string calendar_title() {
        calendar::OutlookService s(cal.open);
        auto a = s.get_events(s.get_calendars().at(0).folder).managed.find(id);
        return a ? a->Subject().value_or("") : "(none)";
    }
    void edit_sheet(const std::string& title) { testing::book_tool({"set", book.string(), "Sheet1", "A2", title}); }
    // Another program changes the appointment's stored text.
    void edit_calendar(const std::string& pattern, const std::string& with) {
        std::string text = cal.text_of(id);
        ASSERT_TRUE(std::regex_search(text, std::regex(pattern))) << pattern << "\n" << text;
        cal.replace(id, std::regex_replace(text, std::regex(pattern), with));
    }
    void drop_sync_information() { edit_calendar("X-MIRUKARE-SYNCED:[^\r\n]*(\r\n[ \t][^\r\n]*)*\r\n", ""); }
};

TEST_P(SyncRuns, EachSideChangedSinceTheLastSyncGoesOneWay) {
    struct Case {
        const char* name;
        std::optional<std::string> sheet, calendar;  // the title each side changes to; none: unchanged
        bool legacy;                                  // the sync information removed first
        bool transfer;
        ConflictPolicy policy;
        std::deque<ConflictChoice> answers;
        std::string sheet_after, calendar_after;
        int conflicts, left;
    };
    const std::string before = "定例会議";
    const Case cases[] = {
        {"nothing changed, transfer", {}, {}, false, true, ConflictPolicy::Skip, {}, before, before, 0, 0},
        {"nothing changed, import", {}, {}, false, false, ConflictPolicy::Skip, {}, before, before, 0, 0},
        {"sheet changed, transfer writes it", "定例会議（S）", {}, false, true, ConflictPolicy::Skip, {},
         "定例会議（S）", "定例会議（S）", 0, 0},
        {"sheet changed, import leaves the row", "定例会議（S）", {}, false, false, ConflictPolicy::Skip, {},
         "定例会議（S）", before, 0, 1},
        {"calendar changed, transfer leaves it", {}, "定例会議（C）", false, true, ConflictPolicy::Skip, {},
         before, "定例会議（C）", 0, 1},
        {"calendar changed, import takes it", {}, "定例会議（C）", false, false, ConflictPolicy::Skip, {},
         "定例会議（C）", "定例会議（C）", 0, 0},
        {"both to the same value", "定例会議（同）", "定例会議（同）", false, true, ConflictPolicy::Skip, {},
         "定例会議（同）", "定例会議（同）", 0, 0},
        {"conflict skipped by the transfer", "定例会議（S）", "定例会議（C）", false, true, ConflictPolicy::Skip, {},
         "定例会議（S）", "定例会議（C）", 1, 0},
        {"conflict skipped by the import", "定例会議（S）", "定例会議（C）", false, false, ConflictPolicy::Skip, {},
         "定例会議（S）", "定例会議（C）", 1, 0},
        {"conflict, transfer takes the sheet", "定例会議（S）", "定例会議（C）", false, true, ConflictPolicy::Sheet, {},
         "定例会議（S）", "定例会議（S）", 1, 0},
        {"conflict, import takes the calendar", "定例会議（S）", "定例会議（C）", false, false,
         ConflictPolicy::Calendar, {}, "定例会議（C）", "定例会議（C）", 1, 0},
        {"conflict answered: workbook", "定例会議（S）", "定例会議（C）", false, true, ConflictPolicy::Ask,
         {ConflictChoice::Sheet}, "定例会議（S）", "定例会議（S）", 1, 0},
        {"conflict answered: calendar", "定例会議（S）", "定例会議（C）", false, false, ConflictPolicy::Ask,
         {ConflictChoice::Calendar}, "定例会議（C）", "定例会議（C）", 1, 0},
        {"conflict answered: skip", "定例会議（S）", "定例会議（C）", false, true, ConflictPolicy::Ask,
         {ConflictChoice::Skip}, "定例会議（S）", "定例会議（C）", 1, 0},
        {"no sync information: the transfer's row wins as before", "定例会議（S）", "定例会議（C）", true, true,
         ConflictPolicy::Skip, {}, "定例会議（S）", "定例会議（S）", 0, 0},
        {"no sync information: the import's calendar wins as before", "定例会議（S）", "定例会議（C）", true, false,
         ConflictPolicy::Skip, {}, "定例会議（C）", "定例会議（C）", 0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(++n);
        if (c.legacy) drop_sync_information();
        if (c.sheet) edit_sheet(*c.sheet);
        if (c.calendar) edit_calendar("SUMMARY:定例会議", "SUMMARY:" + *c.calendar);
        const std::string stored = cal.stored(), bytes = testing::read_text(book);
        const Outcome out = run(c.transfer, c.policy, c.answers);
        EXPECT_EQ(sheet_title(), c.sheet_after);
        EXPECT_EQ(calendar_title(), c.calendar_after);
        EXPECT_EQ(out.summary.conflict_titles.size(), static_cast<std::size_t>(c.conflicts));
        EXPECT_EQ(out.summary.left_titles.size(), static_cast<std::size_t>(c.left));
        EXPECT_EQ(out.conflicts_asked.size(), c.policy == ConflictPolicy::Ask ? 1u : 0u);
        if (c.conflicts || c.left) {
            EXPECT_NE(out.completion.find("競合:" + std::to_string(c.conflicts) + " 保留:" + std::to_string(c.left)),
                      std::string::npos)
                << out.completion;
        } else {
            EXPECT_EQ(out.completion.find("競合:"), std::string::npos) << out.completion;
        }
        if (!c.sheet && !c.calendar) {
            EXPECT_TRUE(cal.stored() == stored) << "an unchanged run writes no appointment";
            EXPECT_TRUE(testing::read_text(book) == bytes) << "an unchanged run rewrites no workbook";
        }
        // Once settled, the other run in turn carries the rest and both sides end alike, or
        // the same conflict stays for the next run.
        const Outcome back = run(!c.transfer, ConflictPolicy::Skip);
        if (c.conflicts && c.sheet_after != c.calendar_after) {
            EXPECT_EQ(back.summary.conflict_titles.size(), 1u) << "a skipped conflict is found again";
        } else {
            EXPECT_EQ(sheet_title(), calendar_title());
            EXPECT_TRUE(back.summary.conflict_titles.empty()) << back.completion;
        }
    }
}

// An appointment the sheet lacks, edited in the calendar since the last sync, is said to
// be edited when its deletion is asked.
TEST_P(SyncRuns, ADeletionCandidateEditedInTheCalendarIsSaidToBe) {
    edit_calendar("SUMMARY:定例会議", "SUMMARY:定例会議（会場変更）");
    testing::book_tool({"set", book.string(), "Sheet1", "H2", ""});
    testing::book_tool({"set", book.string(), "Sheet1", "A2", ""});
    testing::book_tool({"set", book.string(), "Sheet1", "B2", ""});
    testing::book_tool({"set", book.string(), "Sheet1", "C2", ""});
    testing::ScriptedPort port;
    port.files.push_back(book.string());
    port.fallback_answer = false;
    RunOptions options;
    options.factory = cal.open;
    ASSERT_EQ(run_process(port, "Asia/Tokyo", "予定表", options), RunEnd::Completed);
    port.drain();
    bool asked = false;
    for (const auto& e : port.events) {
        if (e.kind != "confirm_delete") continue;
        asked = true;
        EXPECT_NE(e.text.find("前回の同期の後にカレンダーで変更されています（件名）"), std::string::npos) << e.text;
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(calendar_title(), "定例会議（会場変更）");
}

// Two workbooks, one calendar: what the other workbook made is not this sheet's to delete.
TEST_P(SyncRuns, AppointmentsOfAnotherWorkbookAreNotOfferedForDeletion) {
    // Told apart by file name and sheet: the same workbook moved to another folder stays itself.
    const fs::path other = tmp / "other.xlsx";
    fs::copy_file(testing::fixture("headers_row1.xlsx"), other);
    testing::ScriptedPort port;
    port.files.push_back(other.string());
    port.fallback_answer = true;  // a deletion, if one were asked, would be agreed to
    RunOptions options;
    options.factory = cal.open;
    RunSummary summary;
    options.summary = &summary;
    ASSERT_EQ(run_process(port, "Asia/Tokyo", "予定表", options), RunEnd::Completed);
    port.drain();
    EXPECT_EQ(summary.created, 3);
    EXPECT_EQ(summary.deleted, 0);
    EXPECT_EQ(summary.other_workbook, 3);
    for (const auto& e : port.events) {
        EXPECT_NE(e.kind, "confirm_delete") << e.text;
        if (e.kind == "complete") {
            EXPECT_NE(e.text.find("別のブックから作られた予定 3 件は削除の対象にしていません"), std::string::npos) << e.text;
        }
    }
    EXPECT_EQ(calendar_title(), "定例会議") << "the first workbook's appointment stays";
}

// The preview lists what a run will do before it does anything; its ticks and choices
// replace the questions, and a cancelled preview leaves both sides as they were.
TEST_P(SyncRuns, ThePreviewShowsThePlanAndItsAnswersDecide) {
    const auto run_previewed = [&](bool transfer, std::function<void(ChangePlan&)> answer, bool cancel = false) {
        testing::ScriptedPort port;
        port.files.push_back(book.string());
        port.preview = true;
        port.preview_cancel = cancel;
        port.preview_answer = std::move(answer);
        RunOptions options;
        options.factory = cal.open;
        options.conflicts = ConflictPolicy::Ask;
        const RunEnd end = transfer ? run_process(port, "Asia/Tokyo", "予定表", options)
                                    : run_import_process(port, "Asia/Tokyo", "予定表", options);
        port.drain();
        EXPECT_EQ(end, cancel ? RunEnd::Cancelled : RunEnd::Completed);
        for (const auto& e : port.events)
            EXPECT_TRUE(e.kind != "conflict" && e.kind != "confirm_delete" && e.kind != "confirm_add" &&
                        e.kind != "remind_diff")
                << "a previewed run asks nothing more: " << e.kind;
        return port.previews;
    };

    // Nothing to do: no preview.
    EXPECT_TRUE(run_previewed(true, {}).empty());
    EXPECT_TRUE(run_previewed(false, {}).empty());

    // Changed in the sheet: a transfer update, field by field; cancelled, nothing is written.
    edit_sheet("定例会議（S）");
    std::string stored = cal.stored(), bytes = testing::read_text(book);
    auto shown = run_previewed(true, {}, true);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].updates.size(), 1u);
    EXPECT_EQ(shown[0].updates[0].id, id);
    ASSERT_EQ(shown[0].updates[0].fields.size(), 1u);
    EXPECT_EQ(shown[0].updates[0].fields[0].field, core::SyncField::Title);
    EXPECT_EQ(shown[0].updates[0].fields[0].sheet, "定例会議（S）");
    EXPECT_EQ(shown[0].updates[0].fields[0].calendar, "定例会議");
    EXPECT_EQ(shown[0].updates[0].row, 2u);
    EXPECT_TRUE(cal.stored() == stored) << "a cancelled preview writes no appointment";
    EXPECT_TRUE(testing::read_text(book) == bytes) << "a cancelled preview writes no workbook";
    // The import leaves it, and says so.
    shown = run_previewed(false, {});
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].left.size(), 1u);
    EXPECT_TRUE(shown[0].updates.empty());
    EXPECT_EQ(sheet_title(), "定例会議（S）");

    // Changed on both sides: a conflict, settled by the choice made in the preview.
    edit_calendar("SUMMARY:定例会議", "SUMMARY:定例会議（C）");
    shown = run_previewed(true, [](ChangePlan& p) {
        for (auto& e : p.conflicts) e.choice = ConflictChoice::Calendar;
    });
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].conflicts.size(), 1u);
    EXPECT_EQ(shown[0].conflicts[0].choice, ConflictChoice::Skip) << "the safe answer first";
    EXPECT_TRUE(shown[0].updates.empty());
    EXPECT_EQ(calendar_title(), "定例会議（C）") << "a transfer told to keep the calendar's writes nothing";
    shown = run_previewed(false, {});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].conflicts.empty());
    ASSERT_EQ(shown[0].updates.size(), 1u);
    EXPECT_EQ(sheet_title(), "定例会議（C）");

    // A row whose ID the calendar lacks and the appointment that lost its row: an import
    // offers the row for marking (unticked) and the appointment as a new row (ticked).
    testing::book_tool({"set", book.string(), "Sheet1", "H2", "00000000-0000-4000-8000-000000000000"});
    shown = run_previewed(false, [](ChangePlan& p) {
        for (auto& e : p.additions) e.checked = false;
    });
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].additions.size(), 1u);
    EXPECT_EQ(shown[0].additions[0].id, id);
    EXPECT_TRUE(shown[0].additions[0].checked);
    ASSERT_EQ(shown[0].delete_candidates.size(), 1u);
    EXPECT_FALSE(shown[0].delete_candidates[0].checked);
    EXPECT_EQ(shown[0].delete_candidates[0].title, "定例会議（C）");
    for (const auto& [ref, cell] : testing::sheet_cells(book))
        EXPECT_NE(cell.value, id) << ref << ": an unticked addition adds no row";

    // The transfer offers the appointment the sheet lacks for deletion, unticked; ticked, it goes.
    testing::book_tool({"set", book.string(), "Sheet1", "A2", ""});
    testing::book_tool({"set", book.string(), "Sheet1", "B2", ""});
    testing::book_tool({"set", book.string(), "Sheet1", "C2", ""});
    testing::book_tool({"set", book.string(), "Sheet1", "H2", ""});
    shown = run_previewed(true, {});
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].deletions.size(), 1u);
    EXPECT_FALSE(shown[0].deletions[0].checked);
    EXPECT_EQ(calendar_title(), "定例会議（C）") << "unticked: kept";
    shown = run_previewed(true, [](ChangePlan& p) {
        for (auto& e : p.deletions) e.checked = true;
    });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(calendar_title(), "(none)");
}

// A copy made in the calendar carries its original's body, so its ID: the original keeps
// the row, the copy gets an ID of its own and, where the user adds it, a row of its own.
TEST_P(SyncRuns, ACopyMadeInTheCalendarGetsItsOwnId) {
    for (const bool transfer_first : {false, true}) {
        SCOPED_TRACE(transfer_first ? "transfer first" : "import first");
        start(transfer_first ? 101 : 100);
        std::string text = cal.text_of(id);
        const std::string original_start = testing::value_at(testing::sheet_cells(book), "B2");
        text = std::regex_replace(text, std::regex("UID:[^\r\n]*"), "UID:copy-made-by-hand");
        text = std::regex_replace(text, std::regex("DTSTART([^:\r\n]*):2025050"), "DTSTART$1:2025051");
        text = std::regex_replace(text, std::regex("DTEND([^:\r\n]*):2025050"), "DTEND$1:2025051");
        cal.put_raw("copy-made-by-hand", text);

        if (transfer_first) {
            const Outcome out = run(true);
            EXPECT_EQ(out.summary.copies_renamed, 1) << out.completion;
            EXPECT_EQ(out.summary.deleted, 0);
            EXPECT_NE(out.completion.find("カレンダーでコピーされた予定 1 件に新しい ID を付けました"), std::string::npos)
                << out.completion;
        }
        testing::ScriptedPort port;
        port.files.push_back(book.string());
        port.fallback_answer = true;  // add the new row
        RunOptions options;
        options.factory = cal.open;
        Outcome out;
        options.summary = &out.summary;
        ASSERT_EQ(run_import_process(port, "Asia/Tokyo", "予定表", options), RunEnd::Completed);
        port.drain();
        EXPECT_EQ(out.summary.copies_renamed, transfer_first ? 0 : 1);
        EXPECT_EQ(out.summary.rows_added, 1);
        const auto cells = testing::sheet_cells(book);
        EXPECT_EQ(testing::value_at(cells, "B2"), original_start) << "the original keeps its row";
        EXPECT_EQ(testing::value_at(cells, "H2"), id);
        // Every appointment holds an ID no other holds, and each is a row's.
        std::set<std::string> ids;
        for (const auto& t : cal.texts()) {
            std::smatch m;
            const std::string flat = std::regex_replace(t, std::regex("\r\n[ \t]"), "");
            ASSERT_TRUE(std::regex_search(flat, m, std::regex("\\\\nID:([0-9a-f-]{36})"))) << t;
            EXPECT_TRUE(ids.insert(m[1]).second) << "two appointments with one ID: " << m[1];
            bool row = false;
            for (const auto& [ref, cell] : cells) row = row || cell.value == m[1].str();
            EXPECT_TRUE(row) << m[1] << " has no row";
        }
        EXPECT_EQ(ids.size(), 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, SyncRuns,
                         ::testing::Values(testing::CalendarKind::Store, testing::CalendarKind::Radicale),
                         [](const auto& info) { return std::string(testing::kind_name(info.param)); });

}  // namespace
}  // namespace mirukare::processes

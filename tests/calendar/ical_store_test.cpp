// The iCalendar store, through the service as the runs use it, and against an
// independent reader and writer (python3-icalendar of Debian's /usr/bin/python3).
#include "calendar/ical_store.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/config.hpp"
#include "core/diagnostics.hpp"
#include "calendar/outlook_service.hpp"

namespace mirukare::calendar {
namespace {

namespace fs = std::filesystem;
using core::DateTime;

// Builds a DateTime by dereferencing make_datetime's optional, so callers must pass a valid
// calendar date and time.
DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return *core::make_datetime(y, mo, d, h, mi, s);
}
// Installed as the clock in SetUp. The fetch window is then fixed around 2024-06-01 12:00, and the
// expected dates do not move with the real date.
DateTime pinned_now() {
    return at(2024, 6, 1, 12, 0);
}
// Formats to whole seconds and prints "(none)" for an absent value, so a missing time shows up in
// a failed comparison instead of crashing.
std::string text(const std::optional<DateTime>& dt) {
    return dt ? core::format_datetime(*dt, "%Y-%m-%d %H:%M:%S") : "(none)";
}

// Binary mode keeps the CRLF line ends that the assertions search for.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
void spit(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

// Lists only regular files, sorted. Counts therefore ignore sub calendar directories, and indexing
// by position is stable.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs a python3-icalendar script; returns what it printed.
std::string python(const std::string& script) {
    // The script file is named by process id, and the single quotes around its path in the command
    // keep a path with spaces intact.
    const fs::path file =
        fs::temp_directory_path() / ("mirukare_ical_" + std::to_string(::getpid()) + ".py");
    spit(file, script);
    std::string out;
    // 2>&1 folds Python's error text into the returned output, so a traceback appears in the
    // failure message.
    FILE* p = popen(("/usr/bin/python3 '" + file.string() + "' 2>&1").c_str(), "r");
    // A popen failure returns a marker string, which then fails the caller's comparison.
    if (!p) return "(popen failed)";
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = pclose(p);
    fs::remove(file);
    // A nonzero exit records a failure but still returns the output, so the calling test also
    // reports what differed.
    if (status != 0) ADD_FAILURE() << "python3 (python3-icalendar) failed:\n" << out;
    return out;
}

// Fixture that pins the clock and points the store at a directory unique to this process and test
// name. That directory is removed before and after each test.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::set_now_function(&pinned_now);
        root = fs::temp_directory_path() /
               ("mirukare_store_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from an earlier run with the same pid and test name are removed first, so each
        // test starts from an empty store.
        fs::remove_all(root);
        set_store_dir(root / "store");
    }
    // Undoes each override from SetUp, plus any config file a test set, so later tests see the
    // defaults.
    void TearDown() override {
        set_store_dir({});
        core::set_config_file({});
        core::set_now_function(nullptr);
        fs::remove_all(root);
    }

    // The default calendar's directory; its name is the one get_calendars reports for the first
    // calendar.
    fs::path calendar_dir() const { return root / "store" / "予定表"; }
    // Calling get_calendars here also creates the default calendar on first use.
    std::shared_ptr<Folder> default_folder() { return service.get_calendars().at(0).folder; }

    // Managed events of the default calendar, each with its start, in order.
    std::vector<std::pair<std::string, std::string>> listing() {
        std::vector<std::pair<std::string, std::string>> out;
        // get_events returns several results; only the managed map is used here, in the order its
        // entries() gives.
        const auto managed = service.get_events(default_folder()).managed;
        for (const auto& [id, a] : managed.entries()) out.emplace_back(id, text(a->Start()));
        return out;
    }

    // The body starts with the [ManagedByApp] tag and an ID line. That is what makes get_events
    // treat an event as managed and key it by that ID, and the hand-written files below use the
    // same tag in DESCRIPTION.
    core::EventRecord record(const std::string& id, DateTime start, DateTime end,
                             const std::string& title = "会議", const std::string& details = "") {
        return {id, title, start, end, "[ManagedByApp]\nID:" + id + "\n" + details};
    }

    fs::path root;
    OutlookService service;
};

TEST_F(StoreTest, FirstUseCreatesTheDefaultCalendarAndListsDirectSubCalendars) {
    // The first call on an empty store creates the default calendar directory.
    auto cals = service.get_calendars();
    ASSERT_EQ(cals.size(), 1u);
    EXPECT_EQ(cals[0].name, "予定表");
    EXPECT_TRUE(fs::is_directory(calendar_dir()));

    // A directory nested two levels down checks that only direct children are listed as sub
    // calendars.
    fs::create_directories(calendar_dir() / "個人" / "深い");
    auto made = service.create_calendar("会議");
    EXPECT_TRUE(made.created);
    EXPECT_EQ(made.message, "予定表を作成しました: 会議");
    EXPECT_TRUE(fs::is_directory(calendar_dir() / "会議"));

    // Creating an existing name again does not fail: it reports created as false and hands back
    // the existing folder.
    auto again = service.create_calendar("会議");
    EXPECT_FALSE(again.created);
    ASSERT_NE(again.folder, nullptr);
    EXPECT_EQ(again.folder->Name(), "会議");
    EXPECT_EQ(again.message, "既に存在します: 会議");

    std::vector<std::string> names;
    for (const auto& c : service.get_calendars()) names.push_back(c.name);
    // The default calendar comes first, and 深い, two levels down, is absent.
    EXPECT_EQ(names, (std::vector<std::string>{"予定表", "予定表 / 会議", "予定表 / 個人"}));
}

TEST_F(StoreTest, FolderNamesThatWouldLeaveTheStoreAreRefused) {
    // get_calendars runs first so the default calendar directory exists and its emptiness can be
    // checked below.
    service.get_calendars();
    // Parent and current directory names, separators of either kind, an absolute path and a line
    // break are all rejected, both by create_calendar and by the name check.
    for (const std::string name : {"..", ".", "../外", "a/b", "a\\b", "/tmp/x", "改\n行"}) {
        EXPECT_THROW(service.create_calendar(name), OutlookError) << name;
        EXPECT_FALSE(is_safe_folder_name(name)) << name;
    }
    EXPECT_FALSE(fs::exists(root / "store" / "外"));
    EXPECT_FALSE(fs::exists(calendar_dir() / "a"));
    // A rejected name creates nothing, not even a partial directory.
    EXPECT_TRUE(fs::is_empty(calendar_dir()));
    // Dots that are part of a longer name, spaces and half-width kana stay accepted.
    for (const std::string name : {"..会議", "会議.", "Team A", "ｶﾚﾝﾀﾞｰ"})
        EXPECT_TRUE(is_safe_folder_name(name)) << name;
}

TEST_F(StoreTest, CreatedAppointmentsReadBackAtTheSheetTimeInTheirOwnFile) {
    auto folder = default_folder();
    // The record carries the mapper's +9 h; the calendar shows the sheet's 10:00.
    service.create_event(folder, record("id-1", at(2024, 4, 1, 19, 0), at(2024, 4, 1, 20, 30),
                                        "週次会議", "会議室A\n持ち物: 資料"));
    // Each created appointment gets its own file in the calendar directory.
    auto files = files_in(calendar_dir());
    ASSERT_EQ(files.size(), 1u);
    const std::string ics = slurp(files[0]);
    EXPECT_EQ(files[0].extension(), ".ics");
    // The record's ID does not name the file; instead the UID line must equal the file's stem.
    EXPECT_EQ(ics.find("id-1.ics"), std::string::npos);
    EXPECT_NE(ics.find("UID:" + files[0].stem().string() + "\r\n"), std::string::npos) << ics;
    // Times are written without a zone suffix. The record's 19:00 and 20:30 become 10:00 and 11:30
    // once the nine hours come off.
    for (const char* line :
         {"BEGIN:VCALENDAR\r\n", "VERSION:2.0\r\n", "PRODID:", "DTSTAMP:", "SUMMARY:週次会議\r\n",
          "DTSTART:20240401T100000\r\n", "DTEND:20240401T113000\r\n"})
        EXPECT_NE(ics.find(line), std::string::npos) << line << "\n" << ics;

    // get_events yields five results, unpacked here; others holds events without the managed tag.
    auto [managed, others, unreadable, first_unreadable, copies] = service.get_events(folder);
    ASSERT_EQ(managed.size(), 1u);
    // The appointment is found by the ID in its body, not by its UID.
    auto a = managed.find("id-1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Subject(), "週次会議");
    EXPECT_EQ(a->Body(), "[ManagedByApp]\nID:id-1\n会議室A\n持ち物: 資料");
    EXPECT_EQ(text(a->Start()), "2024-04-01 10:00:00");
    EXPECT_EQ(text(a->End()), "2024-04-01 11:30:00");
    EXPECT_TRUE(others.empty());
}

TEST_F(StoreTest, FetchWindowOrderAndDuplicates) {
    auto folder = default_folder();
    const DateTime now = pinned_now();
    // With the default nine hours, plus(0) is 21:00 on 2024-06-01, which reads back as 12:00. That
    // is why every expected start below is at noon.
    auto plus = [&](long long days, int hours = 9) {  // record values carry +9 h
        return core::add_seconds(now, days * 86400 + hours * 3600);
    };
    service.create_event(folder, record("late", plus(5), plus(5, 10)));
    service.create_event(folder, record("early", plus(-5), plus(-5, 10)));
    service.create_event(folder, record("dup", plus(1), plus(1, 10), "古い方"));
    service.create_event(folder, record("dup", plus(2), plus(2, 10), "新しい方"));
    // The window reaches 3650 days each way and includes its ends. edge-low at minus 3650 days
    // (2014-06-04) and edge-high at plus 3650 (2034-05-30) are listed, while too-old and too-new,
    // one day further out, are not.
    service.create_event(folder, record("edge-low", plus(-3650), plus(-3650, 10)));
    service.create_event(folder, record("edge-high", plus(3650), plus(3650, 10)));
    service.create_event(folder, record("too-old", plus(-3651), plus(-3651, 10)));
    service.create_event(folder, record("too-new", plus(3651), plus(3651, 10)));

    // Entries come back ordered by start, not by the order in which they were created.
    EXPECT_EQ(listing(), (std::vector<std::pair<std::string, std::string>>{
                             {"edge-low", "2014-06-04 12:00:00"},
                             {"early", "2024-05-27 12:00:00"},
                             {"dup", "2024-06-02 12:00:00"},  // the earlier made keeps the ID
                             {"late", "2024-06-06 12:00:00"},
                             {"edge-high", "2034-05-30 12:00:00"},
                         }));
    auto [managed, others, unreadable, first_unreadable, copies] = service.get_events(folder);
    // Two with one ID: the earlier made keeps it, the other is a copy (given its own ID by the runs).
    EXPECT_EQ(managed.find("dup")->Subject(), "古い方");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0]->Subject(), "新しい方");
    // Every event here carries the tag, so nothing lands in others.
    EXPECT_TRUE(others.empty());
}

TEST_F(StoreTest, AppointmentsKeptAsReferencesAreReadAgainOnlyWhenAskedAndOnlyAsThemselves) {
    auto folder = default_folder();
    // Hand-written files with floating starts at 09:00 in June 2024; the day argument sets each
    // start.
    const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n";
    const std::string tail = "END:VCALENDAR\r\n";
    auto event = [](const std::string& id, const std::string& day, const std::string& title) {
        return "BEGIN:VEVENT\r\nUID:" + id + "\r\nDESCRIPTION:[ManagedByApp]\\nID:" + id +
               "\r\nDTSTART:202406" + day + "T090000\r\nSUMMARY:" + title + "\r\nEND:VEVENT\r\n";
    };
    spit(calendar_dir() / "a.ics", head + event("whole", "05", "全部") + tail);
    // Two events in one file: each is its own appointment, written at its own place.
    spit(calendar_dir() / "b.ics", head + event("lean-1", "03", "一") + event("lean-2", "04", "二") + tail);
    spit(calendar_dir() / "c.ics", head + event("gone", "06", "消える") + tail);
    spit(calendar_dir() / "d.ics", head + event("swapped", "07", "入れ替わる") + tail);
    // The second holder of an ID is found whatever the first was kept as.
    spit(calendar_dir() / "e.ics", head + event("dup", "01", "古い方") + tail);
    spit(calendar_dir() / "f.ics", head + event("dup", "02", "新しい方") + tail);
    spit(calendar_dir() / "g.ics", head + event("asked-badly", "08", "例外") + tail);
    // Carries the tag but is cut short, so it is counted as unreadable rather than dropped.
    spit(calendar_dir() / "h.ics", "BEGIN:VCALENDAR\r\n[ManagedByApp] broken\r\n");

    std::vector<std::string> asked;
    // The callback sees each managed appointment whole and returns whether to keep it whole.
    // Returning false keeps only a reference, which is read again from its file on each access.
    auto fetched = service.get_events(folder, [&](const std::string& id, const std::shared_ptr<Appointment>& a) {
        asked.push_back(id + "=" + a->Subject().value_or(""));  // whole when asked
        // A throwing callback does not abort the fetch; the table below shows that appointment
        // kept whole.
        if (id == "asked-badly") throw std::runtime_error("planning failed");
        return id == "whole";
    });
    // The callback is asked in start order (days 01 to 08) and only once per ID. The second holder
    // of dup, in f.ics, is never asked.
    EXPECT_EQ(asked, (std::vector<std::string>{"dup=古い方", "lean-1=一", "lean-2=二", "whole=全部", "gone=消える",
                                               "swapped=入れ替わる", "asked-badly=例外"}));
    EXPECT_EQ(fetched.unreadable, 1u);  // the broken file, nothing else
    auto& managed = fetched.managed;
    // Seven IDs: whole, the two in b.ics, gone, swapped, dup and asked-badly. The newer dup is a
    // copy, not an entry.
    ASSERT_EQ(managed.size(), 7u);
    const std::vector<std::pair<std::string, bool>> kept{{"whole", false}, {"asked-badly", false}, {"lean-1", true},
                                                        {"lean-2", true},  {"gone", true},         {"swapped", true}};
    for (const auto& [id, reference] : kept) EXPECT_EQ(kept_as_reference(*managed.find(id)), reference) << id;
    ASSERT_EQ(fetched.copies.size(), 1u);
    EXPECT_EQ(fetched.copies[0]->Subject(), "新しい方");
    EXPECT_EQ(managed.find("dup")->Subject(), "古い方");

    // Read again on any call, and written like the appointment itself.
    const auto lean2 = managed.find("lean-2");
    // Reads through a reference go back to the file each time.
    EXPECT_EQ(lean2->Subject(), "二");
    EXPECT_EQ(text(lean2->Start()), "2024-06-04 09:00:00");
    lean2->SetSubject("二・改");
    // Saving lean-2 rewrites b.ics, and lean-1 in the same file must still read its own subject
    // afterwards.
    lean2->Save();
    EXPECT_EQ(managed.find("lean-1")->Subject(), "一");

    // A place that no longer holds the same appointment is an error, never another one.
    fs::remove(calendar_dir() / "c.ics");
    // d.ics now holds a different event with another ID, so the reference to swapped must fail
    // instead of returning that event.
    spit(calendar_dir() / "d.ics", head + event("other", "07", "別の予定") + tail);
    // c.ics is gone, so any read through the gone reference throws.
    EXPECT_THROW(managed.find("gone")->Subject(), OutlookError);
    try {
        managed.find("swapped")->Subject();
        ADD_FAILURE() << "a different appointment was taken for the reference";
    } catch (const OutlookError& e) {
        // The error for a replaced event says that the appointment changed.
        EXPECT_NE(std::string(e.what()).find("変わりました"), std::string::npos) << e.what();
    }

    // A fresh fetch confirms that the save of lean-2 reached the file without disturbing lean-1.
    const auto again = service.get_events(folder).managed;
    EXPECT_EQ(again.find("lean-2")->Subject(), "二・改");
    EXPECT_EQ(again.find("lean-1")->Subject(), "一");
}

TEST_F(StoreTest, RestrictTakesOnlyTheServiceFilterAndSortIsStable) {
    auto folder = default_folder();
    // The files are written as c, a, b; all three have the same start and no managed tag.
    for (const char* name : {"c", "a", "b"})
        spit(calendar_dir() / (std::string(name) + ".ics"),
             "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:" +
                 std::string(name) + "\r\nDTSTART:20240601T090000\r\nSUMMARY:" + name +
                 "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    auto items = folder->GetItems();
    items->Sort("[Start]");
    ASSERT_EQ(items->Count(), 3u);
    // With equal starts, the stable sort keeps the order in which the files were read, which here
    // puts a first and c last.
    EXPECT_EQ(items->Item(0)->Subject(), "a");  // equal starts keep the file order
    EXPECT_EQ(items->Item(2)->Subject(), "c");
    // Item is zero-based and throws past the end, and Sort accepts only [Start].
    EXPECT_THROW(items->Item(3), OutlookError);
    EXPECT_THROW(items->Sort("[End]"), OutlookError);

    // Both bounds are inclusive: an item at exactly 09:00 passes a range from 09:00 to 09:00.
    const std::string good = "[Start] >= '06/01/2024 09:00' AND [Start] <= '06/01/2024 09:00'";
    EXPECT_EQ(items->Restrict(good)->Count(), 3u);
    EXPECT_EQ(
        items->Restrict("[Start] >= '06/01/2024 09:01' AND [Start] <= '12/31/2030 00:00'")->Count(),
        0u);
    // Only the one exact form passes: two-digit month and day, an upper-case AND, [Start] on both
    // sides, a real month, nothing trailing, and >= paired with <=. Each deviation here throws.
    for (const std::string bad :
         {"", "[Start] >= '6/1/2024 09:00' AND [Start] <= '06/01/2024 09:00'",
          "[Start] >= '06/01/2024 09:00' and [Start] <= '06/01/2024 09:00'",
          "[End] >= '06/01/2024 09:00' AND [End] <= '06/01/2024 09:00'",
          "[Start] >= '13/01/2024 09:00' AND [Start] <= '06/01/2024 09:00'",
          "[Start] >= '06/01/2024 09:00' AND [Start] <= '06/01/2024 09:00' OR 1=1",
          "[Start] > '06/01/2024 09:00'"})
        EXPECT_THROW(items->Restrict(bad), OutlookError) << bad;
}

TEST_F(StoreTest, UpdateRewritesTheSameFileAndKeepsOtherProgramsProperties) {
    auto folder = default_folder();
    // A file from another program with a zone, DURATION instead of DTEND, and a LOCATION that this
    // code does not write.
    spit(calendar_dir() / "foreign.ics",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\n"
         "UID:foreign-1\r\nDTSTAMP:20240101T000000Z\r\nLOCATION:本社 3F\r\n"
         "DTSTART;TZID=Asia/Tokyo:20240601T090000\r\nDURATION:PT1H\r\n"
         "DESCRIPTION:[ManagedByApp]\\nID:f1\\n\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    auto [managed, others, unreadable, first_unreadable, copies] = service.get_events(folder);
    auto a = managed.find("f1");
    ASSERT_NE(a, nullptr);
    // With DURATION PT1H the end is derived from the start: 09:00 plus one hour reads as 10:00.
    EXPECT_EQ(text(a->End()), "2024-06-01 10:00:00");

    // The record's 19:00 and 21:00 on 6/2 become 10:00 and 12:00 once the nine hours come off.
    service.update_event(a, record("f1", at(2024, 6, 2, 19, 0), at(2024, 6, 2, 21, 0), "更新後"));
    // The update rewrites foreign.ics in place instead of adding a file.
    ASSERT_EQ(files_in(calendar_dir()).size(), 1u);
    const std::string ics = slurp(calendar_dir() / "foreign.ics");
    EXPECT_NE(ics.find("LOCATION:本社 3F"), std::string::npos) << ics;
    EXPECT_NE(ics.find("UID:foreign-1"), std::string::npos) << ics;
    // The end is now written as DTEND, and DURATION no longer appears.
    EXPECT_EQ(ics.find("DURATION"), std::string::npos) << ics;
    // The other program's zone stays; the times are written in it.
    EXPECT_NE(ics.find("DTSTART;TZID=Asia/Tokyo:"), std::string::npos) << ics;
    EXPECT_NE(ics.find("DTEND;TZID=Asia/Tokyo:"), std::string::npos) << ics;

    auto again = service.get_events(folder).managed.find("f1");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Subject(), "更新後");
    EXPECT_EQ(text(again->Start()), "2024-06-02 10:00:00");
    EXPECT_EQ(text(again->End()), "2024-06-02 12:00:00");
}

TEST_F(StoreTest, DeleteRemovesTheFileOnceAndThenFails) {
    auto folder = default_folder();
    service.create_event(folder, record("x", at(2024, 6, 1, 19), at(2024, 6, 1, 20)));
    service.create_event(folder, record("y", at(2024, 6, 1, 19), at(2024, 6, 1, 20)));
    auto managed = service.get_events(folder).managed;
    // A second fetch gives an independent handle to the same file, used to check stale handles
    // after the delete.
    auto stale = service.get_events(folder).managed.find("x");  // a second handle of x
    // delete_event returns true only when it removed something; the repeated call and the stale
    // handle both get false.
    EXPECT_TRUE(service.delete_event(managed.find("x")));
    EXPECT_EQ(files_in(calendar_dir()).size(), 1u);
    EXPECT_FALSE(service.delete_event(managed.find("x")));
    EXPECT_FALSE(service.delete_event(stale));
    // Calling Delete directly on a handle whose file is gone throws instead of returning false.
    EXPECT_THROW(stale->Delete(), OutlookError);
    // The same values need no write; other values would need one, and that fails.
    EXPECT_NO_THROW(service.update_event(stale, record("x", at(2024, 6, 1, 19), at(2024, 6, 1, 20))));
    EXPECT_THROW(service.update_event(stale, record("x", at(2024, 6, 1, 19), at(2024, 6, 1, 21))),
                 OutlookError);
    EXPECT_EQ(files_in(calendar_dir()).size(), 1u);  // a vanished appointment is not revived
}

// Files of other programs are read in local time; a broken file that may be one of ours
// is counted as unreadable (never taken for absent), one that cannot be is passed over.
TEST_F(StoreTest, ForeignFilesAreReadAsLocalWallClockAndBrokenOnesAreCounted) {
    // The expected times imply a local zone nine hours ahead of UTC. 01:00Z reads as 10:00, and
    // 10:00 in New York (UTC-4 in June) is 14:00Z, which reads as 23:00.
    auto folder = default_folder();
    const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n";
    const std::string tail = "END:VCALENDAR\r\n";
    auto event = [](const std::string& id, const std::string& props) {
        return "BEGIN:VEVENT\r\nUID:" + id + "\r\nDESCRIPTION:[ManagedByApp]\\nID:" + id + "\r\n" +
               props + "END:VEVENT\r\n";
    };
    spit(calendar_dir() / "utc.ics", head + event("utc", "DTSTART:20240601T010000Z\r\n") + tail);
    // An all-day event with DATE values reads as midnight to midnight.
    spit(calendar_dir() / "date.ics",
         head + event("date", "DTSTART;VALUE=DATE:20240603\r\nDTEND;VALUE=DATE:20240604\r\n") +
             tail);
    spit(calendar_dir() / "ny.ics",
         head + event("ny", "DTSTART;TZID=America/New_York:20240601T100000\r\n") + tail);
    // Two VEVENTs in one VCALENDAR here, and below, two whole VCALENDARs in one file; every event
    // in both is found.
    spit(calendar_dir() / "two.ics", head + event("two-a", "DTSTART:20240605T090000\r\n") +
                                         event("two-b", "DTSTART:20240606T090000\r\n") + tail);
    spit(calendar_dir() / "cals.ics", head + event("cal-1", "DTSTART:20240606T120000\r\n") + tail +
                                          head + event("cal-2", "DTSTART:20240606T130000\r\n") +
                                          tail);
    // A folded SUMMARY. Unfolding drops the CRLF and one leading space and leaves the other space,
    // so the subject reads as 折り返し のある件名.
    spit(calendar_dir() / "crlf.ics",
         head + event("crlf", "DTSTART:20240607T090000\r\nSUMMARY:折り返し\r\n  のある件名\r\n") +
             tail);
    // garbage and cut carry no tag, so they are reported but not counted. nostart, badstart and
    // the folded cut-ours carry it and are counted.
    spit(calendar_dir() / "garbage.ics", "this is not a calendar\r\n");
    spit(calendar_dir() / "cut.ics", head + "BEGIN:VEVENT\r\nUID:cut\r\nDTSTA");
    spit(calendar_dir() / "nostart.ics", head + event("nostart", "") + tail);
    spit(calendar_dir() / "badstart.ics", head + event("badstart", "DTSTART:2024-04-01 10:00\r\n") + tail);
    // The tag is split across two lines by folding. It is still recognized after unfolding, so
    // this cut file counts as unreadable.
    spit(calendar_dir() / "cut-ours.ics", head + "BEGIN:VEVENT\r\nUID:c\r\nDESCRIPTION:[Managed\r\n ByApp]\\nID:c\r\nDTSTA");
    // Not an .ics file, and it adds nothing to the unreadable count.
    spit(calendar_dir() / "notes.txt", "ignored");

    ::testing::internal::CaptureStdout();
    // Problems with files are printed to stdout, which is captured here so the loop below can
    // check that each of the five files is named.
    auto [managed, others, unreadable, first_unreadable, copies] = service.get_events(folder);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(unreadable, 3u) << out;  // badstart, cut-ours (its folded tag), nostart
    EXPECT_NE(first_unreadable.find("badstart.ics"), std::string::npos) << first_unreadable;

    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [id, a] : managed.entries()) got.emplace_back(id, text(a->Start()));
    // Ordered by start: both 06-01 times come first, and ny's 23:00 sorts after utc's 10:00.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"utc", "2024-06-01 10:00:00"},
                       {"ny", "2024-06-01 23:00:00"},
                       {"date", "2024-06-03 00:00:00"},
                       {"two-a", "2024-06-05 09:00:00"},
                       {"two-b", "2024-06-06 09:00:00"},
                       {"cal-1", "2024-06-06 12:00:00"},
                       {"cal-2", "2024-06-06 13:00:00"},
                       {"crlf", "2024-06-07 09:00:00"},
                   }));
    EXPECT_EQ(text(managed.find("date")->End()), "2024-06-04 00:00:00");
    EXPECT_EQ(managed.find("crlf")->Subject(), "折り返し のある件名");
    for (const char* f : {"garbage.ics", "cut.ics", "nostart.ics", "badstart.ics", "cut-ours.ics"})
        EXPECT_NE(out.find(f), std::string::npos) << f << "\n" << out;

    // Deleting one event of a file with two keeps the other.
    EXPECT_TRUE(service.delete_event(managed.find("two-a")));
    auto after = service.get_events(folder).managed;
    EXPECT_FALSE(after.contains("two-a"));
    ASSERT_TRUE(after.contains("two-b"));
    service.update_event(after.find("two-b"),
                         record("two-b", at(2024, 6, 6, 20), at(2024, 6, 6, 21), "残った方"));
    EXPECT_EQ(service.get_events(folder).managed.find("two-b")->Subject(), "残った方");

    // A file holding two calendars stays two calendars when one of its events changes.
    service.update_event(after.find("cal-2"),
                         record("cal-2", at(2024, 6, 6, 23), at(2024, 6, 7, 0), "二つ目"));
    // After cal-2's update, cals.ics still starts with its own VCALENDAR and holds no XROOT text,
    // and the events of both calendars still read back.
    const std::string cals = slurp(calendar_dir() / "cals.ics");
    EXPECT_EQ(cals.find("XROOT"), std::string::npos) << cals;
    EXPECT_TRUE(cals.starts_with("BEGIN:VCALENDAR\r\n")) << cals;
    const auto last = service.get_events(folder).managed;
    EXPECT_TRUE(last.contains("cal-1"));
    EXPECT_EQ(last.find("cal-2")->Subject(), "二つ目");
}

TEST_F(StoreTest, TextSurvivesTheRoundTrip) {
    auto folder = default_folder();
    // Contains characters that iCalendar text escapes (semicolon, comma, backslash), a colon,
    // quotes, a run long enough to need folding under the 75-octet line limit, a CRLF, a lone CR
    // and a four-byte emoji.
    const std::string details = "セミコロン; コンマ, バックスラッシュ\\ コロン: 「引用」\"" +
                                std::string(200, 'x') + "長い日本語の説明が続きます。" +
                                "\r\n改行CRLF\r単独CR\n😀 絵文字";
    // An empty title reads back as an empty string, not as absent.
    service.create_event(folder, record("t", at(2024, 6, 1, 19), at(2024, 6, 1, 20), "", details));
    auto a = service.get_events(folder).managed.find("t");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Subject(), "");
    std::string expected = "[ManagedByApp]\nID:t\n" + details;
    // Line ends come back as LF. The first replace turns the CRLF into LF, and the next CR left in
    // the text is then the lone one, which becomes LF too.
    expected.replace(expected.find("\r\n"), 2, "\n");
    expected.replace(expected.find('\r'), 1, "\n");
    EXPECT_EQ(a->Body(), expected);
}

TEST_F(StoreTest, SavesNeverExposeAHalfWrittenFile) {
    auto folder = default_folder();
    service.create_event(folder, record("w", at(2024, 6, 1, 19), at(2024, 6, 1, 20)));
    const fs::path file = files_in(calendar_dir()).at(0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        OutlookService own;  // handles stay on the thread that obtained them
        auto a = own.get_events(own.get_calendars().at(0).folder).managed.find("w");
        // Two hundred rewrites with a body growing from 0 to 3980 bytes of z, so the file size
        // keeps changing under the reader.
        for (int i = 0; i < 200; ++i)
            own.update_event(a, record("w", at(2024, 6, 1, 19), at(2024, 6, 1, 20),
                                       "版 " + std::to_string(i), std::string(i * 20, 'z')));
        done = true;
    });
    int reads = 0, whole = 0;
    // Reads until the writer finishes and at least once, so a writer that completes before the
    // first read still gets a check.
    while (!done || reads == 0) {
        const std::string ics = slurp(file);
        ++reads;
        // A read counts as whole only if it has both the opening and the closing line; a partial
        // file would fail the count.
        if (ics.starts_with("BEGIN:VCALENDAR\r\n") && ics.ends_with("END:VCALENDAR\r\n")) ++whole;
    }
    writer.join();
    // Every read saw a complete file, which holds only if each save replaces the file whole.
    EXPECT_EQ(whole, reads);
    EXPECT_EQ(files_in(calendar_dir()).size(), 1u);  // no temporary file left behind
    // The last of the 200 versions (i = 199) is what remains.
    EXPECT_EQ(service.get_events(folder).managed.find("w")->Subject(), "版 199");
}

TEST_F(StoreTest, LocationComesFromTheOverrideTheSettingsOrBesideTheConfig) {
    const fs::path config = root / "app" / "config.json";
    fs::create_directories(config.parent_path());
    core::set_config_file(config);
    // The set_store_dir override from SetUp wins over the config location.
    EXPECT_EQ(store_dir(), root / "store");

    set_store_dir({});
    // With the override cleared and no config.json on disk, the store is calendars beside the
    // config path.
    EXPECT_EQ(store_dir(), root / "app" / "calendars");  // no config.json yet

    // A relative calendar_store resolves against the config's directory, and other keys do not
    // affect it.
    spit(config, R"({"header_row": 2, "calendar_store": "共有/予定"})");
    EXPECT_EQ(store_dir(), root / "app" / "共有" / "予定");
    // An absolute path is used as given.
    spit(config, R"({"calendar_store": ")" + (root / "abs").string() + R"("})");
    EXPECT_EQ(store_dir(), root / "abs");
    // Another type is refused, naming the key, instead of falling back to another calendar.
    spit(config, R"({"calendar_store": 5})");
    try {
        (void)store_dir();
        ADD_FAILURE() << "a number was taken for a place";
    } catch (const OutlookError& e) {
        // The error message names both the key and the rejected value.
        EXPECT_NE(std::string(e.what()).find("calendar_store の値 5"), std::string::npos) << e.what();
    }
    spit(config, R"({"calendar_store": null})");
    // null counts as unset and falls back to calendars beside the config.
    EXPECT_EQ(store_dir(), root / "app" / "calendars");

    // A regular file where the store directory should be makes opening it fail, both directly and
    // through get_calendars.
    spit(root / "blocker", "a file where the store should be");
    EXPECT_THROW(open_store(root / "blocker"), OutlookError);
    set_store_dir(root / "blocker");
    try {
        service.get_calendars();
        ADD_FAILURE() << "no error";
    } catch (const OutlookError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Outlook接続失敗: ")) << e.what();
    }
}

TEST_F(StoreTest, OurFilesParseWithPythonIcalendarToTheSameValues) {
    auto folder = default_folder();
    // Mixes full-width punctuation, 120 ASCII letters that force folding, and the escaped
    // characters comma, semicolon and backslash.
    const std::string long_details =
        "説明；" + std::string(120, 'a') + "、とても長い行。, ; \\ end";
    service.create_event(folder, record("p1", at(2024, 4, 1, 19, 0), at(2024, 4, 1, 20, 15),
                                        "週次会議: 進捗", long_details + "\n二行目"));
    // The event runs across midnight into 2025. The record's 23:30 and 01:00 become 14:30 and
    // 16:00 on 2024-12-31.
    service.create_event(folder, record("p2", at(2024, 12, 31, 23, 30), at(2025, 1, 1, 1, 0), ""));
    // expected is built from this program's own reading in entries() order, which is start order;
    // the script sorts by start to match.
    std::string expected;
    const auto managed = service.get_events(folder).managed;
    for (const auto& [id, a] : managed.entries())
        expected += a->Subject().value_or("") + "|" + a->Body().value_or("") + "|" +
                    core::format_datetime(*a->Start(), "%Y-%m-%dT%H:%M:%S") + "|" +
                    core::format_datetime(*a->End(), "%Y-%m-%dT%H:%M:%S") + "\n---\n";

    // For each file, the script checks VERSION 2.0, a PRODID, a DTSTAMP, floating start and end
    // times, and a UID that names the file. It then prints the same four fields in the same
    // layout.
    const std::string got = python(R"(
import glob, sys, icalendar
events = []
for path in glob.glob(')" + calendar_dir().string() +
                                   R"(/*.ics'):
    cal = icalendar.Calendar.from_ical(open(path, 'rb').read())
    assert cal.get('VERSION') == '2.0' and cal.get('PRODID')
    for ev in cal.walk('VEVENT'):
        s, e = ev.decoded('DTSTART'), ev.decoded('DTEND')
        assert s.tzinfo is None and e.tzinfo is None, 'floating times expected'
        events.append((s, str(ev.get('SUMMARY', '')) + '|' + str(ev.get('DESCRIPTION', '')) + '|'
                       + s.isoformat() + '|' + e.isoformat() + '\n---\n'))
        assert str(ev.get('UID')) + '.ics' == path.rsplit('/', 1)[1]
        assert ev.get('DTSTAMP') is not None
sys.stdout.write(''.join(t for _, t in sorted(events)))
)");
    EXPECT_EQ(got, expected);
}

TEST_F(StoreTest, PythonIcalendarFilesWithTimeZonesReadAtLocalTime) {
    auto folder = default_folder();
    // Writes two files with the Python library itself. One defines its own zone under a private
    // name; the other uses a zone name with no definition and a UTC time.
    python(R"(
import datetime, icalendar
d = ')" + calendar_dir().string() +
           R"('
def write(name, cal):
    open(d + '/' + name, 'wb').write(cal.to_ical())

# A zone defined in the file itself (New York rules, under a private name).
cal = icalendar.Calendar(); cal.add('prodid', '-//py//EN'); cal.add('version', '2.0')
tz = icalendar.Timezone(); tz.add('tzid', 'Custom/Eastern')
std = icalendar.TimezoneStandard(); std.add('dtstart', datetime.datetime(1970, 11, 1, 2))
std.add('rrule', {'freq': 'yearly', 'bymonth': 11, 'byday': '1su'})
std.add('tzoffsetfrom', datetime.timedelta(hours=-4)); std.add('tzoffsetto', datetime.timedelta(hours=-5))
dst = icalendar.TimezoneDaylight(); dst.add('dtstart', datetime.datetime(1970, 3, 8, 2))
dst.add('rrule', {'freq': 'yearly', 'bymonth': 3, 'byday': '2su'})
dst.add('tzoffsetfrom', datetime.timedelta(hours=-5)); dst.add('tzoffsetto', datetime.timedelta(hours=-4))
tz.add_component(std); tz.add_component(dst); cal.add_component(tz)
for uid, start in (('summer', datetime.datetime(2024, 7, 1, 10)), ('winter', datetime.datetime(2024, 1, 15, 10))):
    ev = icalendar.Event(); ev.add('uid', uid); ev.add('summary', uid)
    ev.add('description', '[ManagedByApp]\nID:' + uid)
    ev['dtstart'] = icalendar.vDDDTypes(start); ev['dtstart'].params['TZID'] = 'Custom/Eastern'
    ev['dtend'] = icalendar.vDDDTypes(start + datetime.timedelta(hours=1)); ev['dtend'].params['TZID'] = 'Custom/Eastern'
    cal.add_component(ev)
write('custom.ics', cal)

# A well-known zone name with no definition in the file, and a UTC time.
cal = icalendar.Calendar(); cal.add('prodid', '-//py//EN'); cal.add('version', '2.0')
ev = icalendar.Event(); ev.add('uid', 'paris'); ev.add('description', '[ManagedByApp]\nID:paris')
ev['dtstart'] = icalendar.vDDDTypes(datetime.datetime(2024, 3, 1, 8, 30)); ev['dtstart'].params['TZID'] = 'Europe/Paris'
cal.add_component(ev)
ev = icalendar.Event(); ev.add('uid', 'utc'); ev.add('description', '[ManagedByApp]\nID:utc')
ev.add('dtstart', datetime.datetime(2024, 3, 1, 15, 0, tzinfo=datetime.timezone.utc))
cal.add_component(ev)
write('mixed.ics', cal)
)");
    auto managed = service.get_events(folder).managed;
    // The values assume the +9 local zone. Winter's 10:00 at -5 is 15:00Z, so 00:00 the next day;
    // paris's 08:30 at +1 is 07:30Z, so 16:30. Events without DTEND end at their start.
    struct Case {
        const char* id;
        const char* start;
        const char* end;
    } cases[] = {
        {"winter", "2024-01-16 00:00:00", "2024-01-16 01:00:00"},  // EST -5
        {"paris", "2024-03-01 16:30:00", "2024-03-01 16:30:00"},   // CET +1
        {"utc", "2024-03-02 00:00:00", "2024-03-02 00:00:00"},
        {"summer", "2024-07-01 23:00:00", "2024-07-02 00:00:00"},  // EDT -4
    };
    // All four events are managed. Entries come in start order, which is why winter precedes
    // summer even though custom.ics lists summer first.
    ASSERT_EQ(managed.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [id, a] = managed.entries()[i];
        EXPECT_EQ(id, cases[i].id);
        EXPECT_EQ(text(a->Start()), cases[i].start) << id;
        EXPECT_EQ(text(a->End()), cases[i].end) << id;
    }
}

}  // namespace
}  // namespace mirukare::calendar

namespace mirukare::calendar {
namespace {

// One long unfolded line reads in linear time (libical alone is quadratic in the line).
// A meeting with an attachment of a few MB is read for its fields and updated with the
// attachment kept; only a file past a bound far above that is not read, and it is
// counted as unreadable, never taken for absent.
TEST_F(StoreTest, LargeAppointmentsAreReadAndKeepTheirAttachmentsOnlyHugeOnesAreCounted) {
    // This unnamed namespace is the same one as above in this translation unit, so StoreTest and
    // its helpers are in scope.
    auto folder = default_folder();
    // Builds a one-event file running from 10:00 to 11:00, with any extra properties placed after
    // DESCRIPTION.
    const auto event_file = [](const std::string& uid, const std::string& body, const std::string& more = "") {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//JA\r\nBEGIN:VEVENT\r\nUID:" + uid +
               "\r\nDTSTART:20240605T100000\r\nDTEND:20240605T110000\r\nDESCRIPTION:[ManagedByApp]\\nID:" + uid +
               "\\n" + body + "\r\n" + more + "END:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    std::string body;
    while (body.size() < 3u * 1024 * 1024) body += "日本語とASCII";
    spit(calendar_dir() / "long.ics", event_file("long", body));
    // 3.3 MB of attachment: 4.5 MB of base64, folded as calendar programs write it.
    std::string attachment;
    std::size_t base64_length = 0;
    // Each chunk adds 76 characters for every 75 counted. 4,608,000 / 75 gives 61,440 chunks
    // joined by fold breaks, so the unfolded attachment is 61,440 × 76 = 4,669,440 characters, the
    // value base64_length ends with.
    for (std::size_t n = 0; n < 4500u * 1024; n += 75, base64_length += 76)
        attachment += (n ? "\r\n " : "") + std::string(76, 'Q');
    spit(calendar_dir() / "meeting.ics",
         event_file("meeting", "資料つき", "ATTACH;ENCODING=BASE64;VALUE=BINARY;FMTTYPE=application/pdf:" +
                                             attachment + "\r\nLOCATION:本社\r\n"));
    // Past the bound without writing it: a sparse file.
    spit(calendar_dir() / "huge.ics", event_file("huge", ""));
    // 257 MiB is past the 256 MiB bound named in the error, and resize_file extends the file
    // without writing the bytes.
    fs::resize_file(calendar_dir() / "huge.ics", 257u * 1024 * 1024);

    std::vector<std::string> lines;
    // The diagnostic sink captures messages so the check below can count those naming huge.ics; it
    // is cleared right after the fetch.
    core::set_diag_sink([&](const std::string& l) { lines.push_back(l); });
    auto fetched = service.get_events(folder);
    core::set_diag_sink({});
    auto& managed = fetched.managed;
    ASSERT_NE(managed.find("long"), nullptr);
    EXPECT_EQ(managed.find("long")->Body(), "[ManagedByApp]\nID:long\n" + body);
    ASSERT_NE(managed.find("meeting"), nullptr);
    EXPECT_EQ(managed.find("meeting")->Body(), "[ManagedByApp]\nID:meeting\n資料つき");
    // The huge file is not read, so huge has no entry. It still counts as unreadable and is
    // reported exactly once.
    EXPECT_EQ(managed.find("huge"), nullptr);
    EXPECT_EQ(fetched.unreadable, 1u);
    EXPECT_NE(fetched.first_unreadable.find("上限 256 MiB"), std::string::npos) << fetched.first_unreadable;
    EXPECT_NE(fetched.first_unreadable.find("huge.ics"), std::string::npos) << fetched.first_unreadable;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("huge.ics") != std::string::npos; }),
              1);

    // Updating the meeting must rewrite its file with the attachment, its FMTTYPE parameter and
    // LOCATION left in place.
    service.update_event(managed.find("meeting"),
                         record("meeting", at(2024, 6, 5, 20), at(2024, 6, 5, 21), "資料つきの会議", "資料つき"));
    const std::string got = python(R"(
import icalendar
cal = icalendar.Calendar.from_ical(open(')" + (calendar_dir() / "meeting.ics").string() + R"(', 'rb').read())
ev = next(iter(cal.walk('VEVENT')))
print(ev.get('SUMMARY'), ev.get('LOCATION'), len(ev['ATTACH'].to_ical()), ev['ATTACH'].params.get('FMTTYPE'))
)");
    // Python prints the summary, the location, the attachment's unfolded length and FMTTYPE. The
    // length must equal base64_length, so no attachment character was lost.
    EXPECT_EQ(got, "資料つきの会議 本社 " + std::to_string(base64_length) + " application/pdf\n");
}

}  // namespace
}  // namespace mirukare::calendar

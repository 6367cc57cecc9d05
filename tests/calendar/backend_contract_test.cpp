// One table of behaviours that every calendar backend keeps, run against the iCalendar
// folder store and against two CalDAV servers (a real Radicale and a real Xandikos on
// 127.0.0.1); then what only a server can do wrong: conflicts, passwords, a server that
// goes away, bad replies.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>
#include <algorithm>
#include <curl/curl.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "calendar/caldav_backend.hpp"
#include "calendar/ical_store.hpp"
#include "calendar/outlook_service.hpp"
#include "core/datetime.hpp"
#include "core/sync_state.hpp"
#include "tests/support/radicale.hpp"
#include "tests/support/test_calendars.hpp"
#include "tests/support/run_files.hpp"

namespace mirukare::calendar {
namespace {

namespace fs = std::filesystem;
using testing::Radicale;
using testing::raw_http;
using testing::Xandikos;

// Pointers to the servers that the environment owns. They are null before SetUp and after
// TearDown, which is why the tests check them before use.
Radicale* g_server = nullptr;
Xandikos* g_xandikos = nullptr;

// Started once for the whole program, stopped by their process ids at the end (also after failures).
class ServerEnvironment : public ::testing::Environment {
public:
    // The object is built before its pointer is published, so a test sees either null or a server
    // that has finished starting.
    void SetUp() override {
        server_ = std::make_unique<Radicale>(60);
        g_server = server_.get();
        xandikos_ = std::make_unique<Xandikos>();
        g_xandikos = xandikos_.get();
    }
    // The global pointers are cleared before the servers are destroyed, so no test can reach a
    // server that is being torn down. Radicale is reset before Xandikos.
    void TearDown() override {
        g_server = nullptr;
        g_xandikos = nullptr;
        server_.reset();
        xandikos_.reset();
    }

private:
    std::unique_ptr<Radicale> server_;
    std::unique_ptr<Xandikos> xandikos_;
};
// AddGlobalTestEnvironment takes ownership of the new environment. Initialising this
// namespace-scope constant registers it during static initialisation, before any test runs.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Returns 1, 2, 3 and so on, and is safe across threads. Each test takes a fresh number for its
// user on the shared servers, so no test sees another test's calendars or events.
int next_user() {
    static std::atomic<int> n{0};
    return ++n;
}

// The result of make_datetime is dereferenced without a check, so callers must pass a real date.
// Hour and minute default to midnight, so at(2027, 4, 12) is 2027-04-12 00:00.
core::DateTime at(int y, int mo, int d, int h = 0, int mi = 0) { return *core::make_datetime(y, mo, d, h, mi); }

// A record as the sync core hands it over: zone-less values carry the fixed +9 h.
core::EventRecord record(const std::string& id, const std::string& title, core::DateTime start,
                         core::DateTime end, const std::string& details = "") {
    core::EventRecord r;
    r.id = id;
    r.title = title;
    // Both ends are shifted by 32400 seconds. at(2025, 5, 9, 13, 30) becomes 22:30 on the same day
    // in start_date, yet the tests expect Start() to read back 13:30, so the backends must undo
    // the shift.
    r.start_date = core::add_seconds(start, 9 * 3600);
    r.end_date = core::add_seconds(end, 9 * 3600);
    // The ID line is how get_events files an event under managed. For example, id "ja-1" with
    // details "x" gives "[ManagedByApp]\nID:ja-1\nx". With empty details no trailing newline is
    // added.
    r.body = "[ManagedByApp]\nID:" + id + (details.empty() ? "" : "\n" + details);
    return r;
}

// Builds a one-event calendar with CRLF line ends. start and end include their own ':' or ';'
// parameter prefix, so one argument can be a UTC "Z" time, a floating time or a parameterised
// value: ":20250509T040000Z" yields "DTSTART:20250509T040000Z". extra is inserted verbatim before
// END:VEVENT and must end in CRLF itself.
std::string vevent(const std::string& uid, const std::string& start, const std::string& end,
                   const std::string& summary, const std::string& description, const std::string& extra = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART" + start + "\r\nDTEND" + end + "\r\nSUMMARY:" + summary +
           "\r\nDESCRIPTION:" + description + "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// --- the two backends --------------------------------------------------------------------

using testing::dav_collections;
using testing::dav_resources;

// Lists the collections under the user's home, base + user + "/", so base must end in '/'. The
// first element of each pair is compared with a display name in the discovery and password tests.
std::vector<std::pair<std::string, std::string>> collections(const std::string& base, const std::string& user) {
    return dav_collections(base + user + "/", user);
}

// Looks up the user's collection whose display name is display, which defaults to the main
// calendar's name. The discovery test treats an empty result as "not found".
std::string collection_url(const std::string& base, const std::string& user, const std::string& display = "予定表") {
    return testing::dav_collection(base, base + user + "/", user, display);
}

using testing::CalendarKind;

// Each parameter (folder store, Radicale, Xandikos) runs every test of this class. SetUp gives
// each test a fresh user and its own temporary directory, so the tests share no events even on one
// server.
class Contract : public ::testing::TestWithParam<CalendarKind> {
protected:
    testing::TempDir tmp;
    testing::TestCalendar b;

    // Stops the test before make_test_calendar is handed a null server when a server kind's
    // environment did not start.
    void SetUp() override {
        if (GetParam() == CalendarKind::Radicale) {
            ASSERT_NE(g_server, nullptr);
        }
        if (GetParam() == CalendarKind::Xandikos) {
            ASSERT_NE(g_xandikos, nullptr);
        }
        // b carries what the tests use beyond the service: open for the factory, name and home,
        // and raw access through put_raw, replace, stored, texts and text_of.
        b = testing::make_test_calendar(GetParam(), tmp / "store", g_server, g_xandikos, next_user());
    }

    // Each call builds a new service over the same factory. A second call therefore reads the
    // calendar afresh, with nothing carried over from an earlier view.
    OutlookService service() { return OutlookService(b.open); }
    // The first entry of the listing, which the first test shows is the default calendar. at(0)
    // throws if the listing is empty.
    std::shared_ptr<Folder> main_folder() { return service().get_calendars().at(0).folder; }
    std::string text_of(const std::string& id) const { return b.text_of(id); }
};

// A second create_calendar with the same name returns created == false with a message instead of
// making a duplicate. Sub-calendars are listed after the default one as "parent / child", and an
// event created in one folder is not returned by the other.
TEST_P(Contract, ListsTheDefaultCalendarFirstAndCreatesSubCalendarsOnce) {
    auto s = service();
    auto first = s.get_calendars();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "予定表");

    auto made = s.create_calendar("会議");
    EXPECT_TRUE(made.created) << made.message;
    ASSERT_TRUE(made.folder);
    EXPECT_EQ(made.folder->Name(), "会議");
    auto again = s.create_calendar("会議");
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.message, "既に存在します: 会議");

    auto listed = s.get_calendars();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].name, "予定表 / 会議");
    s.create_event(listed[1].folder, record("sub-1", "定例", at(2025, 5, 1, 10), at(2025, 5, 1, 11)));
    EXPECT_TRUE(s.get_events(listed[1].folder).managed.contains("sub-1"));
    EXPECT_FALSE(s.get_events(listed[0].folder).managed.contains("sub-1"));
}

TEST_P(Contract, CreatedAppointmentsReadBackWithJapaneseTextsAndTimes) {
    auto s = service();
    auto folder = main_folder();
    // The title mixes characters that iCalendar text escapes (semicolon, comma), quotes and angle
    // brackets that matter inside XML replies, and a character outside the basic plane. Exact
    // read-back shows that each of them survives the round trip.
    const std::string title = "打合せ（東京）🍣 \"引用\" & <記号>; カンマ,";
    s.create_event(folder, record("ja-1", title, at(2025, 5, 9, 13, 30), at(2025, 5, 9, 15), "一行目\n二行目\\終わり"));
    // The fetch result unpacks into five parts. managed is keyed by the ID line of each event, and
    // unmanaged holds events without one.
    auto [managed, unmanaged, unreadable, first_unreadable, copies] = s.get_events(folder);
    ASSERT_TRUE(managed.contains("ja-1"));
    EXPECT_TRUE(unmanaged.empty());
    auto a = managed.find("ja-1");
    EXPECT_EQ(a->Subject(), title);
    // The newline and the backslash in the details come back as written, so the body is escaped on
    // write and unescaped on read.
    EXPECT_EQ(a->Body(), "[ManagedByApp]\nID:ja-1\n一行目\n二行目\\終わり");
    // Start comes back at 13:30, without the nine hours that record() added.
    EXPECT_EQ(a->Start(), at(2025, 5, 9, 13, 30));
    EXPECT_EQ(a->End(), at(2025, 5, 9, 15));
}

TEST_P(Contract, OtherClientsEventsAreReadInLocalTimeAndKeepTheirOwnProperties) {
    // 04:00 UTC is 13:00 in Tokyo (the tests run with TZ=Asia/Tokyo).
    b.put_raw("other-1", vevent("other-1", ":20250509T040000Z", ":20250509T050000Z", "他の人の予定",
                                "[ManagedByApp]\\nID:zoned-1", "LOCATION:会議室A\r\n"));
    // A floating time and a description with no ID line, so this event must land in unmanaged and
    // not in managed.
    b.put_raw("other-2", vevent("other-2", ":20250510T090000", ":20250510T100000", "管理外", "メモ"));
    auto s = service();
    auto folder = main_folder();
    auto [managed, unmanaged, unreadable, first_unreadable, copies] = s.get_events(folder);
    // The managed key comes from the ID line in DESCRIPTION ("zoned-1"), not from the UID
    // "other-1".
    ASSERT_TRUE(managed.contains("zoned-1"));
    ASSERT_EQ(unmanaged.size(), 1u);
    EXPECT_EQ(unmanaged[0]->Subject(), "管理外");
    auto a = managed.find("zoned-1");
    EXPECT_EQ(a->Start(), at(2025, 5, 9, 13));
    EXPECT_EQ(a->End(), at(2025, 5, 9, 14));

    // Updates an event that another client wrote with a UTC time. The new start, 14:00 local, must
    // read back as 14:00.
    s.update_event(a, record("zoned-1", "変更後", at(2025, 5, 9, 14), at(2025, 5, 9, 15)));
    auto again = s.get_events(folder).managed.find("zoned-1");
    EXPECT_EQ(again->Subject(), "変更後");
    EXPECT_EQ(again->Start(), at(2025, 5, 9, 14));
    // The raw text is only checked for the folder store, where the updated object must still carry
    // LOCATION, a property the record never sets.
    if (b.name == "store") {
        EXPECT_NE(b.stored().find("LOCATION:会議室A"), std::string::npos);
    }
}

TEST_P(Contract, AnUnchangedRecordIsNotWrittenAgain) {
    auto s = service();
    auto folder = main_folder();
    // The details hold CR LF, so an unchanged record must still compare equal after the details
    // went through storage and back. Otherwise the update below would write.
    const auto r = record("same-1", "同じ予定", at(2025, 6, 1, 9), at(2025, 6, 1, 10), "メモ\r\n二行目");
    s.create_event(folder, r);
    const std::string before = b.stored();

    // The run counts only what was written, so the answer must say so.
    EXPECT_FALSE(s.update_event(s.get_events(folder).managed.find("same-1"), r));
    // Byte-for-byte equal storage shows that nothing was sent, not merely that the same values
    // were written again.
    EXPECT_EQ(b.stored(), before);

    auto changed = r;
    // Adding 1800 seconds moves the end from 10:00 to 10:30. That single difference must make
    // update_event write and return true.
    changed.end_date = core::add_seconds(r.end_date, 1800);
    EXPECT_TRUE(s.update_event(s.get_events(folder).managed.find("same-1"), changed));
    EXPECT_NE(b.stored(), before);
    EXPECT_EQ(s.get_events(folder).managed.find("same-1")->End(), at(2025, 6, 1, 10, 30));
}

TEST_P(Contract, DeletedAppointmentsAreGone) {
    auto s = service();
    auto folder = main_folder();
    s.create_event(folder, record("del-1", "消す", at(2025, 7, 1, 9), at(2025, 7, 1, 10)));
    s.create_event(folder, record("del-2", "残す", at(2025, 7, 2, 9), at(2025, 7, 2, 10)));
    auto handle = s.get_events(folder).managed.find("del-1");
    EXPECT_TRUE(s.delete_event(handle));
    // The handle still points at the deleted event. A second delete reports false instead of
    // throwing.
    EXPECT_FALSE(s.delete_event(handle));
    auto left = s.get_events(folder).managed;
    EXPECT_FALSE(left.contains("del-1"));
    EXPECT_TRUE(left.contains("del-2"));
}

TEST_P(Contract, TheFetchWindowLeavesOutAppointmentsLongPast) {
    // Dated 1999 and carrying an ID line, so it would be managed, but it lies outside the fetch
    // window and get_events must not return it.
    b.put_raw("old-1", vevent("old-1", ":19990101T090000", ":19990101T100000", "昔", "[ManagedByApp]\\nID:old-1"));
    auto s = service();
    auto folder = main_folder();
    // Starts at the current local wall-clock time, so it falls inside any window that includes the
    // present.
    s.create_event(folder, record("now-1", "今", core::wall_clock_only(core::now_local()),
                                  core::add_seconds(core::wall_clock_only(core::now_local()), 3600)));
    auto managed = s.get_events(folder).managed;
    EXPECT_FALSE(managed.contains("old-1"));
    EXPECT_TRUE(managed.contains("now-1"));
}

// The sync information: invisible (not in any field a user sees), kept through our own
// updates, read from other programs' events, and none where a program dropped it.
TEST_P(Contract, SyncInformationIsKeptThroughOurUpdatesAndNoneWhereAnotherProgramDroppedIt) {
    auto s = service();
    auto folder = main_folder();
    // One second before creation, so a creation time rounded down to the same second still counts
    // as not earlier.
    const core::DateTime before = core::add_seconds(core::wall_clock_only(core::now_local()), -1);
    s.create_event(folder, record("sync-1", "定例", at(2025, 8, 1, 10), at(2025, 8, 1, 11), "メモ"));
    auto a = s.get_events(folder).managed.find("sync-1");
    ASSERT_TRUE(a);
    // A freshly created event carries no sync information. Identity must be non-empty because it
    // is hashed into the text below.
    EXPECT_FALSE(a->SyncInfoText());
    const std::string identity = a->Identity();
    EXPECT_FALSE(identity.empty());
    ASSERT_TRUE(a->CreationTime());
    EXPECT_FALSE(core::wall_less(*a->CreationTime(), before));

    // The encoded text combines a fingerprint of the canonical fields, the hash of the event's
    // identity and a pair of names. The workbook name holds a space, a semicolon and a comma,
    // which a server may escape.
    const auto fields = core::canonical_fields("定例", "メモ", at(2025, 8, 1, 10), at(2025, 8, 1, 11), false);
    const std::string text = core::encode_sync_info(
        {core::fingerprint_of(fields), core::identity_hash(identity), {"予定 表;2025,版.xlsx", "シート1"}});
    a->SetSyncInfoText(text);
    // Only the sync text is changed before Save. The checks below show that the subject, body,
    // identity and creation time are untouched by it.
    a->Save();
    auto stamped = s.get_events(folder).managed.find("sync-1");
    // What it says survives; a server may write the escapes of the names its own way.
    const auto meaning = [](const std::optional<std::string>& t) { return core::decode_sync_info(t.value_or("")); };
    ASSERT_TRUE(meaning(text));
    EXPECT_EQ(meaning(stamped->SyncInfoText()), meaning(text)) << stamped->SyncInfoText().value_or("");
    EXPECT_EQ(stamped->Identity(), identity);
    EXPECT_EQ(stamped->CreationTime(), a->CreationTime());
    EXPECT_EQ(stamped->Subject(), "定例");
    EXPECT_EQ(stamped->Body(), "[ManagedByApp]\nID:sync-1\nメモ");
    if (b.name == "store") {
        std::string raw = b.stored();
        // Removes every CRLF-plus-space continuation, unfolding the stored text so that a long
        // property value split across lines can be found in one piece.
        for (std::size_t p; (p = raw.find("\r\n ")) != std::string::npos;) raw.erase(p, 3);
        EXPECT_NE(raw.find(std::string(SYNC_ICAL_PROPERTY) + ":" + text + "\r\n"), std::string::npos) << raw;
    }

    // A normal update carrying only a new title and times. The decoded sync information must be
    // the same afterwards, so updates keep the property.
    s.update_event(stamped, record("sync-1", "定例（変更）", at(2025, 8, 1, 13), at(2025, 8, 1, 14), "メモ"));
    auto updated = s.get_events(folder).managed.find("sync-1");
    EXPECT_EQ(updated->Subject(), "定例（変更）");
    EXPECT_EQ(meaning(updated->SyncInfoText()), meaning(text));

    // Empty text removes the property. SyncInfoText then reads back as absent, not as an empty
    // string.
    updated->SetSyncInfoText("");
    updated->Save();
    EXPECT_FALSE(s.get_events(folder).managed.find("sync-1")->SyncInfoText());
}

TEST_P(Contract, SyncInformationOfEventsWrittenByAnotherProgram) {
    // Sync information as another program would write it, built from the same canonical fields
    // that the event in the raw text carries.
    const std::string text = core::encode_sync_info(
        {core::fingerprint_of(core::canonical_fields("外部", "", at(2025, 9, 1, 9), at(2025, 9, 1, 10), false)),
         core::identity_hash("ext-1"), {"a.xlsx", "Sheet1"}});
    // Folded as the format allows, in the middle of the value.
    const std::string folded = text.substr(0, 30) + "\r\n " + text.substr(30);
    // CREATED is in UTC, so it must read back as 09:00 local. The folded sync value must be
    // unfolded to give exactly text.
    b.put_raw("ext-1", vevent("ext-1", ":20250901T090000", ":20250901T100000", "外部", "[ManagedByApp]\\nID:ext-1",
                              "CREATED:20250101T000000Z\r\nX-MIRUKARE-SYNCED:" + folded + "\r\n"));
    auto s = service();
    auto folder = main_folder();
    auto a = s.get_events(folder).managed.find("ext-1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->SyncInfoText(), text);
    EXPECT_EQ(a->Identity(), "ext-1");
    EXPECT_EQ(a->CreationTime(), at(2025, 1, 1, 9));  // 00:00 UTC in Tokyo

    // The same event saved again by a program that does not keep unknown properties.
    b.replace("ext-1", vevent("ext-1", ":20250901T100000", ":20250901T110000", "外部", "[ManagedByApp]\\nID:ext-1"));
    auto dropped = s.get_events(folder).managed.find("ext-1");
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->SyncInfoText());
    // With CREATED gone, no creation time is reported, rather than a made-up one.
    EXPECT_FALSE(dropped->CreationTime());
}

// --- what a calendar means ------------------------------------------------------------------

core::EventRecord all_day_record(const std::string& id, const std::string& title, core::DateTime first,
                                 core::DateTime last) {
    // Sets both flags. first and last are inclusive days, and record() still applies its fixed
    // shift to them.
    auto r = record(id, title, first, last);
    r.date_only = r.all_day = true;
    return r;
}

// An appointment file as another program wrote it.
std::string calendar_fixture(const std::string& name) {
    // MIRUKARE_FIXTURES is a path fixed at build time. Fixture files are read unchanged as the raw
    // text of an object.
    return testing::read_text(fs::path(MIRUKARE_FIXTURES) / "calendar" / name);
}

// What an update changed that it does not own, as python3-icalendar reads the two texts.
std::string survival_problems(const std::string& before, const std::string& after, const std::string& uid) {
    // Writes both texts to a temporary directory and runs the checker script on them with the uid.
    // Every argument is shell-quoted, and stderr is merged into the output.
    testing::TempDir dir;
    testing::write_text(dir / "before.ics", before);
    testing::write_text(dir / "after.ics", after);
    const std::string cmd = "/usr/bin/python3 " + testing::shell_quote(std::string(MIRUKARE_FIXTURES) + "/../calendar/ics_survival.py") +
                            " " + testing::shell_quote((dir / "before.ics").string()) + " " +
                            testing::shell_quote((dir / "after.ics").string()) + " " + testing::shell_quote(uid) + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        // A non-zero exit adds "(checker failed)", so a failing checker never yields the empty
        // string that means "nothing changed".
        if (pclose(p) != 0) out += "\n(checker failed)";
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST_P(Contract, AllDayAppointmentsCoverTheirDaysInclusiveAndStayAllDayOnATitleEdit) {
    auto s = service();
    auto folder = main_folder();
    struct Case {
        const char* id;
        core::DateTime first, last, end;  // end: exclusive, as the calendar holds it
    };
    // Inclusive first and last days against the exclusive end the calendar holds. April 12 to 14
    // ends on the 15th, a one-day event on the 20th ends on the 21st, and a last day before the
    // first (22nd, then 21st) is stored as one day, 22nd to 23rd.
    const Case cases[] = {
        {"ad-3", at(2027, 4, 12), at(2027, 4, 14), at(2027, 4, 15)},
        {"ad-1", at(2027, 4, 20), at(2027, 4, 20), at(2027, 4, 21)},
        {"ad-back", at(2027, 4, 22), at(2027, 4, 21), at(2027, 4, 23)},  // end before start: one day
    };
    for (const auto& c : cases) s.create_event(folder, all_day_record(c.id, "研修", c.first, c.last));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto a = s.get_events(folder).managed.find(c.id);
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->AllDayEvent());
        EXPECT_EQ(a->Start(), c.first);
        EXPECT_EQ(a->End(), c.end);
        const std::string text = text_of(c.id);
        // The raw text must use date values (VALUE=DATE), not midnight times. The dates are
        // formatted as YYYYMMDD.
        EXPECT_NE(text.find("DTSTART;VALUE=DATE:" + core::format_datetime(c.first, "%Y%m%d")), std::string::npos) << text;
        EXPECT_NE(text.find("DTEND;VALUE=DATE:" + core::format_datetime(c.end, "%Y%m%d")), std::string::npos) << text;
    }

    const std::string before = b.stored();
    s.update_event(s.get_events(folder).managed.find("ad-3"), all_day_record("ad-3", "研修", at(2027, 4, 12), at(2027, 4, 14)));
    // The identical all-day record leaves storage untouched, as in the timed case.
    EXPECT_EQ(b.stored(), before);  // unchanged: not written

    // A date-only row read without the all-day setting: its title edit keeps the days.
    auto edited = record("ad-3", "研修（会場変更）", at(2027, 4, 12), at(2027, 4, 14));
    // date_only without all_day: a row read without the all-day flag. Its title edit must keep the
    // event all-day, still ending on the 15th.
    edited.date_only = true;
    s.update_event(s.get_events(folder).managed.find("ad-3"), edited);
    auto a = s.get_events(folder).managed.find("ad-3");
    EXPECT_EQ(a->Subject(), "研修（会場変更）");
    EXPECT_TRUE(a->AllDayEvent());
    EXPECT_EQ(a->End(), at(2027, 4, 15));

    // A row that gains times becomes a timed appointment.
    s.update_event(a, record("ad-3", "研修", at(2027, 4, 12, 10), at(2027, 4, 12, 17)));
    a = s.get_events(folder).managed.find("ad-3");
    EXPECT_FALSE(a->AllDayEvent());
    EXPECT_EQ(a->Start(), at(2027, 4, 12, 10));
    EXPECT_EQ(a->End(), at(2027, 4, 12, 17));
    EXPECT_EQ(text_of("ad-3").find("VALUE=DATE"), std::string::npos);
}

// Appointments other programs wrote or rewrote (the tests run with TZ=Asia/Tokyo).
struct Written {
    const char* file;
    const char* uid;
    const char* id;
    core::DateTime start, end;  // local wall clock
    bool all_day;
};
// Expected start and end are Tokyo wall-clock times, read from the zone, UTC or date forms each
// fixture uses.
const Written WRITTEN[] = {
    {"allday.ics", "fx-allday", "fx-allday", at(2027, 4, 12), at(2027, 4, 15), true},
    {"tzid_new_york.ics", "fx-new-york@google.com", "fx-new-york", at(2027, 5, 10, 22), at(2027, 5, 10, 23), false},
    {"tzid_windows_zone.ics", "040000008200E00074C5B7101A82E00800000000B0F8F1A9A1A3DB01000000000000000010000000FX",
     "fx-windows-zone", at(2027, 5, 12, 4), at(2027, 5, 12, 5), false},
    {"tzid_tokyo_khal.ics", "fx-khal-tokyo", "fx-khal-tokyo", at(2027, 5, 12, 13), at(2027, 5, 12, 14, 30), false},
    {"utc.ics", "fx-utc", "fx-utc", at(2027, 5, 13, 13), at(2027, 5, 13, 14), false},
    {"alarm_attendee.ics", "fx-alarm-attendee", "fx-alarm-attendee", at(2027, 5, 14, 10), at(2027, 5, 14, 11), false},
};

// For each fixture: store it raw, read it back, check its times and flags, then change only the
// title and the times. The checker confirms that the zone and every other property the update does
// not own are still there.
TEST_P(Contract, AnUpdateKeepsTheZoneAndEverythingElseOtherProgramsWrote) {
    for (const auto& w : WRITTEN) {
        SCOPED_TRACE(w.file);
        b.put_raw(w.id, calendar_fixture(w.file));
        auto s = service();
        auto folder = main_folder();
        auto a = s.get_events(folder).managed.find(w.id);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Start(), w.start);
        EXPECT_EQ(a->End(), w.end);
        EXPECT_EQ(a->AllDayEvent(), w.all_day);
        EXPECT_FALSE(a->IsRecurring());
        const std::string before = text_of(w.id);

        // A new title, one hour later (a day later for the all-day one, kept all-day as a
        // date-only row), the details as they were.
        const long long shift = w.all_day ? 86400 : 3600;
        auto r = record(w.id, "変更後", core::add_seconds(w.start, shift),
                        core::add_seconds(w.end, w.all_day ? 0 : shift));
        r.date_only = w.all_day;
        // The body is copied from the read event, so title and times are the only differences the
        // checker may see.
        r.body = a->Body().value_or("");
        s.update_event(a, r);

        auto again = s.get_events(folder).managed.find(w.id);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->Subject(), "変更後");
        EXPECT_EQ(again->Start(), core::add_seconds(w.start, shift));
        EXPECT_EQ(again->End(), core::add_seconds(w.end, shift));
        EXPECT_EQ(again->AllDayEvent(), w.all_day);
        EXPECT_EQ(survival_problems(before, text_of(w.id), w.uid), "");
    }
}

TEST_P(Contract, ASeriesIsOneRecurringAppointmentThatGoesOnlyWithItsChangedInstances) {
    b.put_raw("fx-series", calendar_fixture("series.ics"));
    b.put_raw("fx-series-changed", calendar_fixture("series_changed.ics"));
    // A changed instance whose series is not in the calendar (an invitation to one meeting);
    // Radicale refuses to store one.
    const bool lone = b.name != "radicale";
    // Only where the server keeps it, a changed instance with no series of its own is stored and
    // counted as a third item.
    if (lone)
        b.put_raw("fx-lone", vevent("fx-lone", ":20270601T090000", ":20270601T100000", "単独の回",
                                    "[ManagedByApp]\\nID:fx-lone", "RECURRENCE-ID:20270601T090000\r\n"));
    auto s = service();
    auto folder = main_folder();
    auto items = folder->GetItems();
    EXPECT_EQ(items->Count(), lone ? 3u : 2u);  // the changed instance of a listed series is no item of its own
    auto fetched = s.get_events(folder);
    auto& managed = fetched.managed;
    auto& unmanaged = fetched.unmanaged;
    EXPECT_TRUE(unmanaged.empty());
    std::vector<std::string> ids{"fx-series", "fx-series-changed"};
    if (lone) ids.push_back("fx-lone");
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        // Every entry, including the lone changed instance, is reported as recurring.
        ASSERT_TRUE(managed.contains(id));
        EXPECT_TRUE(managed.find(id)->IsRecurring());
    }
    // The series' row comes from its first instance.
    EXPECT_EQ(managed.find("fx-series-changed")->Subject(), "朝会");
    // The series with a changed instance is represented by its first instance, on 2027-05-04 at
    // 09:00.
    EXPECT_EQ(managed.find("fx-series-changed")->Start(), at(2027, 5, 4, 9));
    EXPECT_EQ(managed.find("fx-series")->Start(), at(2027, 5, 3, 10));

    // Deleted, a series takes its changed instances along: none is left without it.
    EXPECT_TRUE(s.delete_event(managed.find("fx-series-changed")));
    // An empty text means no object is left for that id, changed instances included.
    EXPECT_EQ(text_of("fx-series-changed"), "");
    // The other series is untouched by the delete.
    EXPECT_TRUE(s.get_events(folder).managed.contains("fx-series"));
}

// The third argument names each instance after its kind through kind_name.
INSTANTIATE_TEST_SUITE_P(Backends, Contract,
                         ::testing::Values(CalendarKind::Store, CalendarKind::Radicale, CalendarKind::Xandikos),
                         [](const auto& info) { return testing::kind_name(info.param); });

// What only a server does: its calendars are made by writing, not by looking.
class ServerContract : public Contract {};

// A fresh user has no calendars on the server. Listing and fetching must not create one, and only
// the first created event brings the default calendar into being.
TEST_P(ServerContract, ListingAndReadingMakeNothingTheFirstAppointmentMakesTheCalendar) {
    auto s = service();
    const auto listed = s.get_calendars();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "予定表");
    EXPECT_TRUE(s.get_events(listed[0].folder).managed.entries().empty());
    EXPECT_TRUE(b.texts().empty());
    EXPECT_EQ(b.stored(), "");  // no 予定表 on the server yet

    s.create_event(listed[0].folder, record("first-1", "最初", at(2027, 3, 1, 9), at(2027, 3, 1, 10)));
    EXPECT_NE(text_of("first-1"), "");
    // A new service finds the calendar that the first write made.
    EXPECT_TRUE(service().get_events(main_folder()).managed.contains("first-1"));
}

// Creates four collections directly with MKCALENDAR, two with the default name and two with the
// sub-calendar's listed name. Once "two/" exists, listing must throw an error naming both URLs.
// "two/" is then deleted, so the final listing sees only the clash between the two sub-calendars.
TEST_P(ServerContract, TwoCalendarsOfOneNameAreNamedWithTheirUrlsNotPickedSilently) {
    const std::string home = b.home;
    for (const char* slug : {"one/", "two/", "sub-a/", "sub-b/"}) {
        // The sub-calendars get the name under which a sub-calendar of the default is listed, so
        // they clash as sub-calendars and not as defaults.
        const std::string display = std::string(slug).starts_with("sub") ? "予定表 / 会議" : "予定表";
        const auto made = raw_http("MKCALENDAR", home + slug, b.user,
                                   "<?xml version=\"1.0\"?><C:mkcalendar xmlns:D=\"DAV:\" "
                                   "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop><D:displayname>" +
                                       display + "</D:displayname></D:prop></D:set></C:mkcalendar>",
                                   {"Content-Type: application/xml"});
        ASSERT_EQ(made.status, 201) << made.body;
        if (std::string(slug) == "two/") {
            try {
                service().get_calendars();
                ADD_FAILURE() << "one of the two was picked";
            } catch (const OutlookError& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find("「予定表」"), std::string::npos) << what;
                EXPECT_NE(what.find(home + "one/"), std::string::npos) << what;
                EXPECT_NE(what.find(home + "two/"), std::string::npos) << what;
            }
            raw_http("DELETE", home + "two/", b.user);
        }
    }
    try {
        service().get_calendars();
        ADD_FAILURE() << "one of the two sub-calendars was picked";
    } catch (const OutlookError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(home + "sub-a/"), std::string::npos) << what;
        EXPECT_NE(what.find(home + "sub-b/"), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerContract, ::testing::Values(CalendarKind::Radicale, CalendarKind::Xandikos),
                         [](const auto& info) { return testing::kind_name(info.param); });

// --- what only a shared server brings -----------------------------------------------------

class CalDav : public ::testing::Test {
protected:
    // Each test gets a fresh Radicale user. base is empty when the environment did not start a
    // server.
    std::string user = Radicale::user(next_user());
    std::string base = g_server ? g_server->base() : "";

    // Returns a factory that opens a new client each time it is called. url, user and password are
    // copied into the lambda, and retries is 1.
    ApplicationFactory factory(std::string url = {}, std::string password = testing::RADICALE_PASSWORD) {
        if (url.empty()) url = base;
        return [url, user = user, password] {
            CaldavOptions o;
            o.url = url;
            o.credentials = CaldavCredentials{user, password};
            o.retries = 1;
            return open_caldav(o);
        };
    }

    // The resource holding the appointment of `id`, as another client sees it.
    std::pair<std::string, testing::RawResponse> resource_of(const std::string& id) {
        // PROPFIND with Depth 1 lists the members of the user's collection along with their etags.
        const std::string coll = collection_url(base, user);
        const auto list = raw_http("PROPFIND", coll, user,
                                   "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                                   {"Depth: 1", "Content-Type: application/xml"});
        // Matches hrefs ending in ".ics", with or without a namespace prefix on the tag.
        static const std::regex href(R"(<(?:\w+:)?href>([^<]*\.ics)<)");
        for (std::sregex_iterator it(list.body.begin(), list.body.end(), href), end; it != end; ++it) {
            const std::string url = base + (*it)[1].str().substr(1);
            auto got = raw_http("GET", url, user);
            // Returns the first resource whose text holds the ID line of id, with its etag. If
            // none matches, the pair is empty.
            if (got.body.find("ID:" + id) != std::string::npos) return {url, got};
        }
        return {};
    }

    // Another person changes the subject of the appointment of `id`.
    void change_elsewhere(const std::string& id, const std::string& subject) {
        auto [url, got] = resource_of(id);
        ASSERT_FALSE(url.empty());
        // Replaces the text of every SUMMARY line, leaving the rest of the object as the server
        // gave it.
        const std::string text = std::regex_replace(got.body, std::regex("SUMMARY:[^\r\n]*"), "SUMMARY:" + subject);
        // If-Match with the etag just read means the PUT applies only to that version. 201 and 204
        // both mean it was stored.
        const auto put = raw_http("PUT", url, user, text, {"Content-Type: text/calendar", "If-Match: " + got.etag});
        ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status;
    }

    std::string subject_on_server(const std::string& id) {
        std::smatch m;
        const std::string body = resource_of(id).second.body;
        // The first SUMMARY value of the resource, or "" when the resource or the line is missing.
        return std::regex_search(body, m, std::regex("SUMMARY:([^\r\n]*)")) ? m[1].str() : "";
    }
};

// Starts from the server root, the user's home and the collection itself. All three must find the
// same calendar. From the collection URL only that one calendar is listed and creating a
// sub-calendar throws. At the end exactly one default calendar exists.
TEST_F(CalDav, DiscoveryFromTheServerTheHomeOrOneCalendarFindsTheSameCalendar) {
    OutlookService by_server(factory());
    auto folder = by_server.get_calendars().at(0).folder;
    by_server.create_event(folder, record("disc-1", "発見", at(2025, 8, 1, 9), at(2025, 8, 1, 10)));

    OutlookService by_home(factory(base + user + "/"));
    auto home_list = by_home.get_calendars();
    EXPECT_TRUE(by_home.get_events(home_list.at(0).folder).managed.contains("disc-1"));

    const std::string coll = collection_url(base, user);
    ASSERT_FALSE(coll.empty());
    OutlookService by_collection(factory(coll));
    auto one = by_collection.get_calendars();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "予定表");
    EXPECT_TRUE(by_collection.get_events(one[0].folder).managed.contains("disc-1"));
    EXPECT_THROW(by_collection.create_calendar("会議"), OutlookError);

    int defaults = 0;
    for (const auto& [n, h] : collections(base, user)) defaults += n == "予定表";
    EXPECT_EQ(defaults, 1);  // found again, not made twice
}

// The handle is fetched before the other change, so it carries the old version. The update must
// throw with a message, leave the other person's subject on the server and refresh the handle. A
// second update with the refreshed handle then succeeds.
TEST_F(CalDav, AConflictingUpdateLeavesTheOtherPersonsChangeAndIsReported) {
    OutlookService s(factory());
    auto folder = s.get_calendars().at(0).folder;
    s.create_event(folder, record("c-1", "元の件名", at(2025, 9, 1, 9), at(2025, 9, 1, 10)));
    auto handle = s.get_events(folder).managed.find("c-1");

    change_elsewhere("c-1", "他の人の件名");
    try {
        s.update_event(handle, record("c-1", "私の件名", at(2025, 9, 1, 9), at(2025, 9, 1, 11)));
        ADD_FAILURE() << "the update went through";
    } catch (const OutlookError& e) {
        EXPECT_NE(std::string(e.what()).find("上書きしませんでした"), std::string::npos) << e.what();
    }
    EXPECT_EQ(subject_on_server("c-1"), "他の人の件名");
    EXPECT_EQ(handle->Subject(), "他の人の件名");  // fetched again

    // The handle now carries the server's version: a later update goes through.
    s.update_event(handle, record("c-1", "私の件名", at(2025, 9, 1, 9), at(2025, 9, 1, 11)));
    EXPECT_EQ(subject_on_server("c-1"), "私の件名");
}

// A delete with a stale handle reports false instead of throwing, and the other person's version
// stays on the server.
TEST_F(CalDav, AConflictingDeleteDeletesNothing) {
    OutlookService s(factory());
    auto folder = s.get_calendars().at(0).folder;
    s.create_event(folder, record("c-2", "消される予定", at(2025, 9, 2, 9), at(2025, 9, 2, 10)));
    auto handle = s.get_events(folder).managed.find("c-2");
    change_elsewhere("c-2", "まだ必要");
    EXPECT_FALSE(s.delete_event(handle));
    EXPECT_EQ(subject_on_server("c-2"), "まだ必要");
}

// The error must say that login failed without quoting the password. At most the one collection
// that may already exist is found afterwards.
TEST_F(CalDav, AWrongPasswordEndsWithAClearMessageThatHoldsNoPassword) {
    OutlookService s(factory({}, "wrong-password-42"));
    try {
        s.get_calendars();
        ADD_FAILURE() << "no error";
    } catch (const OutlookError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("ログインできません"), std::string::npos) << what;
        EXPECT_EQ(what.find("wrong-password-42"), std::string::npos);
    }
    EXPECT_TRUE(collections(base, user).size() <= 1);  // nothing made
}

TEST_F(CalDav, AStoppedServerGivesAClearMessage) {
    OutlookService s(factory());
    auto folder = s.get_calendars().at(0).folder;
    // Stopped after listing, so the failure happens on the write, when the client first finds the
    // server gone.
    g_server->stop();
    std::string what;
    try {
        s.create_event(folder, record("down-1", "停止中", at(2025, 9, 3, 9), at(2025, 9, 3, 10)));
    } catch (const OutlookError& e) {
        what = e.what();
    }
    // Started again before the expectations, so the shared server runs for later tests whatever
    // the message says.
    g_server->start();
    EXPECT_NE(what.find("カレンダーサーバーに接続できません"), std::string::npos) << what;
    EXPECT_NE(what.find("127.0.0.1"), std::string::npos) << what;
}

TEST(CalDavUrls, RedactedUrlsKeepNoUserInformation) {
    // User information, query and fragment are dropped and the host is lowercased. An empty path
    // becomes "/", as the next case shows.
    EXPECT_EQ(redact_url("https://anna:pw@Cal.Example.com/dav/x/?token=1#f"), "https://cal.example.com/dav/x/");
    EXPECT_EQ(redact_url("http://127.0.0.1:5232"), "http://127.0.0.1:5232/");
    EXPECT_TRUE(is_caldav_url("HTTPS://x"));
    EXPECT_FALSE(is_caldav_url("/home/anna/calendars"));
    EXPECT_FALSE(is_caldav_url("ftp://x"));
}

// Plain http is accepted only for loopback addresses written as numbers and for localhost. Names
// that merely begin like such an address are refused, and https is accepted for any host.
TEST(CalDavUrls, PlainHttpIsOnlyForThisMachineByItsAddress) {
    struct Case {
        const char* url;
        bool accepted;  // opening connects only when first used
    } cases[] = {
        {"http://127.0.0.1:5232/", true},
        {"http://127.1.2.3/dav/", true},
        {"http://[::1]:5232/", true},
        {"http://localhost/dav/", true},
        {"https://cal.example.com/", true},
        {"http://cal.example.com/dav/", false},
        {"http://127.evil.example/", false},  // a name that only begins like an address
        {"http://127.0.0.1.nip.io/", false},
        {"http://localhost.evil.example/", false},
        {"http://0x7f.0.0.1/", false},
        {"http://[::ffff:10.0.0.1]/", false},
    };
    // open_caldav is called without credentials, so an accepted URL is checked without any
    // connection being made.
    for (const auto& c : cases) {
        CaldavOptions o;
        o.url = c.url;
        if (c.accepted) {
            EXPECT_NO_THROW(open_caldav(o)) << c.url;
        }
        else EXPECT_THROW(open_caldav(o), OutlookError) << c.url;
    }
}

// HOME points at a temporary directory, so the .netrc written here is the only one read. The
// credential variables are cleared first. With both variables set they take precedence over the
// netrc entry. An unknown host with no variables gives none.
TEST(CalDavCredentialsLookup, EnvironmentThenNetrcByHost) {
    testing::TempDir home;
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);
    unsetenv(std::string(CALDAV_USER_ENV).c_str());
    unsetenv(std::string(CALDAV_PASSWORD_ENV).c_str());
    testing::write_text(home / ".netrc",
                        "# comment\nmachine other.example login x password y\n"
                        "machine cal.example.com\n  login anna\n  password p-netrc\n");
    auto from_netrc = find_caldav_credentials("https://cal.example.com/dav/");
    ASSERT_TRUE(from_netrc);
    EXPECT_EQ(from_netrc->user, "anna");
    EXPECT_EQ(from_netrc->password, "p-netrc");

    setenv(std::string(CALDAV_USER_ENV).c_str(), "env-user", 1);
    setenv(std::string(CALDAV_PASSWORD_ENV).c_str(), "p-env", 1);
    auto from_env = find_caldav_credentials("https://cal.example.com/dav/");
    ASSERT_TRUE(from_env);
    EXPECT_EQ(from_env->user, "env-user");
    unsetenv(std::string(CALDAV_USER_ENV).c_str());
    unsetenv(std::string(CALDAV_PASSWORD_ENV).c_str());
    EXPECT_FALSE(find_caldav_credentials("https://unknown.example.org/"));
    // Restores the HOME saved above. The credential variables were already cleared.
    setenv("HOME", saved_home.c_str(), 1);
}

// A server that answers the requests with the given replies in turn (the last one again
// when they run out) and keeps what it was sent.
class FixedReplyServer {
public:
    explicit FixedReplyServer(std::string reply) : FixedReplyServer(std::vector<std::string>{std::move(reply)}) {}
    // Listens on a loopback port chosen by the system. A single thread answers the connections one
    // at a time: it reads one request, records it, sends one reply and closes.
    explicit FixedReplyServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so the port is 0 and bind lets the kernel pick one. getsockname then
        // reads the chosen port back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 8);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept(fd_, nullptr, nullptr);
                // A failed accept or a set stop flag ends the thread. A connection accepted during
                // shutdown is closed unanswered.
                if (c < 0 || stop_) {
                    if (c >= 0) close(c);
                    return;
                }
                std::string in;
                char buf[4096];
                // A request is complete once the blank line after the headers has arrived and the
                // body given by Content-Length follows. For example, with the header end at offset
                // 100 and Content-Length 20, 124 bytes are needed.
                auto complete = [&in] {
                    const auto end = in.find("\r\n\r\n");
                    if (end == std::string::npos) return false;
                    std::smatch m;
                    const std::string head = in.substr(0, end);
                    static const std::regex length("[Cc]ontent-[Ll]ength: *([0-9]+)");
                    const size_t body = std::regex_search(head, m, length) ? std::stoul(m[1]) : 0;
                    return in.size() >= end + 4 + body;
                };
                while (!complete()) {
                    const ssize_t n = recv(c, buf, sizeof buf, 0);
                    // On close or error the partial request is still recorded and answered.
                    if (n <= 0) break;
                    in.append(buf, static_cast<size_t>(n));
                }
                // Recorded before the reply is sent. A client that has received its reply
                // therefore finds its request already in the list.
                requests.push_back(in);
                // Reply k-1 answers request k, and the last reply repeats. With three replies, the
                // fourth request gets the third reply.
                const std::string& reply = replies_[std::min(requests.size(), replies_.size()) - 1];
                // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE in the
                // test process.
                send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~FixedReplyServer() {
        // Setting the flag and shutting down the listening socket wakes a blocked accept, so the
        // thread returns and can be joined.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    // The path "/dav/" matches the hrefs in the fixed replies below.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav/"; }

    std::vector<std::string> requests;  // read after the server is done with them

private:
    std::vector<std::string> replies_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A complete response whose Content-Length is the body's byte count, which covers multi-byte text.
// Connection: close matches the server closing after each reply.
std::string reply(const std::string& body, const std::string& status = "207 Multi-Status") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Three replies in order: the calendar listing, 403 for the time-range query, then the events. The
// client must retry without the range, so the second request has "time-range" and the third does
// not.
TEST(CalDavBadServers, AServerThatRefusesTheTimeRangeIsAskedForEverything) {
    const std::string calendar =
        "<multistatus xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><response><href>/dav/</href>"
        "<propstat><prop><resourcetype><collection/><C:calendar/></resourcetype><displayname>予定表</displayname>"
        "</prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>";
    const std::string events =
        "<multistatus xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><response><href>/dav/a.ics</href>"
        "<propstat><prop><getetag>\"1\"</getetag><C:calendar-data>BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
        "PRODID:x\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250509T100000\r\n"
        "DTEND:20250509T110000\r\nSUMMARY:範囲外の問い合わせ\r\nDESCRIPTION:[ManagedByApp]\\nID:r-1\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n</C:calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat>"
        "</response></multistatus>";
    FixedReplyServer server({reply(calendar), reply("", "403 Forbidden"), reply(events)});
    CaldavOptions o;
    o.url = server.url();
    o.retries = 0;
    OutlookService s([o] { return open_caldav(o); });
    auto calendars = s.get_calendars();
    ASSERT_EQ(calendars.size(), 1u);
    auto managed = s.get_events(calendars[0].folder).managed;
    ASSERT_TRUE(managed.contains("r-1"));
    EXPECT_EQ(managed.find("r-1")->Subject(), "範囲外の問い合わせ");
    ASSERT_EQ(server.requests.size(), 3u);
    EXPECT_NE(server.requests[1].find("time-range"), std::string::npos);
    EXPECT_EQ(server.requests[2].find("time-range"), std::string::npos);
}

// Appointments that do not fit into one listing (attachments) are fetched one by one; one
// past the bound, or one of ours that does not parse, is counted as unreadable, never
// taken for absent; one that does not parse and cannot be ours is passed over.
TEST(CalDavBadServers, LargeListingsAreFetchedOneByOneAndUnreadableObjectsCounted) {
    const std::string calendar =
        "<multistatus xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><response><href>/dav/</href>"
        "<propstat><prop><resourcetype><collection/><C:calendar/></resourcetype><displayname>予定表</displayname>"
        "</prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>";
    std::string names = "<multistatus xmlns=\"DAV:\">";
    for (const char* href : {"/dav/a.ics", "/dav/big.ics", "/dav/broken.ics", "/dav/junk.ics"})
        names += std::string("<response><href>") + href +
                 "</href><propstat><prop><getetag>\"1\"</getetag></prop><status>HTTP/1.1 200 OK</status></propstat>"
                 "</response>";
    names += "</multistatus>";
    const auto object = [](const std::string& text) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nETag: \"2\"\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    };
    const std::string event = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:a\r\n"
                              "DTSTAMP:20250101T000000Z\r\nDTSTART:20250509T100000\r\nDTEND:20250509T110000\r\n"
                              "SUMMARY:添付つき\r\nDESCRIPTION:[ManagedByApp]\\nID:a-1\r\n";
    FixedReplyServer server({reply(calendar), reply("<multistatus xmlns=\"DAV:\">" + std::string(5000, ' ') + "</multistatus>"),
                             reply(names), object(event + "ATTACH;VALUE=BINARY;ENCODING=BASE64:" + std::string(3000, 'Q') +
                                                  "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"),
                             object(event + "X-BIG:" + std::string(9000, 'x') + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"),
                             object("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDESCRIPTION:[ManagedByApp]\\nID:b-1\r\nDTSTA"),
                             object("not a calendar at all")});
    CaldavOptions o;
    o.url = server.url();
    o.retries = 0;
    o.max_multistatus_bytes = 4096;
    o.max_event_bytes = 8192;
    OutlookService s([o] { return open_caldav(o); });
    auto calendars = s.get_calendars();
    ASSERT_EQ(calendars.size(), 1u);
    const auto fetched = s.get_events(calendars[0].folder);
    ASSERT_TRUE(fetched.managed.contains("a-1"));
    EXPECT_EQ(fetched.managed.find("a-1")->Subject(), "添付つき");
    EXPECT_EQ(fetched.unreadable, 2u);
    EXPECT_NE(fetched.first_unreadable.find("big.ics"), std::string::npos) << fetched.first_unreadable;
    ASSERT_EQ(server.requests.size(), 7u);
    EXPECT_NE(server.requests[1].find("calendar-data"), std::string::npos);
    EXPECT_EQ(server.requests[2].find("calendar-data"), std::string::npos);
    EXPECT_TRUE(server.requests[3].starts_with("GET /dav/a.ics")) << server.requests[3];
}

TEST(CalDavBadServers, MalformedOrHostileRepliesEndWithAMessage) {
    const std::vector<std::string> bodies = {
        "<multistatus xmlns=\"DAV:\"><response><href>/dav/</href>",  // cut off
        "not xml at all",
        // Entity expansion: the entities are never expanded, so nothing grows.
        "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
        "<multistatus xmlns=\"DAV:\"><response><href>&b;&b;&b;</href></response></multistatus>",
        // A collection on another host: credentials must not follow it.
        "<multistatus xmlns=\"DAV:\"><response><href>/dav/</href><propstat><prop><calendar-home-set>"
        "<href>https://elsewhere.example/steal/</href></calendar-home-set></prop>"
        "<status>HTTP/1.1 200 OK</status></propstat></response></multistatus>",
    };
    for (const auto& body : bodies) {
        // One reply serves every request, so the bad body answers listing and writing alike.
        FixedReplyServer server(reply(body));
        CaldavOptions o;
        o.url = server.url();
        o.credentials = CaldavCredentials{"anna", "pw"};
        o.retries = 0;
        OutlookService s([o] { return open_caldav(o); });
        // Listing alone asks for nothing more; the first write ends it, if the listing has not.
        EXPECT_THROW(s.create_event(s.get_calendars().at(0).folder, record("x-1", "x", at(2025, 1, 1), at(2025, 1, 1))),
                     OutlookError)
            << body;
    }
    // A reply over the bound is not read to its end.
    FixedReplyServer huge(reply("<multistatus xmlns=\"DAV:\">" + std::string(5000, ' ') + "</multistatus>"));
    CaldavOptions o;
    o.url = huge.url();
    o.retries = 0;
    o.max_multistatus_bytes = 4096;
    try {
        OutlookService([o] { return open_caldav(o); }).get_calendars();
        ADD_FAILURE() << "no error";
    } catch (const OutlookError& e) {
        EXPECT_NE(std::string(e.what()).find("大きすぎます"), std::string::npos) << e.what();
    }
}

// --- how the client meets servers as they are configured -----------------------------------

std::string base64(const std::string& in) {
    // Standard base64 with '=' padding. Each group of up to three bytes is packed into 24 bits and
    // emits n + 1 characters, padded to four. For example, "ab" (n = 2) gives three characters and
    // one '='.
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, in.size() - i);
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? A[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// The Authorization header libcurl itself sends for a netrc file, or none.
std::string curl_netrc_header(const fs::path& netrc) {
    // One request to a one-reply server, with libcurl's netrc handling set to optional and pointed
    // at the given file. It returns the base64 part of a Basic Authorization header, or "" when
    // libcurl sent none.
    FixedReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, server.url().c_str());
    curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
    curl_easy_setopt(h, CURLOPT_NETRC_FILE, netrc.c_str());
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    std::smatch m;
    static const std::regex auth("\r\nAuthorization: Basic ([^\r]*)\r\n");
    // perform returns only after the reply arrives, and the server records a request before
    // replying, so requests[0] is present here. The result of perform is not checked.
    return !server.requests.empty() && std::regex_search(server.requests[0], m, auth) ? m[1].str() : "";
}

// Each case writes the file, checks our lookup against the expected "user:password", and then
// requires libcurl to send the same credentials for the same file: base64 of that string when ours
// finds an entry, no header when it finds none.
TEST(CalDavCredentialsLookup, NetrcReadsAsLibcurlReadsIt) {
    testing::TempDir home;
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    unsetenv(std::string(CALDAV_USER_ENV).c_str());
    unsetenv(std::string(CALDAV_PASSWORD_ENV).c_str());
    struct Case {
        const char* what;
        const char* netrc;
        const char* expected;  // user:password, or "" for none
    };
    const Case cases[] = {
        {"comment line", "# machine 127.0.0.1 login evil password bad\nmachine 127.0.0.1 login anna password good\n",
         "anna:good"},
        {"indented comment", "   # password bad\nmachine 127.0.0.1 login anna password good\n", "anna:good"},
        {"comment after the entry", "machine 127.0.0.1 login anna password good # old: bad\n", "anna:good"},
        {"comment ends the line", "machine 127.0.0.1 login anna # note password bad\n", "anna:"},
        {"hash inside a word", "machine 127.0.0.1 login anna password go#od\n", "anna:go#od"},
        {"quoted password with blanks", "machine 127.0.0.1 login anna password \"two words here\"\n",
         "anna:two words here"},
        {"quoted escapes", "machine 127.0.0.1 login \"an na\" password \"q\\\"u\\\\o\\tte\"\n", "an na:q\"u\\o\tte"},
        {"unterminated quote", "machine 127.0.0.1 login anna password \"open\n", ""},
        {"default after other machines", "machine other.example login x password y\ndefault login d password dp\n",
         "d:dp"},
        {"default before the machine", "default login d password dp\nmachine 127.0.0.1 login anna password good\n",
         "d:dp"},
        {"several machines on one line",
         "machine other.example login x password y machine 127.0.0.1 login anna password good\n", "anna:good"},
        {"first of two entries", "machine 127.0.0.1 login anna password good\nmachine 127.0.0.1 login bob password b\n",
         "anna:good"},
        {"macdef block", "macdef init\nmachine 127.0.0.1 login evil password e\n\nmachine 127.0.0.1 login anna password good\n",
         "anna:good"},
        {"keywords in capitals", "MACHINE 127.0.0.1 LOGIN anna PASSWORD good\n", "anna:good"},
        {"crlf lines", "machine 127.0.0.1\r\nlogin anna\r\npassword good\r\n", "anna:good"},
        {"no line end", "machine 127.0.0.1 login anna password last", "anna:last"},
        {"login only, then another machine", "machine 127.0.0.1 login anna\nmachine other.example\n", ":"},
        {"no entry for the host", "machine other.example login x password y\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_text(home / ".netrc", c.netrc);
        const auto ours = find_caldav_credentials("http://127.0.0.1:5232/");
        const std::string got = ours ? ours->user + ":" + ours->password : "";
        EXPECT_EQ(got, c.expected);
        // Agreement with libcurl is checked for every case, including those where no entry is
        // expected.
        EXPECT_EQ(ours ? base64(got) : "", curl_netrc_header(home / ".netrc"));
    }
    setenv("HOME", saved_home.c_str(), 1);
}

// A server that takes only Digest, in front of Xandikos; it logs each request.
class DigestProxy : public testing::LocalServer {
public:
    // Starts the proxy script on its own port, forwarding to the backend port and taking the given
    // user and password by Digest only. It writes one line per request to the log.
    DigestProxy(int backend, const std::string& password, fs::path log) : log_(std::move(log)) {
        spawn({"/usr/bin/python3", std::string(MIRUKARE_FIXTURES) + "/../support/digest_proxy.py", std::to_string(port_),
               std::to_string(backend), "dana", password, log_.string()},
              log_.string() + ".err", "digest proxy");
    }
    // One entry per logged line, in request order.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::istringstream in(testing::read_text(log_));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    fs::path log_;
};

// All five kinds of operation go through the proxy. The first request is refused with the
// challenge and every later one carries a Digest answer. The calendar home is listed once, and a
// wrong password ends in the login message.
TEST(CalDavAuthentication, AServerOfferingOnlyDigestIsAnsweredAndAskedOnlyOnce) {
    ASSERT_NE(g_xandikos, nullptr);
    testing::wipe_xandikos(*g_xandikos);
    testing::TempDir tmp;
    DigestProxy proxy(g_xandikos->port(), "digest-pass", tmp / "requests.log");
    const auto factory = [&](const std::string& password) {
        return [url = proxy.base(), password] {
            CaldavOptions o;
            o.url = url;
            o.credentials = CaldavCredentials{"dana", password};
            o.retries = 0;
            return open_caldav(o);
        };
    };
    OutlookService s(factory("digest-pass"));
    auto folder = s.get_calendars().at(0).folder;
    s.create_event(folder, record("digest-1", "ダイジェスト", at(2027, 2, 1, 9), at(2027, 2, 1, 10)));
    auto managed = s.get_events(folder).managed;
    ASSERT_TRUE(managed.contains("digest-1"));
    s.update_event(managed.find("digest-1"), record("digest-1", "変更", at(2027, 2, 1, 9), at(2027, 2, 1, 10)));
    EXPECT_TRUE(s.delete_event(s.get_events(folder).managed.find("digest-1")));

    const auto log = proxy.requests();
    ASSERT_GT(log.size(), 4u);
    // One challenge for the whole connection; every later request answers it at once.
    EXPECT_EQ(log.front().substr(log.front().rfind(' ') + 1), "refused");
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].substr(log[i].rfind(' ') + 1), "digest") << log[i];
    // The calendar home is listed once, though both the default calendar and its
    // sub-calendars are looked up in it.
    EXPECT_EQ(std::count(log.begin(), log.end(), "PROPFIND 1 digest"), 1) << testing::read_text(tmp / "requests.log");

    try {
        OutlookService(factory("wrong")).get_calendars();
        ADD_FAILURE() << "no error";
    } catch (const OutlookError& e) {
        EXPECT_NE(std::string(e.what()).find("ログインできません"), std::string::npos) << e.what();
    }
}

// An https server whose every answer sends the client to plain http.
class TlsRedirect : public testing::LocalServer {
public:
    explicit TlsRedirect(const fs::path& dir) : cert_(dir / "cert.pem") {
        const std::string key = (dir / "key.pem").string();
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                                testing::shell_quote(key) + " -out " + testing::shell_quote(cert_.string()) +
                                " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
        spawn({"/usr/bin/python3", std::string(MIRUKARE_FIXTURES) + "/../support/tls_redirect.py", std::to_string(port_),
               cert_.string(), key, "http://127.0.0.1:" + std::to_string(port_) + "/plain/"},
              (dir / "tls.log").string(), "tls redirect server");
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    const fs::path& cert() const { return cert_; }

private:
    fs::path cert_;
};

// First a CA file that does not exist must be named in the error. Then, with the server's own
// certificate trusted, the redirect to plain http must be refused both from the root and from a
// calendar path.
TEST(CalDavTls, AMissingCaFileAndARedirectToPlainHttpSayWhatHappened) {
    testing::TempDir tmp;
    TlsRedirect server(tmp.path());
    // Returns the error text, or "(no error)" so that a failed expectation prints what happened.
    const auto message = [](const CaldavOptions& o) {
        try {
            OutlookService([o] { return open_caldav(o); }).get_calendars();
        } catch (const OutlookError& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    CaldavOptions o;
    o.retries = 0;
    o.url = server.url("/");
    o.ca_file = (tmp / "missing-ca.pem").string();
    const std::string missing = message(o);
    EXPECT_NE(missing.find("証明書ファイルがありません"), std::string::npos) << missing;
    EXPECT_NE(missing.find("missing-ca.pem"), std::string::npos) << missing;

    o.ca_file = server.cert().string();  // trusted now: the redirect is what stops the client
    for (const char* path : {"/", "/dav/"}) {  // followed (discovery) and answered as such
        SCOPED_TRACE(path);
        o.url = server.url(path);
        const std::string refused = message(o);
        EXPECT_NE(refused.find("https から暗号化されない http への転送"), std::string::npos) << refused;
    }
}

}  // namespace
}  // namespace mirukare::calendar

// One table of behaviours that every calendar backend keeps, run against the iCalendar
// folder store and against a CalDAV server (a real Radicale on 127.0.0.1); then what
// only a server can do wrong: conflicts, passwords, a server that goes away, bad replies.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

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
#include "tests/support/run_files.hpp"

namespace mirukare::calendar {
namespace {

namespace fs = std::filesystem;
using testing::Radicale;
using testing::raw_http;

Radicale* g_server = nullptr;

// Started once for the whole program, stopped by its process id at the end (also after failures).
class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { server_ = std::make_unique<Radicale>(); g_server = server_.get(); }
    void TearDown() override {
        g_server = nullptr;
        server_.reset();
    }

private:
    std::unique_ptr<Radicale> server_;
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

int next_user() {
    static std::atomic<int> n{0};
    return ++n;
}

core::DateTime at(int y, int mo, int d, int h = 0, int mi = 0) { return *core::make_datetime(y, mo, d, h, mi); }

// A record as the sync core hands it over: zone-less values carry the fixed +9 h.
core::EventRecord record(const std::string& id, const std::string& title, core::DateTime start,
                         core::DateTime end, const std::string& details = "") {
    core::EventRecord r;
    r.id = id;
    r.title = title;
    r.start_date = core::add_seconds(start, 9 * 3600);
    r.end_date = core::add_seconds(end, 9 * 3600);
    r.body = "[ManagedByApp]\nID:" + id + (details.empty() ? "" : "\n" + details);
    return r;
}

std::string vevent(const std::string& uid, const std::string& start, const std::string& end,
                   const std::string& summary, const std::string& description, const std::string& extra = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART" + start + "\r\nDTEND" + end + "\r\nSUMMARY:" + summary +
           "\r\nDESCRIPTION:" + description + "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// --- the two backends --------------------------------------------------------------------

// Collections of a home with their display names.
std::vector<std::pair<std::string, std::string>> collections(const std::string& base, const std::string& user) {
    const auto r = raw_http("PROPFIND", base + user + "/", user,
                            "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><displayname/></prop></propfind>",
                            {"Depth: 1", "Content-Type: application/xml"});
    std::vector<std::pair<std::string, std::string>> out;
    static const std::regex resp(R"(<(?:\w+:)?response>[\s\S]*?</(?:\w+:)?response>)");
    static const std::regex href(R"(<(?:\w+:)?href>([^<]*)<)");
    static const std::regex name(R"(<(?:\w+:)?displayname>([^<]*)<)");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), resp), end; it != end; ++it) {
        const std::string block = it->str();
        std::smatch h, n;
        if (std::regex_search(block, h, href) && std::regex_search(block, n, name)) out.emplace_back(n[1], h[1]);
    }
    return out;
}

std::string collection_url(const std::string& base, const std::string& user, const std::string& display = "予定表") {
    for (const auto& [n, h] : collections(base, user))
        if (n == display) return base + h.substr(1);
    return {};
}

struct Backend {
    std::string name;
    std::function<std::shared_ptr<Application>()> open;
    std::function<void(const std::string& uid, const std::string& ics)> put_raw;  // into 予定表
    std::function<std::string()> stored;  // the stored form of 予定表, as bytes or ETags
};

enum class Kind { Store, Caldav };

class Contract : public ::testing::TestWithParam<Kind> {
protected:
    testing::TempDir tmp;
    Backend b;

    void SetUp() override {
        if (GetParam() == Kind::Store) {
            const fs::path root = tmp / "store";
            b.name = "store";
            b.open = [root] { return open_store(root); };
            b.put_raw = [root](const std::string& uid, const std::string& ics) {
                fs::create_directories(root / "予定表");
                testing::write_text(root / "予定表" / (uid + ".ics"), ics);
            };
            b.stored = [root] {
                std::string all;
                for (const auto& e : fs::directory_iterator(root / "予定表"))
                    if (e.is_regular_file()) all += e.path().filename().string() + testing::read_text(e.path());
                return all;
            };
        } else {
            ASSERT_NE(g_server, nullptr);
            const std::string user = Radicale::user(next_user());
            const std::string base = g_server->base();
            b.name = "caldav";
            b.open = [base, user] {
                CaldavOptions o;
                o.url = base;
                o.credentials = CaldavCredentials{user, testing::RADICALE_PASSWORD};
                return open_caldav(o);
            };
            b.put_raw = [this, base, user](const std::string& uid, const std::string& ics) {
                OutlookService(b.open).get_calendars();  // makes the default calendar
                const auto r = raw_http("PUT", collection_url(base, user) + uid + ".ics", user, ics,
                                        {"Content-Type: text/calendar"});
                ASSERT_TRUE(r.status == 201 || r.status == 204) << r.status << r.body;  // made or replaced
            };
            b.stored = [base, user] {
                const auto r = raw_http("PROPFIND", collection_url(base, user), user,
                                        "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                                        {"Depth: 1", "Content-Type: application/xml"});
                return r.body;
            };
        }
    }

    OutlookService service() { return OutlookService(b.open); }
    std::shared_ptr<Folder> main_folder() { return service().get_calendars().at(0).folder; }
};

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
    EXPECT_TRUE(s.get_events(listed[1].folder).first.contains("sub-1"));
    EXPECT_FALSE(s.get_events(listed[0].folder).first.contains("sub-1"));
}

TEST_P(Contract, CreatedAppointmentsReadBackWithJapaneseTextsAndTimes) {
    auto s = service();
    auto folder = main_folder();
    const std::string title = "打合せ（東京）🍣 \"引用\" & <記号>; カンマ,";
    s.create_event(folder, record("ja-1", title, at(2025, 5, 9, 13, 30), at(2025, 5, 9, 15), "一行目\n二行目\\終わり"));
    auto [managed, unmanaged] = s.get_events(folder);
    ASSERT_TRUE(managed.contains("ja-1"));
    EXPECT_TRUE(unmanaged.empty());
    auto a = managed.find("ja-1");
    EXPECT_EQ(a->Subject(), title);
    EXPECT_EQ(a->Body(), "[ManagedByApp]\nID:ja-1\n一行目\n二行目\\終わり");
    EXPECT_EQ(a->Start(), at(2025, 5, 9, 13, 30));
    EXPECT_EQ(a->End(), at(2025, 5, 9, 15));
}

TEST_P(Contract, OtherClientsEventsAreReadInLocalTimeAndKeepTheirOwnProperties) {
    // 04:00 UTC is 13:00 in Tokyo (the tests run with TZ=Asia/Tokyo).
    b.put_raw("other-1", vevent("other-1", ":20250509T040000Z", ":20250509T050000Z", "他の人の予定",
                                "[ManagedByApp]\\nID:zoned-1", "LOCATION:会議室A\r\n"));
    b.put_raw("other-2", vevent("other-2", ":20250510T090000", ":20250510T100000", "管理外", "メモ"));
    auto s = service();
    auto folder = main_folder();
    auto [managed, unmanaged] = s.get_events(folder);
    ASSERT_TRUE(managed.contains("zoned-1"));
    ASSERT_EQ(unmanaged.size(), 1u);
    EXPECT_EQ(unmanaged[0]->Subject(), "管理外");
    auto a = managed.find("zoned-1");
    EXPECT_EQ(a->Start(), at(2025, 5, 9, 13));
    EXPECT_EQ(a->End(), at(2025, 5, 9, 14));

    s.update_event(a, record("zoned-1", "変更後", at(2025, 5, 9, 14), at(2025, 5, 9, 15)));
    auto again = s.get_events(folder).first.find("zoned-1");
    EXPECT_EQ(again->Subject(), "変更後");
    EXPECT_EQ(again->Start(), at(2025, 5, 9, 14));
    if (b.name == "store") {
        EXPECT_NE(b.stored().find("LOCATION:会議室A"), std::string::npos);
    }
}

TEST_P(Contract, AnUnchangedRecordIsNotWrittenAgain) {
    auto s = service();
    auto folder = main_folder();
    const auto r = record("same-1", "同じ予定", at(2025, 6, 1, 9), at(2025, 6, 1, 10), "メモ\r\n二行目");
    s.create_event(folder, r);
    const std::string before = b.stored();

    s.update_event(s.get_events(folder).first.find("same-1"), r);
    EXPECT_EQ(b.stored(), before);

    auto changed = r;
    changed.end_date = core::add_seconds(r.end_date, 1800);
    s.update_event(s.get_events(folder).first.find("same-1"), changed);
    EXPECT_NE(b.stored(), before);
    EXPECT_EQ(s.get_events(folder).first.find("same-1")->End(), at(2025, 6, 1, 10, 30));
}

TEST_P(Contract, DeletedAppointmentsAreGone) {
    auto s = service();
    auto folder = main_folder();
    s.create_event(folder, record("del-1", "消す", at(2025, 7, 1, 9), at(2025, 7, 1, 10)));
    s.create_event(folder, record("del-2", "残す", at(2025, 7, 2, 9), at(2025, 7, 2, 10)));
    auto handle = s.get_events(folder).first.find("del-1");
    EXPECT_TRUE(s.delete_event(handle));
    EXPECT_FALSE(s.delete_event(handle));
    auto left = s.get_events(folder).first;
    EXPECT_FALSE(left.contains("del-1"));
    EXPECT_TRUE(left.contains("del-2"));
}

TEST_P(Contract, TheFetchWindowLeavesOutAppointmentsLongPast) {
    b.put_raw("old-1", vevent("old-1", ":19990101T090000", ":19990101T100000", "昔", "[ManagedByApp]\\nID:old-1"));
    auto s = service();
    auto folder = main_folder();
    s.create_event(folder, record("now-1", "今", core::wall_clock_only(core::now_local()),
                                  core::add_seconds(core::wall_clock_only(core::now_local()), 3600)));
    auto managed = s.get_events(folder).first;
    EXPECT_FALSE(managed.contains("old-1"));
    EXPECT_TRUE(managed.contains("now-1"));
}

// The sync information: invisible (not in any field a user sees), kept through our own
// updates, read from other programs' events, and none where a program dropped it.
TEST_P(Contract, SyncInformationIsKeptThroughOurUpdatesAndNoneWhereAnotherProgramDroppedIt) {
    auto s = service();
    auto folder = main_folder();
    const core::DateTime before = core::add_seconds(core::wall_clock_only(core::now_local()), -1);
    s.create_event(folder, record("sync-1", "定例", at(2025, 8, 1, 10), at(2025, 8, 1, 11), "メモ"));
    auto a = s.get_events(folder).first.find("sync-1");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->SyncInfoText());
    const std::string identity = a->Identity();
    EXPECT_FALSE(identity.empty());
    ASSERT_TRUE(a->CreationTime());
    EXPECT_FALSE(core::wall_less(*a->CreationTime(), before));

    const auto fields = core::canonical_fields("定例", "メモ", at(2025, 8, 1, 10), at(2025, 8, 1, 11), false);
    const std::string text = core::encode_sync_info(
        {core::fingerprint_of(fields), core::identity_hash(identity), {"予定 表;2025,版.xlsx", "シート1"}});
    a->SetSyncInfoText(text);
    a->Save();
    auto stamped = s.get_events(folder).first.find("sync-1");
    EXPECT_EQ(stamped->SyncInfoText(), text);
    EXPECT_EQ(stamped->Identity(), identity);
    EXPECT_EQ(stamped->CreationTime(), a->CreationTime());
    EXPECT_EQ(stamped->Subject(), "定例");
    EXPECT_EQ(stamped->Body(), "[ManagedByApp]\nID:sync-1\nメモ");
    if (b.name == "store") {
        std::string raw = b.stored();
        for (std::size_t p; (p = raw.find("\r\n ")) != std::string::npos;) raw.erase(p, 3);
        EXPECT_NE(raw.find(std::string(SYNC_ICAL_PROPERTY) + ":" + text + "\r\n"), std::string::npos) << raw;
    }

    s.update_event(stamped, record("sync-1", "定例（変更）", at(2025, 8, 1, 13), at(2025, 8, 1, 14), "メモ"));
    auto updated = s.get_events(folder).first.find("sync-1");
    EXPECT_EQ(updated->Subject(), "定例（変更）");
    EXPECT_EQ(updated->SyncInfoText(), text);

    updated->SetSyncInfoText("");
    updated->Save();
    EXPECT_FALSE(s.get_events(folder).first.find("sync-1")->SyncInfoText());
}

TEST_P(Contract, SyncInformationOfEventsWrittenByAnotherProgram) {
    const std::string text = core::encode_sync_info(
        {core::fingerprint_of(core::canonical_fields("外部", "", at(2025, 9, 1, 9), at(2025, 9, 1, 10), false)),
         core::identity_hash("ext-1"), {"a.xlsx", "Sheet1"}});
    // Folded as the format allows, in the middle of the value.
    const std::string folded = text.substr(0, 30) + "\r\n " + text.substr(30);
    b.put_raw("ext-1", vevent("ext-1", ":20250901T090000", ":20250901T100000", "外部", "[ManagedByApp]\\nID:ext-1",
                              "CREATED:20250101T000000Z\r\nX-MIRUKARE-SYNCED:" + folded + "\r\n"));
    auto s = service();
    auto folder = main_folder();
    auto a = s.get_events(folder).first.find("ext-1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->SyncInfoText(), text);
    EXPECT_EQ(a->Identity(), "ext-1");
    EXPECT_EQ(a->CreationTime(), at(2025, 1, 1, 9));  // 00:00 UTC in Tokyo

    // The same event saved again by a program that does not keep unknown properties.
    b.put_raw("ext-1", vevent("ext-1", ":20250901T100000", ":20250901T110000", "外部", "[ManagedByApp]\\nID:ext-1"));
    auto dropped = s.get_events(folder).first.find("ext-1");
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->SyncInfoText());
    EXPECT_FALSE(dropped->CreationTime());
}

INSTANTIATE_TEST_SUITE_P(Backends, Contract, ::testing::Values(Kind::Store, Kind::Caldav),
                         [](const auto& info) { return info.param == Kind::Store ? "Store" : "CalDav"; });

// --- what only a shared server brings -----------------------------------------------------

class CalDav : public ::testing::Test {
protected:
    std::string user = Radicale::user(next_user());
    std::string base = g_server ? g_server->base() : "";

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
        const std::string coll = collection_url(base, user);
        const auto list = raw_http("PROPFIND", coll, user,
                                   "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                                   {"Depth: 1", "Content-Type: application/xml"});
        static const std::regex href(R"(<(?:\w+:)?href>([^<]*\.ics)<)");
        for (std::sregex_iterator it(list.body.begin(), list.body.end(), href), end; it != end; ++it) {
            const std::string url = base + (*it)[1].str().substr(1);
            auto got = raw_http("GET", url, user);
            if (got.body.find("ID:" + id) != std::string::npos) return {url, got};
        }
        return {};
    }

    // Another person changes the subject of the appointment of `id`.
    void change_elsewhere(const std::string& id, const std::string& subject) {
        auto [url, got] = resource_of(id);
        ASSERT_FALSE(url.empty());
        const std::string text = std::regex_replace(got.body, std::regex("SUMMARY:[^\r\n]*"), "SUMMARY:" + subject);
        const auto put = raw_http("PUT", url, user, text, {"Content-Type: text/calendar", "If-Match: " + got.etag});
        ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status;
    }

    std::string subject_on_server(const std::string& id) {
        std::smatch m;
        const std::string body = resource_of(id).second.body;
        return std::regex_search(body, m, std::regex("SUMMARY:([^\r\n]*)")) ? m[1].str() : "";
    }
};

TEST_F(CalDav, DiscoveryFromTheServerTheHomeOrOneCalendarFindsTheSameCalendar) {
    OutlookService by_server(factory());
    auto folder = by_server.get_calendars().at(0).folder;
    by_server.create_event(folder, record("disc-1", "発見", at(2025, 8, 1, 9), at(2025, 8, 1, 10)));

    OutlookService by_home(factory(base + user + "/"));
    auto home_list = by_home.get_calendars();
    EXPECT_TRUE(by_home.get_events(home_list.at(0).folder).first.contains("disc-1"));

    const std::string coll = collection_url(base, user);
    ASSERT_FALSE(coll.empty());
    OutlookService by_collection(factory(coll));
    auto one = by_collection.get_calendars();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "予定表");
    EXPECT_TRUE(by_collection.get_events(one[0].folder).first.contains("disc-1"));
    EXPECT_THROW(by_collection.create_calendar("会議"), OutlookError);

    int defaults = 0;
    for (const auto& [n, h] : collections(base, user)) defaults += n == "予定表";
    EXPECT_EQ(defaults, 1);  // found again, not made twice
}

TEST_F(CalDav, AConflictingUpdateLeavesTheOtherPersonsChangeAndIsReported) {
    OutlookService s(factory());
    auto folder = s.get_calendars().at(0).folder;
    s.create_event(folder, record("c-1", "元の件名", at(2025, 9, 1, 9), at(2025, 9, 1, 10)));
    auto handle = s.get_events(folder).first.find("c-1");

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

TEST_F(CalDav, AConflictingDeleteDeletesNothing) {
    OutlookService s(factory());
    auto folder = s.get_calendars().at(0).folder;
    s.create_event(folder, record("c-2", "消される予定", at(2025, 9, 2, 9), at(2025, 9, 2, 10)));
    auto handle = s.get_events(folder).first.find("c-2");
    change_elsewhere("c-2", "まだ必要");
    EXPECT_FALSE(s.delete_event(handle));
    EXPECT_EQ(subject_on_server("c-2"), "まだ必要");
}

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
    g_server->stop();
    std::string what;
    try {
        s.create_event(folder, record("down-1", "停止中", at(2025, 9, 3, 9), at(2025, 9, 3, 10)));
    } catch (const OutlookError& e) {
        what = e.what();
    }
    g_server->start();
    EXPECT_NE(what.find("カレンダーサーバーに接続できません"), std::string::npos) << what;
    EXPECT_NE(what.find("127.0.0.1"), std::string::npos) << what;
}

TEST(CalDavUrls, RedactedUrlsKeepNoUserInformation) {
    EXPECT_EQ(redact_url("https://anna:pw@Cal.Example.com/dav/x/?token=1#f"), "https://cal.example.com/dav/x/");
    EXPECT_EQ(redact_url("http://127.0.0.1:5232"), "http://127.0.0.1:5232/");
    EXPECT_TRUE(is_caldav_url("HTTPS://x"));
    EXPECT_FALSE(is_caldav_url("/home/anna/calendars"));
    EXPECT_FALSE(is_caldav_url("ftp://x"));
}

TEST(CalDavUrls, PlainHttpIsOnlyForThisMachine) {
    CaldavOptions o;
    o.url = "http://cal.example.com/dav/";
    EXPECT_THROW(open_caldav(o), OutlookError);
    for (const char* local : {"http://127.0.0.1:5232/", "http://localhost/dav/", "https://cal.example.com/"}) {
        o.url = local;
        EXPECT_NO_THROW(open_caldav(o)) << local;  // connects only when first used
    }
}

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
    setenv("HOME", saved_home.c_str(), 1);
}

// A server that answers the requests with the given replies in turn (the last one again
// when they run out) and keeps what it was sent.
class FixedReplyServer {
public:
    explicit FixedReplyServer(std::string reply) : FixedReplyServer(std::vector<std::string>{std::move(reply)}) {}
    explicit FixedReplyServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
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
                if (c < 0 || stop_) {
                    if (c >= 0) close(c);
                    return;
                }
                std::string in;
                char buf[4096];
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
                    if (n <= 0) break;
                    in.append(buf, static_cast<size_t>(n));
                }
                requests.push_back(in);
                const std::string& reply = replies_[std::min(requests.size(), replies_.size()) - 1];
                send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~FixedReplyServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav/"; }

    std::vector<std::string> requests;  // read after the server is done with them

private:
    std::vector<std::string> replies_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string reply(const std::string& body, const std::string& status = "207 Multi-Status") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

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
    auto managed = s.get_events(calendars[0].folder).first;
    ASSERT_TRUE(managed.contains("r-1"));
    EXPECT_EQ(managed.find("r-1")->Subject(), "範囲外の問い合わせ");
    ASSERT_EQ(server.requests.size(), 3u);
    EXPECT_NE(server.requests[1].find("time-range"), std::string::npos);
    EXPECT_EQ(server.requests[2].find("time-range"), std::string::npos);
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
        FixedReplyServer server(reply(body));
        CaldavOptions o;
        o.url = server.url();
        o.credentials = CaldavCredentials{"anna", "pw"};
        o.retries = 0;
        OutlookService s([o] { return open_caldav(o); });
        EXPECT_THROW(s.get_calendars(), OutlookError) << body;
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

}  // namespace
}  // namespace mirukare::calendar

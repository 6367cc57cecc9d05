// mirukare-cli export / import against a real CalDAV server (Radicale on 127.0.0.1, started
// here): both runs end to end, changes made by another client, a wrong password and a
// server that is not there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tests/cli/cli_helpers.hpp"
#include "tests/support/radicale.hpp"
#include "tests/support/run_files.hpp"

namespace mirukare::testing {
namespace {

namespace fs = std::filesystem;

// Set by ServerEnvironment for the lifetime of the test program and read by every fixture; it is
// null before the environment's SetUp and after its TearDown, which is why CliCaldav::SetUp
// asserts on it.
Radicale* g_server = nullptr;

// Starts one Radicale server before the first test and stops it after the last, so all tests share
// a single server and are kept apart by user name rather than by server.
class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { server_ = std::make_unique<Radicale>(); g_server = server_.get(); }
    void TearDown() override {
        // The global is cleared before the server is destroyed, so it never points at a freed
        // object.
        g_server = nullptr;
        server_.reset();
    }

private:
    std::unique_ptr<Radicale> server_;
};
// gtest takes ownership of the environment; the variable exists only so that the registration runs
// during static initialisation, before any test.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Every output check is a substring search, so an expected text may sit anywhere among progress
// lines and other output.
bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

class CliCaldav : public ::testing::Test {
protected:
    TempDir tmp;
    // Members are initialised in declaration order, so tmp must stay declared before config.
    fs::path config = tmp / "config.json";
    fs::path book;
    std::string user;
    // Kept as a member so that a test can overwrite it before calling cli, as the wrong-password
    // test does.
    std::string password = RADICALE_PASSWORD;

    void SetUp() override {
        ASSERT_NE(g_server, nullptr);
        // Each test takes the next number, for example user(1) and then user(2), so calendars made
        // by one test on the shared server are never seen by another.
        static std::atomic<int> n{0};
        user = Radicale::user(++n);
        write_text(config, schedule_settings(1));
        // Each test works on its own copy of the fixture workbook inside tmp, so IDs written by an
        // export do not carry over between tests.
        book = copy_fixture("headers_row1.xlsx", tmp.path());
    }

    // Credentials go in as an environment prefix for the CLI process only; rest is appended
    // unquoted so callers can pass several options; url replaces the server's base only when
    // non-empty.
    CliResult cli(const std::string& command, const std::string& rest, const std::string& url = "") {
        const std::string env = "MIRUKARE_CALDAV_USER=" + shell_quote(user) +
                                " MIRUKARE_CALDAV_PASSWORD=" + shell_quote(password) + " ";
        return run_cli("--config " + shell_quote(config.string()) + " --store " +
                           shell_quote(url.empty() ? g_server->base() : url) + " " + command + " " +
                           shell_quote(book.string()) + " " + rest,
                       "", env);
    }

    // href -> calendar data of every appointment in 予定表, as another client reads them.
    std::vector<std::pair<std::string, std::string>> objects() {
        // A calendar-query with no time range, asking for the etag and data of every VCALENDAR
        // object in the collection.
        const std::string query =
            "<?xml version=\"1.0\"?><C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
            "<D:prop><D:getetag/><C:calendar-data/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"/>"
            "</C:filter></C:calendar-query>";
        std::vector<std::pair<std::string, std::string>> out;
        // Plain concatenation assumes base() ends with a slash, like the URL built in the
        // no-server test.
        const std::string home = g_server->base() + user + "/";
        // A Depth 1 PROPFIND lists the children of the user's home with their display names; the
        // calendar is then found by name.
        const auto list = raw_http("PROPFIND", home, user,
                                   "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><displayname/></prop></propfind>",
                                   {"Depth: 1"});
        std::smatch m;
        // Relies on the server writing href, propstat, prop and displayname with no whitespace and
        // no namespace prefix between them; any other layout makes objects() return empty.
        static const std::regex cal(R"(<href>([^<]*)</href><propstat><prop><displayname>予定表</displayname>)");
        // With no such calendar the result is empty and `collection` keeps its earlier value,
        // which is empty on the first call.
        if (!std::regex_search(list.body, m, cal)) return out;
        // The href is an absolute path starting with "/", so its first character is dropped before
        // joining; for example "/x/" becomes base() + "x/".
        collection = g_server->base() + m[1].str().substr(1);
        const auto r = raw_http("REPORT", collection, user, query, {"Depth: 1", "Content-Type: application/xml"});
        // Two alternatives, because calendar-data may come with a C: prefix or unprefixed with
        // attributes: groups 1 and 2 hold the first form, 3 and 4 the second; the lazy gap pairs
        // each href with its nearest calendar-data.
        static const std::regex resp(R"(<href>([^<]*\.ics)</href>[\s\S]*?<C:calendar-data>([^<]*)<|<href>([^<]*\.ics)</href>[\s\S]*?<calendar-data[^>]*>([^<]*)<)");
        for (std::sregex_iterator it(r.body.begin(), r.body.end(), resp), end; it != end; ++it) {
            const auto& x = *it;
            // Whichever alternative matched supplies both the href and the data, and the href is
            // made absolute the same way as the collection.
            out.emplace_back(g_server->base() + (x[1].matched ? x[1].str() : x[3].str()).substr(1),
                             x[2].matched ? x[2].str() : x[4].str());
        }
        return out;
    }
    // Set only as a side effect of objects(); etags() and the tests that PUT new resources need
    // objects() to have run first.
    std::string collection;

    std::string etags() {
        // Called only to set `collection`.
        objects();
        // The raw multistatus body is returned and compared whole, so any changed etag or any
        // added or removed resource makes two results differ.
        return raw_http("PROPFIND", collection, user,
                        "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                        {"Depth: 1"})
            .body;
    }

    // The resource of the appointment whose details hold `text`.
    std::string href_with(const std::string& text) {
        // The first object whose data contains the text wins; an empty string means none did,
        // which the tests use to check a deletion.
        for (const auto& [href, data] : objects())
            if (data.find(text) != std::string::npos) return href;
        return {};
    }
};

TEST_F(CliCaldav, BothRunsEndToEndWithChangesFromAnotherClient) {
    // The three data rows of the fixture become three new appointments.
    auto first = cli("export", "--calendar 予定表");
    EXPECT_EQ(first.code, 0) << first.out;
    EXPECT_TRUE(has(first.out, "[完了] 完了\n新規:3\n更新:0\n")) << first.out;
    ASSERT_EQ(objects().size(), 3u);
    // The export writes each row's generated ID into column H; H2 and H3 belong to the first two
    // data rows.
    const std::string id2 = value_at(sheet_cells(book), "H2");
    const std::string id3 = value_at(sheet_cells(book), "H3");
    // Checks only the shape: 36 characters of hex digits and hyphens.
    ASSERT_TRUE(std::regex_match(id2, std::regex("^[0-9a-f-]{36}$"))) << id2;
    // The three data strings are joined, so the check does not depend on the order in which REPORT
    // returns them.
    EXPECT_TRUE(has(objects()[0].second + objects()[1].second + objects()[2].second, "SUMMARY:出張（大阪）"));

    // Nothing changed: nothing is written, and the counts say so.
    const std::string before = etags();
    auto second = cli("export", "--calendar 予定表");
    EXPECT_TRUE(has(second.out, "[完了] 完了\n新規:0\n更新:0\n変更なし:3\n")) << second.out;
    EXPECT_EQ(etags(), before);

    // Another client renames one appointment and adds one that carries our tag.
    const std::string href2 = href_with("ID:" + id2);
    ASSERT_FALSE(href2.empty());
    auto got = raw_http("GET", href2, user);
    // Every SUMMARY line is replaced; the If-Match on the etag from the GET makes the PUT depend
    // on the object being unchanged since it was read.
    const std::string renamed = std::regex_replace(got.body, std::regex("SUMMARY:[^\r\n]*"), "SUMMARY:定例会議（変更）");
    // Either status is accepted for overwriting an existing resource.
    const long put = raw_http("PUT", href2, user, renamed, {"Content-Type: text/calendar", "If-Match: " + got.etag}).status;
    ASSERT_TRUE(put == 201 || put == 204) << put;
    // If-None-Match: * makes this PUT a pure create, hence 201; the [ManagedByApp] tag and the ID
    // cli-new in DESCRIPTION let the import treat it as one of its own.
    ASSERT_EQ(raw_http("PUT", collection + "from-phone.ics", user,
                       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//phone//EN\r\nBEGIN:VEVENT\r\nUID:from-phone\r\n"
                       "DTSTAMP:20250101T000000Z\r\nDTSTART:20250509T040000Z\r\nDTEND:20250509T050000Z\r\n"
                       "SUMMARY:追加の打合せ\r\nDESCRIPTION:[ManagedByApp]\\nID:cli-new\\n追加メモ\r\nEND:VEVENT\r\n"
                       "END:VCALENDAR\r\n",
                       {"Content-Type: text/calendar", "If-None-Match: *"})
                  .status,
              201);

    // --add yes answers the add question without a terminal.
    auto back = cli("import", "--calendar 予定表 --add yes");
    EXPECT_EQ(back.code, 0) << back.out;
    EXPECT_TRUE(has(back.out, "新規追加:1")) << back.out;
    auto cells = sheet_cells(book);
    // The other client's rename comes back into the row whose ID it carries.
    EXPECT_EQ(value_at(cells, "A2"), "定例会議（変更）");
    EXPECT_EQ(value_at(cells, "A6"), "追加の打合せ");
    // 04:00 UTC read in local time, into a time cell like the template row's
    EXPECT_EQ(value_at(cells, "D6"), "13:00:00");
    // The ID from the other client's description is kept as the row's ID.
    EXPECT_EQ(value_at(cells, "H6"), "cli-new");

    // Another client deletes an appointment: the import flags its row.
    const long deleted = raw_http("DELETE", href_with("ID:" + id3), user).status;
    ASSERT_TRUE(deleted == 200 || deleted == 204) << deleted;
    auto flagged = cli("import", "--calendar 予定表 --mark yes");
    EXPECT_EQ(flagged.code, 0) << flagged.out;
    bool marked = false;
    // Looks for the flag in any cell of row 3 whose reference is two characters long, such as
    // "I3", so "A13" is excluded and the column holding the flag need not be fixed here.
    for (const auto& [ref, cell] : sheet_cells(book))
        marked |= ref.ends_with("3") && ref.size() == 2 && has(cell.value, "削除候補");
    EXPECT_TRUE(marked);

    // A row removed from the sheet is deleted on yes.
    book_tool({"delete_row", book.string(), "Sheet1", "2"});
    auto removed = cli("export", "--calendar 予定表 --delete yes");
    EXPECT_EQ(removed.code, 0) << removed.out;
    EXPECT_TRUE(href_with("ID:" + id2).empty());
}

TEST_F(CliCaldav, CalendarsAreListedAndCreatedOnTheServer) {
    // Built by hand because cli always adds a workbook path, which these commands do not take.
    const std::string env = "MIRUKARE_CALDAV_USER=" + shell_quote(user) +
                            " MIRUKARE_CALDAV_PASSWORD=" + shell_quote(password) + " ";
    const std::string prefix = "--config " + shell_quote(config.string()) + " --store " + shell_quote(g_server->base());
    auto made = run_cli(prefix + " create-calendar 会議", "", env);
    EXPECT_EQ(made.code, 0) << made.out;
    auto listed = run_cli(prefix + " calendars", "", env);
    // A created calendar is listed under the default one, joined with " / ".
    EXPECT_TRUE(has(listed.out, "予定表\n予定表 / 会議")) << listed.out;
    auto into_sub = cli("export", "--calendar '予定表 / 会議'");
    EXPECT_TRUE(has(into_sub.out, "新規:3")) << into_sub.out;
    // objects() reads only the calendar named 予定表, so an empty result shows the export went to the
    // sub calendar.
    EXPECT_TRUE(objects().empty());  // the default calendar stays empty
}

TEST_F(CliCaldav, ListingAndImportingCreateNoCalendarOnTheServer) {
    const std::string env = "MIRUKARE_CALDAV_USER=" + shell_quote(user) +
                            " MIRUKARE_CALDAV_PASSWORD=" + shell_quote(password) + " ";
    auto listed = run_cli("--config " + shell_quote(config.string()) + " --store " + shell_quote(g_server->base()) +
                              " calendars",
                          "", env);
    EXPECT_EQ(listed.code, 0) << listed.out;
    // The default calendar is listed by name even though, as checked below, it does not exist on
    // the server.
    EXPECT_TRUE(has(listed.out, "予定表")) << listed.out;
    book_tool({"set", book.string(), "Sheet1", "H1", "ID"});  // an import needs the ID column
    auto imported = cli("import", "--calendar 予定表");
    EXPECT_EQ(imported.code, 0) << imported.out;
    const auto home = raw_http("PROPFIND", g_server->base() + user + "/", user,
                               "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><displayname/></prop></propfind>",
                               {"Depth: 1"});
    // No collection in the user's home carries the default name after both listing and importing.
    EXPECT_FALSE(has(home.body, "予定表")) << home.body;
}

TEST_F(CliCaldav, AWrongPasswordEndsTheRunAndChangesNothing) {
    // Set before cli builds its environment prefix, so only the password sent to the server
    // changes.
    password = "not-the-password";
    const std::string bytes = read_text(book);
    auto r = cli("export", "--calendar 予定表");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "ログインできません")) << r.out;
    // The rejected password must not be echoed in the output.
    EXPECT_FALSE(has(r.out, password));
    // The workbook stays byte for byte as it was.
    EXPECT_EQ(read_text(book), bytes);
}

TEST_F(CliCaldav, NoServerEndsTheRunWithAClearMessage) {
    // free_port gives a port with nothing listening on it, so the connection is refused.
    const std::string url = "http://127.0.0.1:" + std::to_string(Radicale::free_port()) + "/";
    auto r = cli("export", "--calendar 予定表", url);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "カレンダーサーバーに接続できません")) << r.out;
}

}  // namespace
}  // namespace mirukare::testing

// The runs against a CalDAV server (Radicale on 127.0.0.1, started here) when something
// happens between the run's read of the calendar and its writes: another person changes
// an appointment, or the server goes away. The deletion question is the moment in between.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <regex>

#include "calendar/caldav_backend.hpp"
#include "calendar/outlook_service.hpp"
#include "core/config.hpp"
#include "core/datetime.hpp"
#include "processes/logic_outlook.hpp"
#include "tests/support/radicale.hpp"
#include "tests/support/run_files.hpp"
#include "tests/support/scripted_port.hpp"
#include "workbook/excel_service.hpp"

namespace mirukare::processes {
namespace {

namespace fs = std::filesystem;
using testing::Radicale;
using testing::raw_http;

Radicale* g_server = nullptr;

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

core::DateTime fixed_now() { return *core::make_datetime(2025, 4, 20, 9, 0); }

// Runs `hook` when the deletion question comes, then answers no.
class HookPort : public testing::ScriptedPort {
public:
    std::function<void()> hook;
    processes::SeriesAnswer ask_series(const processes::SeriesQuestion& q) override {
        if (hook) hook();
        hook = nullptr;
        return ScriptedPort::ask_series(q);
    }
};

class CaldavRuns : public ::testing::Test {
protected:
    testing::TempDir tmp;
    fs::path book;
    std::string user;
    calendar::ApplicationFactory factory;

    void SetUp() override {
        ASSERT_NE(g_server, nullptr);
        static std::atomic<int> n{0};
        user = Radicale::user(++n);
        core::set_now_function(&fixed_now);
        core::set_config_file(tmp / "config.json");
        testing::write_text(tmp / "config.json", testing::schedule_settings(1));
        book = testing::copy_fixture("headers_row1.xlsx", tmp.path());
        factory = [url = g_server->base(), user = user] {
            calendar::CaldavOptions o;
            o.url = url;
            o.credentials = calendar::CaldavCredentials{user, testing::RADICALE_PASSWORD};
            o.retries = 1;
            return calendar::open_caldav(o);
        };
    }
    void TearDown() override {
        core::set_config_file({});
        core::set_now_function(nullptr);
    }

    RunEnd transfer(HookPort& port, RunSummary& summary) {
        port.files.push_back(book.string());
        RunOptions options;
        options.factory = factory;
        options.summary = &summary;
        const RunEnd end = run_process(port, "Asia/Tokyo", "予定表", options);
        port.drain();
        return end;
    }

    // The URL of 予定表, which another client makes when the calendar has none yet.
    std::string collection() {
        const std::string home = g_server->base() + user + "/";
        if (testing::dav_collection(g_server->base(), home, user).empty())
            raw_http("MKCALENDAR", home + "elsewhere/", user,
                     "<?xml version=\"1.0\"?><C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                     "<D:set><D:prop><D:displayname>予定表</D:displayname></D:prop></D:set></C:mkcalendar>",
                     {"Content-Type: application/xml"});
        return testing::dav_collection(g_server->base(), home, user);
    }

    // An appointment only the calendar has, so that the transfer asks about deleting it.
    void put_orphan() {
        const long s = raw_http("PUT", collection() + "orphan.ics", user,
                                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:orphan\r\n"
                                "DTSTAMP:20250101T000000Z\r\nDTSTART:20250510T090000\r\nDTEND:20250510T100000\r\n"
                                "SUMMARY:孤立\r\nDESCRIPTION:[ManagedByApp]\\nID:orphan-1\r\nEND:VEVENT\r\n"
                                "END:VCALENDAR\r\n",
                                {"Content-Type: text/calendar"})
                           .status;
        ASSERT_EQ(s, 201);
    }

    // href and text of the appointment whose details hold `text`.
    std::pair<std::string, testing::RawResponse> find(const std::string& text) {
        const std::string coll = collection();
        const auto list = raw_http("PROPFIND", coll, user,
                                   "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                                   {"Depth: 1"});
        static const std::regex href(R"(<href>([^<]*\.ics)</href>)");
        for (std::sregex_iterator it(list.body.begin(), list.body.end(), href), end; it != end; ++it) {
            const std::string url = g_server->base() + (*it)[1].str().substr(1);
            auto got = raw_http("GET", url, user);
            if (got.body.find(text) != std::string::npos) return {url, got};
        }
        return {};
    }
};

TEST_F(CaldavRuns, AChangeByAnotherPersonDuringTheRunIsNotOverwritten) {
    HookPort first;
    RunSummary s1;
    ASSERT_EQ(transfer(first, s1), RunEnd::Completed);
    ASSERT_EQ(s1.created, 3);
    const std::string id = testing::value_at(testing::sheet_cells(book), "H2");
    put_orphan();
    testing::book_tool({"set", book.string(), "Sheet1", "A2", "定例会議（私の変更）"});

    HookPort second;
    second.hook = [&] {
        auto [url, got] = find("ID:" + id);
        ASSERT_FALSE(url.empty());
        const std::string text = std::regex_replace(got.body, std::regex("SUMMARY:[^\r\n]*"), "SUMMARY:他の人の変更");
        const long s = raw_http("PUT", url, user, text, {"Content-Type: text/calendar", "If-Match: " + got.etag}).status;
        ASSERT_TRUE(s == 201 || s == 204) << s;
    };
    RunSummary s2;
    EXPECT_EQ(transfer(second, s2), RunEnd::Completed);
    // The conflicting appointment is not counted as updated; the other two were already right.
    EXPECT_EQ(s2.updated, 0);
    EXPECT_EQ(s2.unchanged, 2);
    EXPECT_NE(find("ID:" + id).second.body.find("SUMMARY:他の人の変更"), std::string::npos);
    EXPECT_NE(find("ID:orphan-1").first, "");  // answered no: kept
}

TEST_F(CaldavRuns, AServerThatStopsDuringTheRunLeavesTheIdsForTheNextRun) {
    put_orphan();
    HookPort first;
    first.hook = [] { g_server->stop(); };
    RunSummary s1;
    const RunEnd end = transfer(first, s1);
    g_server->start();
    EXPECT_EQ(end, RunEnd::Completed);
    EXPECT_EQ(s1.created, 0);
    const auto cells = testing::sheet_cells(book);
    const std::string id = testing::value_at(cells, "H2");
    EXPECT_FALSE(id.empty());  // the workbook keeps the IDs given out

    HookPort second;
    RunSummary s2;
    EXPECT_EQ(transfer(second, s2), RunEnd::Completed);
    EXPECT_EQ(s2.created, 3);
    EXPECT_FALSE(find("ID:" + id).first.empty());
}

}  // namespace
}  // namespace mirukare::processes

// The runs against a CalDAV server (Radicale on 127.0.0.1, started here) when something
// happens between the run's read of the calendar and its writes: another person changes
// an appointment, or the server goes away. The deletion question is the moment in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "calendar/caldav_backend.hpp"
#include "calendar/outlook_service.hpp"
#include "core/config.hpp"
#include "core/datetime.hpp"
#include "core/diagnostics.hpp"
#include "processes/logic_outlook.hpp"
#include "tests/calendar/scripted_server.hpp"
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


// Passes every request on to Radicale, each answer a little late so that a run's writes
// are on their way side by side, and answers the PUT of the appointment titled `refused`
// with `refusal` while that is set.
class SlowFront {
public:
    explicit SlowFront(std::string user)
        : user_(std::move(user)),
          server_([this](const testing::Seen& s) { return pass_on(s); }, std::chrono::milliseconds(150)) {}
    std::string refused, refusal;
    std::string url() const { return server_.root(); }
    int most_open() { return server_.most_open(); }

private:
    std::string pass_on(const testing::Seen& s) {
        if (s.method == "PUT" && !refused.empty() && s.body.find("SUMMARY:" + refused) != std::string::npos)
            return testing::reply(refusal);
        std::vector<std::string> headers;
        static const std::regex kept(R"(^(If-Match|If-None-Match|Depth|Content-Type):.*$)",
                                     std::regex::icase | std::regex::multiline);
        for (std::sregex_iterator it(s.head.begin(), s.head.end(), kept), end; it != end; ++it) {
            std::string line = it->str();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            headers.push_back(line);
        }
        const auto r = raw_http(s.method, g_server->base() + s.path.substr(1), user_, s.body, headers);
        std::string extra;
        if (!r.etag.empty()) extra += "ETag: " + r.etag + "\r\n";
        if (r.status == 207) extra += "Content-Type: application/xml; charset=utf-8\r\n";
        return testing::reply(std::to_string(r.status) + " Passed", r.body, extra);
    }

    std::string user_;
    testing::ScriptedServer server_;
};

// Three new appointments (row 4 has no start) written at once through a slow server that
// refuses one: that one alone is counted as failed and named by its ID, the other two as
// made, and the next transfer makes it without making the others twice.
class RefusedWrite : public CaldavRuns, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedWrite, FailsOnlyItsOwnRowAndTheNextTransferMakesIt) {
    testing::book_tool({"set", book.string(), "Sheet1", "A3", "断られる予定"});
    SlowFront front(user);
    front.refused = "断られる予定";
    front.refusal = GetParam();
    factory = [url = front.url(), user = user] {
        calendar::CaldavOptions o;
        o.url = url;
        o.credentials = calendar::CaldavCredentials{user, testing::RADICALE_PASSWORD};
        o.retries = 1;
        return calendar::open_caldav(o);
    };
    std::vector<std::string> lines;
    core::set_diag_sink([&](const std::string& line) { lines.push_back(line); });
    HookPort first;
    RunSummary s1;
    const RunEnd end = transfer(first, s1);
    core::set_diag_sink({});
    ASSERT_EQ(end, RunEnd::Completed);
    EXPECT_EQ(s1.created, 2);
    EXPECT_EQ(s1.failed, 1);
    EXPECT_EQ(s1.updated + s1.unchanged, 0);
    EXPECT_GE(front.most_open(), 2);  // the writes did go out side by side
    const auto done = first.of_kind("complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].text.find("新規:2"), std::string::npos) << done[0].text;
    EXPECT_NE(done[0].text.find("失敗:1"), std::string::npos) << done[0].text;

    const auto cells = testing::sheet_cells(book);
    const std::vector<std::string> ids{testing::value_at(cells, "H2"), testing::value_at(cells, "H3"),
                                       testing::value_at(cells, "H5")};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_FALSE(ids[i].empty());
        const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("[ERROR]") != std::string::npos && l.find("(ID " + ids[i] + ")") != std::string::npos;
        });
        EXPECT_EQ(named, i == 1) << ids[i];
    }
    // On the server exactly what was counted: each ID as often as the run says it made it.
    const auto held = [&] {
        std::vector<int> n(ids.size(), 0);
        for (const auto& [url, got] : testing::dav_resources(g_server->base(), collection(), user))
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (got.body.find("ID:" + ids[i]) != std::string::npos) ++n[i];
        return n;
    };
    EXPECT_EQ(held(), (std::vector<int>{1, 0, 1}));

    front.refused.clear();
    HookPort second;
    RunSummary s2;
    ASSERT_EQ(transfer(second, s2), RunEnd::Completed);
    EXPECT_EQ(s2.created, 1);
    EXPECT_EQ(s2.unchanged, 2);
    EXPECT_EQ(s2.failed, 0);
    EXPECT_EQ(held(), (std::vector<int>{1, 1, 1}));
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedWrite,
                         ::testing::Values("500 Internal Server Error", "412 Precondition Failed",
                                           "403 Forbidden"));

}  // namespace
}  // namespace mirukare::processes

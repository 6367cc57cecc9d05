// Writes sent several at once to a CalDAV server: a server double on 127.0.0.1 that keeps
// connections open, answers by script, and counts how many connections it had at once.
// Each write's outcome must reach the one item it belongs to, in the order of the calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "calendar/caldav_backend.hpp"
#include "calendar/outlook_service.hpp"
#include "core/datetime.hpp"
#include "tests/calendar/scripted_server.hpp"
#include "tests/support/memory_calendar.hpp"

namespace mirukare::calendar {
namespace {

using testing::reply;
using testing::ScriptedServer;
using testing::Seen;

// The URL names one calendar: discovery is one PROPFIND.
std::string calendar_listing() {
    return reply("207 Multi-Status",
                 "<multistatus xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><response><href>/dav/</href>"
                 "<propstat><prop><resourcetype><collection/><C:calendar/></resourcetype><displayname>予定表</displayname>"
                 "</prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>",
                 "Content-Type: application/xml\r\n");
}

// Discovery, a GET that finds nothing, and PUTs answered by `put` (the number of the PUT
// of that path, from 1, and the request).
ScriptedServer::Answer calendar_server(std::function<std::string(int, const Seen&)> put) {
    auto puts = std::make_shared<std::map<std::string, int>>();
    return [put = std::move(put), puts](const Seen& s) {
        if (s.method == "PROPFIND") return calendar_listing();
        if (s.method == "PUT") return put(++(*puts)[s.path], s);
        return reply("404 Not Found");
    };
}

core::EventRecord event_titled(const std::string& title, int hour) {
    core::EventRecord e;
    e.title = title;
    e.start_date = *core::make_datetime(2031, 5, 9, hour, 0);
    e.end_date = *core::make_datetime(2031, 5, 9, hour, 30);
    e.body = "打合せ";
    return e;
}

struct Outcomes {
    std::vector<std::string> order;  // the titles, as their outcomes came
    std::map<std::string, std::string> failed;
    std::map<std::string, int> told;  // how often each was told
    OutlookService::WriteDone of(const std::string& title) {
        return [this, title](const std::exception_ptr& e) {
            order.push_back(title);
            ++told[title];
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                failed[title] = x.what();
            }
        };
    }
};

CaldavOptions options_for(const ScriptedServer& server) {
    CaldavOptions o;
    o.url = server.url();
    o.retries = 0;
    return o;
}

int count(const std::vector<Seen>& seen, const std::string& method) {
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.method == method; }));
}

// A busy server (429 or 503 with Retry-After) gets the same write again after the time it
// asks for; the write is told once, as done. One that stays busy fails with a message
// that says the write was tried again and given up.
TEST(CalDavPipeline, ABusyServerIsAskedAgainAfterTheTimeItNames) {
    struct Case {
        const char* status;
        int busy_answers;  // before the server takes it
        int busy_retries;
        bool succeeds;
    };
    for (const Case& c : {Case{"503 Service Unavailable", 1, 4, true}, Case{"429 Too Many Requests", 2, 4, true},
                          Case{"503 Service Unavailable", 5, 2, false}}) {
        SCOPED_TRACE(c.status + std::string(" x") + std::to_string(c.busy_answers));
        ScriptedServer server(calendar_server([&](int nth, const Seen&) {
            if (nth <= c.busy_answers) return reply(c.status, "", "Retry-After: 1\r\n");
            return reply("201 Created", "", "ETag: \"v1\"\r\n");
        }));
        CaldavOptions o = options_for(server);
        o.busy_retries = c.busy_retries;
        Outcomes out;
        const auto started = std::chrono::steady_clock::now();
        {
            OutlookService s([o] { return open_caldav(o); });
            const auto folder = s.get_calendars().at(0).folder;
            s.create_event(folder, event_titled("混雑", 9), {}, out.of("混雑"));
            s.settle();
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(out.told["混雑"], 1);
        EXPECT_EQ(count(server.seen(), "PUT"), 1 + (c.succeeds ? c.busy_answers : c.busy_retries));
        // Retry-After: 1 was honoured before each repeat.
        EXPECT_GE(waited, std::chrono::seconds(c.succeeds ? c.busy_answers : c.busy_retries));
        if (c.succeeds) {
            EXPECT_EQ(out.failed.count("混雑"), 0u) << out.failed["混雑"];
        } else {
            ASSERT_EQ(out.failed.count("混雑"), 1u);
            EXPECT_NE(out.failed["混雑"].find("混み合って"), std::string::npos) << out.failed["混雑"];
            EXPECT_NE(out.failed["混雑"].find("2 回"), std::string::npos) << out.failed["混雑"];
        }
    }
}

// Several creates at once; the server refuses one with 412 (somebody made that resource).
// Exactly that one fails, with the conflict message; the others are done; every outcome
// is told once and in the order of the calls, whatever order the answers came in.
TEST(CalDavPipeline, AConflictFailsOnlyItsOwnWriteAmongSeveralAtOnce) {
    ScriptedServer server(calendar_server([](int, const Seen& s) {
                              if (s.body.find("SUMMARY:三件目") != std::string::npos) return reply("412 Precondition Failed");
                              return reply("201 Created", "", "ETag: \"v1\"\r\n");
                          }),
                          std::chrono::milliseconds(50));
    const CaldavOptions o = options_for(server);
    Outcomes out;
    const std::vector<std::string> titles{"一件目", "二件目", "三件目", "四件目", "五件目", "六件目", "七件目", "八件目"};
    {
        OutlookService s([o] { return open_caldav(o); });
        const auto folder = s.get_calendars().at(0).folder;
        for (std::size_t i = 0; i < titles.size(); ++i)
            s.create_event(folder, event_titled(titles[i], 9 + static_cast<int>(i)), {}, out.of(titles[i]));
        s.settle();
    }
    EXPECT_EQ(out.order, titles);
    ASSERT_EQ(out.failed.size(), 1u);
    ASSERT_EQ(out.failed.count("三件目"), 1u);
    EXPECT_NE(out.failed["三件目"].find("ほかの人が先に"), std::string::npos) << out.failed["三件目"];
    EXPECT_EQ(count(server.seen(), "PUT"), 8);
    // Every create asked not to replace what is there.
    for (const Seen& s : server.seen()) {
        if (s.method == "PUT") {
            EXPECT_NE(s.head.find("If-None-Match: *"), std::string::npos);
        }
    }
}

// Many writes to a slow server: several connections at once, never more than six. More
// writes than the service keeps handles for: those answered are let go on the way, and
// every outcome is still told, as done.
TEST(CalDavPipeline, TheServerSeesAtMostSixConnectionsAtOnce) {
    ScriptedServer server(calendar_server([](int, const Seen&) { return reply("201 Created", "", "ETag: \"v1\"\r\n"); }),
                          std::chrono::milliseconds(40));
    const CaldavOptions o = options_for(server);
    Outcomes out;
    {
        OutlookService s([o] { return open_caldav(o); });
        const auto folder = s.get_calendars().at(0).folder;
        for (int i = 0; i < 150; ++i) {
            const std::string title = "予定 " + std::to_string(i);
            s.create_event(folder, event_titled(title, 8 + i % 10), {}, out.of(title));
        }
        s.settle();
    }
    EXPECT_TRUE(out.failed.empty());
    EXPECT_EQ(out.order.size(), 150u);
    EXPECT_EQ(count(server.seen(), "PUT"), 150);
    EXPECT_LE(server.most_open(), 6);
    EXPECT_GE(server.most_open(), 2);  // they did go out side by side
}

// A server that ends each connection after its answer (Radicale) still gets several
// writes at once: each new connection does not wait for the previous one.
TEST(CalDavPipeline, AServerWithoutKeepAliveStillGetsSeveralWritesAtOnce) {
    const auto answer = calendar_server([](int, const Seen&) { return reply("201 Created", "", "ETag: \"v1\"\r\n"); });
    ScriptedServer server(
        [answer](const Seen& s) {
            std::string r = answer(s);
            return "HTTP/1.0" + r.substr(8, r.find("\r\n") - 6) + "Connection: close\r\n" + r.substr(r.find("\r\n") + 2);
        },
        std::chrono::milliseconds(60));
    const CaldavOptions o = options_for(server);
    Outcomes out;
    {
        OutlookService s([o] { return open_caldav(o); });
        const auto folder = s.get_calendars().at(0).folder;
        for (int i = 0; i < 12; ++i) {
            const std::string title = "予定 " + std::to_string(i);
            s.create_event(folder, event_titled(title, 8 + i % 10), {}, out.of(title));
        }
        s.settle();
    }
    EXPECT_TRUE(out.failed.empty());
    EXPECT_EQ(out.order.size(), 12u);
    EXPECT_GE(server.most_busy(), 2);
    EXPECT_LE(server.most_busy(), 6);
}

// A create and then a change of the same appointment: the change waits for the create's
// answer and goes out on top of the version it returned.
TEST(CalDavPipeline, AChangeWaitsForItsCreateAndUsesItsVersion) {
    ScriptedServer server(calendar_server([](int nth, const Seen&) {
                              return reply(nth == 1 ? "201 Created" : "204 No Content", "",
                                           "ETag: \"v" + std::to_string(nth) + "\"\r\n");
                          }),
                          std::chrono::milliseconds(30));
    const CaldavOptions o = options_for(server);
    Outcomes out;
    {
        OutlookService s([o] { return open_caldav(o); });
        const auto folder = s.get_calendars().at(0).folder;
        const auto a = s.create_event(folder, event_titled("作成", 9), {}, out.of("作成"));
        ASSERT_TRUE(a);
        s.create_event(folder, event_titled("別の予定", 10), {}, out.of("別の予定"));
        EXPECT_TRUE(s.update_event(a, event_titled("変更", 11), {}, out.of("変更")));
        s.settle();
    }
    EXPECT_EQ(out.order, (std::vector<std::string>{"作成", "別の予定", "変更"}));
    EXPECT_TRUE(out.failed.empty());
    std::vector<Seen> puts;
    for (const Seen& s : server.seen())
        if (s.method == "PUT") puts.push_back(s);
    ASSERT_EQ(puts.size(), 3u);
    const auto first = std::find_if(puts.begin(), puts.end(), [](const Seen& s) { return s.body.find("SUMMARY:作成") != std::string::npos; });
    const auto change = std::find_if(puts.begin(), puts.end(), [](const Seen& s) { return s.body.find("SUMMARY:変更") != std::string::npos; });
    ASSERT_NE(first, puts.end());
    ASSERT_NE(change, puts.end()) << puts.back().body;
    EXPECT_LT(first - puts.begin(), change - puts.begin());
    EXPECT_EQ(first->path, change->path);
    EXPECT_NE(first->head.find("If-None-Match: *"), std::string::npos);
    EXPECT_NE(change->head.find("If-Match: \"v1\""), std::string::npos) << change->head;
}

// A backend that writes at once (Outlook, the folder store) tells each outcome before the
// call returns, so a run stops at the item whose write ended the connection; an update
// that writes nothing is told as done.
TEST(CalDavPipeline, ABackendThatWritesAtOnceTellsBeforeTheCallReturns) {
    testing::MemoryCalendar calendar;
    calendar.root->on_save = [](const testing::MemoryAppointment& a) {
        if (a.subject_ == "拒否") throw OutlookError("保存できません", OutlookError::Kind::Denied);
    };
    OutlookService s(calendar.factory());
    const auto folder = s.get_calendars().at(0).folder;
    Outcomes out;
    const auto a = s.create_event(folder, event_titled("最初", 9), {}, out.of("最初"));
    EXPECT_EQ(out.order, std::vector<std::string>{"最初"});
    s.create_event(folder, event_titled("拒否", 10), {}, out.of("拒否"));
    EXPECT_EQ(out.order, (std::vector<std::string>{"最初", "拒否"}));
    EXPECT_EQ(out.failed["拒否"], "保存できません");
    EXPECT_FALSE(s.update_event(a, event_titled("最初", 9), {}, out.of("同じ")));
    EXPECT_EQ(out.order.back(), "同じ");
    EXPECT_EQ(out.failed.count("同じ"), 0u);
    s.settle();
    EXPECT_EQ(out.order.size(), 3u);
    EXPECT_EQ(calendar.counts.saves_new, 1);
}

}  // namespace
}  // namespace mirukare::calendar

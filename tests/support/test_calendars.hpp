#pragma once
// The calendars the tests run against alike: the folder store, Radicale and Xandikos, each
// with the means another program has to look at its appointments and change them.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calendar/caldav_backend.hpp"
#include "calendar/ical_store.hpp"
#include "tests/support/radicale.hpp"
#include "tests/support/run_files.hpp"

namespace mirukare::testing {

enum class CalendarKind { Store, Radicale, Xandikos };

inline const char* kind_name(CalendarKind k) {
    return k == CalendarKind::Store ? "Store" : k == CalendarKind::Radicale ? "Radicale" : "Xandikos";
}

struct TestCalendar {
    std::string name;  // "store", "radicale", "xandikos"
    std::string user;  // the server's user; none on Xandikos and the store
    std::string home;  // the calendar home on a server
    std::function<std::shared_ptr<calendar::Application>()> open;
    // Writes an appointment into 予定表 as another program would (the server's calendar
    // is made first if need be).
    std::function<void(const std::string& uid, const std::string& ics)> put_raw;
    std::function<std::string()> stored;  // the stored form of 予定表, as bytes or ETags
    std::function<std::vector<std::string>()> texts;  // the text of each appointment of 予定表
    // Replaces the text of the appointment whose details hold "ID:" + id, as another program would.
    std::function<void(const std::string& id, const std::string& text)> replace;

    std::string text_of(const std::string& id) const {
        for (auto& t : texts())
            if (holds_id(t, id)) return t;
        return {};
    }

    // Whether an appointment's text holds the ID, its long lines unfolded.
    static bool holds_id(const std::string& text, const std::string& id) {
        std::string flat;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, 3, "\r\n ") == 0 || text.compare(i, 3, "\r\n\t") == 0) i += 2;
            else if (text.compare(i, 2, "\n ") == 0 || text.compare(i, 2, "\n\t") == 0) i += 1;
            else flat += text[i];
        }
        return flat.find("ID:" + id) != std::string::npos;
    }
};

// Xandikos has one principal for every test: each starts with its calendars gone.
inline void wipe_xandikos(const Xandikos& server) {
    const std::string base = server.base(), home = base + Xandikos::HOME;
    for (const auto& [n, h] : dav_collections(home, ""))
        if (base + h.substr(1) != home) raw_http("DELETE", base + h.substr(1), "");
}

// A fresh calendar of the kind; `store` is the folder store's directory, `user` the
// Radicale user's number.
inline TestCalendar make_test_calendar(CalendarKind kind, const std::filesystem::path& store, Radicale* radicale,
                                       Xandikos* xandikos, int user) {
    namespace fs = std::filesystem;
    TestCalendar c;
    if (kind == CalendarKind::Store) {
        const fs::path dir = store / "予定表";
        c.name = "store";
        c.open = [store] { return calendar::open_store(store); };
        c.put_raw = [dir](const std::string& uid, const std::string& ics) {
            fs::create_directories(dir);
            write_text(dir / (uid + ".ics"), ics);
        };
        c.stored = [dir] {
            std::string all;
            for (const auto& e : fs::directory_iterator(dir))
                if (e.is_regular_file()) all += e.path().filename().string() + read_text(e.path());
            return all;
        };
        c.texts = [dir] {
            std::vector<std::string> out;
            for (const auto& e : fs::directory_iterator(dir))
                if (e.is_regular_file()) out.push_back(read_text(e.path()));
            return out;
        };
        c.replace = [dir](const std::string& id, const std::string& text) {
            for (const auto& e : fs::directory_iterator(dir))
                if (e.is_regular_file() && TestCalendar::holds_id(read_text(e.path()), id))
                    write_text(e.path(), text);
        };
        return c;
    }
    std::string base;
    if (kind == CalendarKind::Radicale) {
        c.name = "radicale";
        c.user = Radicale::user(user);
        base = radicale->base();
        c.home = base + c.user + "/";
    } else {
        c.name = "xandikos";
        base = xandikos->base();
        c.home = base + Xandikos::HOME;
        wipe_xandikos(*xandikos);
    }
    const std::string u = c.user, home = c.home;
    c.open = [base, u] {
        calendar::CaldavOptions o;
        o.url = base;
        if (!u.empty()) o.credentials = calendar::CaldavCredentials{u, RADICALE_PASSWORD};
        o.retries = 1;
        return calendar::open_caldav(o);
    };
    const auto coll = [base, home, u] { return dav_collection(base, home, u); };
    c.put_raw = [coll, home, u](const std::string& uid, const std::string& ics) {
        if (coll().empty())
            raw_http("MKCALENDAR", home + "made-elsewhere/", u,
                     "<?xml version=\"1.0\"?><C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                     "<D:set><D:prop><D:displayname>予定表</D:displayname></D:prop></D:set></C:mkcalendar>",
                     {"Content-Type: application/xml"});
        const auto r = raw_http("PUT", coll() + uid + ".ics", u, ics, {"Content-Type: text/calendar"});
        if (r.status != 201) throw std::runtime_error("PUT failed: " + std::to_string(r.status) + " " + r.body);
    };
    c.stored = [coll, u] {
        return raw_http("PROPFIND", coll(), u,
                        "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                        {"Depth: 1", "Content-Type: application/xml"})
            .body;
    };
    c.texts = [coll, base, u] {
        std::vector<std::string> out;
        for (auto& [url, r] : dav_resources(base, coll(), u)) out.push_back(r.body);
        return out;
    };
    c.replace = [coll, base, u](const std::string& id, const std::string& text) {
        for (auto& [url, r] : dav_resources(base, coll(), u))
            if (TestCalendar::holds_id(r.body, id)) {
                const auto put = raw_http("PUT", url, u, text, {"Content-Type: text/calendar", "If-Match: " + r.etag});
                if (put.status != 201 && put.status != 204)
                    throw std::runtime_error("PUT failed: " + std::to_string(put.status) + " " + put.body);
            }
    };
    return c;
}

}  // namespace mirukare::testing

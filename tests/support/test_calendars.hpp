#pragma once
// The calendars the tests run against alike: the folder store, Radicale and Xandikos and,
// in the Windows build, the Outlook double, each with the means another program has to
// look at its appointments and change them.
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/run_files.hpp"
#ifdef _WIN32
#include <iomanip>
#include <sstream>

#include "calendar/com_backend.hpp"
#include "calendar/outlook_service.hpp"
#include "core/paths.hpp"
#include "tests/windows/fake_outlook.hpp"
#else
#include "calendar/caldav_backend.hpp"
#include "calendar/ical_store.hpp"
#include "tests/support/radicale.hpp"
#endif

namespace mirukare::testing {

enum class CalendarKind { Store, Radicale, Xandikos, Outlook };  // Outlook: the Windows build's only

inline const char* kind_name(CalendarKind k) {
    switch (k) {
    case CalendarKind::Store: return "Store";
    case CalendarKind::Radicale: return "Radicale";
    case CalendarKind::Xandikos: return "Xandikos";
    case CalendarKind::Outlook: return "Outlook";
    }
    return "?";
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
    // What another program does to the appointment whose details hold "ID:" + id: gives it
    // a new title; moves it an hour later; drops what it does not know, our sync
    // information with it; stores a copy of it (under `uid` where the calendar names
    // items) ten days later.
    std::function<void(const std::string& id, const std::string& title)> retitle;
    std::function<void(const std::string& id)> move_later;
    std::function<void(const std::string& id)> drop_sync;
    std::function<void(const std::string& id, const std::string& uid)> copy_later;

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

#ifndef _WIN32
// Each digit the pattern's first group finds in the event's start and end (a time zone's
// are not its) goes up by one.
inline std::string step_event_times(std::string text, const std::string& pattern) {
    const auto at = text.find("BEGIN:VEVENT");
    if (at == std::string::npos) throw std::runtime_error("no event:\n" + text);
    const auto event = text.begin() + static_cast<std::ptrdiff_t>(at);
    const std::regex re("\n(?:DTSTART|DTEND)[^:\r\n]*:" + pattern);
    std::vector<std::size_t> digits;
    for (std::sregex_iterator m(event, text.end(), re), end; m != end; ++m)
        digits.push_back(static_cast<std::size_t>(event - text.begin() + m->position(1)));
    if (digits.size() != 2) throw std::runtime_error("no start and end to move by " + pattern + ":\n" + text);
    for (auto i : digits) ++text[i];
    return text;
}

// The edits of another program on an iCalendar text. Its times move by their digits: an
// hour moved must be one of 0:00-8:00 or 10:00-18:00, a day copied one before the tenth.
inline void add_text_edits(TestCalendar& c) {
    const auto text_of = [texts = c.texts](const std::string& id) {
        for (auto& t : texts())
            if (TestCalendar::holds_id(t, id)) return t;
        throw std::runtime_error("no appointment holds ID:" + id);
    };
    const auto edit = [text_of](const std::string& id, const std::string& pattern, const std::string& with) {
        const std::string text = text_of(id);
        const std::regex re(pattern);
        if (!std::regex_search(text, re)) throw std::runtime_error("not in the appointment: " + pattern + "\n" + text);
        std::string literal;  // "$" means itself here
        for (char ch : with) literal += ch == '$' ? std::string("$$") : std::string(1, ch);
        return std::regex_replace(text, re, literal);
    };
    c.retitle = [edit, replace = c.replace](const std::string& id, const std::string& title) {
        replace(id, edit(id, "\nSUMMARY:[^\r\n]*", "\nSUMMARY:" + title));
    };
    c.move_later = [text_of, replace = c.replace](const std::string& id) {
        replace(id, step_event_times(text_of(id), "\\d{8}T[01]([0-8])"));
    };
    c.drop_sync = [edit, replace = c.replace](const std::string& id) {
        replace(id, edit(id, "X-MIRUKARE-SYNCED:[^\r\n]*(\r\n[ \t][^\r\n]*)*\r\n", ""));
    };
    c.copy_later = [edit, put_raw = c.put_raw](const std::string& id, const std::string& uid) {
        // Ten days later: the tens digit of the days goes up.
        put_raw(uid, step_event_times(edit(id, "\nUID:[^\r\n]*", "\nUID:" + uid), "\\d{6}(0)"));
    };
}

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
        add_text_edits(c);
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
    add_text_edits(c);
    return c;
}

#else
// The calendar program's double, published for the whole test program as a running
// Outlook is; each calendar made of it starts empty.
class OutlookDouble {
public:
    OutlookDouble() {
        if (!calendar::co_initialize()) throw std::runtime_error("COM did not start");
        app_ = make_fake_outlook(state);
        registration_ = publish_fake_outlook(app_);
    }
    ~OutlookDouble() {
        withdraw_fake_outlook(registration_);
        app_->Release();
        calendar::co_uninitialize();
    }
    OutlookDouble(const OutlookDouble&) = delete;
    OutlookDouble& operator=(const OutlookDouble&) = delete;

    const std::shared_ptr<FakeOutlookState> state = std::make_shared<FakeOutlookState>();

private:
    IDispatch* app_ = nullptr;
    DWORD registration_ = 0;
};

// The double's default calendar, emptied. Its items have no text of their own: texts()
// lists their fields, another program's edits go through them, and there is no put_raw
// or replace.
inline TestCalendar make_outlook_calendar(OutlookDouble& outlook) {
    const auto state = outlook.state;
    *state = FakeOutlookState{};
    const auto utf8 = [](const std::wstring& w) { return core::utf8_from_path(std::filesystem::path(w)); };
    const auto text = [utf8](const FakeAppointment& a) {
        std::ostringstream out;
        out << std::setprecision(15) << "EntryID:" << utf8(a.entry_id) << "\nSubject:" << utf8(a.subject)
            << "\nStart:" << a.start << "\nEnd:" << a.end << "\nAllDay:" << a.all_day << "\nBody:" << utf8(a.body);
        for (const auto& [name, value] : a.user_properties) out << "\nUserProperty:" << utf8(name) << "=" << utf8(value);
        return out.str();
    };
    const auto find = [state, utf8](const std::string& id) -> FakeAppointment& {
        for (const auto& a : state->root.items)
            if (TestCalendar::holds_id(utf8(a->body), id)) return *a;
        throw std::runtime_error("no appointment holds ID:" + id);
    };
    TestCalendar c;
    c.name = "outlook";
    c.open = [] { return calendar::com_attach_or_start(); };
    c.texts = [state, text] {
        std::vector<std::string> out;
        for (const auto& a : state->root.items) out.push_back(text(*a));
        return out;
    };
    // What is stored, and whether anything was written at all.
    c.stored = [state, text] {
        std::string all = "saves:" + std::to_string(state->saves) + " deletes:" + std::to_string(state->deletes);
        for (const auto& a : state->root.items) all += "\n--\n" + text(*a);
        return all;
    };
    c.retitle = [find](const std::string& id, const std::string& title) {
        find(id).subject = core::path_from_utf8(title).wstring();
    };
    c.move_later = [find](const std::string& id) {
        auto& a = find(id);
        a.start += 1.0 / 24;
        a.end += 1.0 / 24;
    };
    c.drop_sync = [find](const std::string& id) {
        auto& props = find(id).user_properties;
        if (props.empty()) throw std::runtime_error("no sync information to drop");
        props.clear();
    };
    // As Outlook copies an item: fields and user properties alike, a new entry of its own.
    c.copy_later = [state, find](const std::string& id, const std::string&) {
        auto copy = std::make_shared<FakeAppointment>(find(id));
        copy->start += 10;
        copy->end += 10;
        copy->entry_id = L"EID" + std::to_wstring(state->next_entry_id++);
        copy->created = ole_date(2027, 1, 1, 0, 0) + static_cast<double>(++state->items_made) / 1440.0;
        state->root.items.push_back(copy);
    };
    return c;
}
#endif

}  // namespace mirukare::testing

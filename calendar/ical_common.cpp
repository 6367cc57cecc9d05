#include "calendar/ical_common.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "calendar/object_model.hpp"
#include "core/constants.hpp"

namespace mirukare::calendar::ical {

namespace {

std::optional<core::DateTime> from_tm(const std::tm& tm) {
    return core::make_datetime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                               std::min(tm.tm_sec, 59));
}

}  // namespace

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

std::optional<core::DateTime> to_local(const icaltimetype& t) {
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
    if (t.is_date) return core::make_datetime(t.year, t.month, t.day);
    if (t.zone) {
        const std::time_t tt = icaltime_as_timet_with_zone(t, t.zone);
        std::tm tm{};
        if (!localtime_r(&tt, &tm)) return std::nullopt;
        return from_tm(tm);
    }
    return core::make_datetime(t.year, t.month, t.day, t.hour, t.minute, std::min(t.second, 59));
}

icaltimetype floating(const core::DateTime& dt) {
    const auto f = core::fields_of(dt);
    icaltimetype t = icaltime_null_time();
    t.year = f.year;
    t.month = f.month;
    t.day = f.day;
    t.hour = f.hour;
    t.minute = f.minute;
    t.second = f.second;
    t.is_date = 0;
    t.zone = nullptr;
    return t;
}

std::vector<icalcomponent*> events_of(icalcomponent* root) {
    std::vector<icalcomponent*> out;
    auto collect = [&](icalcomponent* cal) {
        for (icalcomponent* e = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); e;
             e = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT))
            out.push_back(e);
    };
    if (icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT) {
        out.push_back(root);
    } else if (icalcomponent_isa(root) == ICAL_XROOT_COMPONENT) {
        for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT);
             c; c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT))
            collect(c);
    } else {
        collect(root);
    }
    return out;
}

std::string uid_of(icalcomponent* ev) {
    const char* uid = icalcomponent_get_uid(ev);
    return uid ? uid : "";
}

void remove_all(icalcomponent* c, icalproperty_kind kind) {
    while (icalproperty* p = icalcomponent_get_first_property(c, kind)) {
        icalcomponent_remove_property(c, p);
        icalproperty_free(p);
    }
}

void drop_parse_errors(icalcomponent* c) {
    remove_all(c, ICAL_XLICERROR_PROPERTY);
    for (icalcomponent* k = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); k;
         k = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT))
        drop_parse_errors(k);
}

namespace {

// The end of the content line that starts at `pos`: past its folded continuation lines.
std::size_t end_of_content_line(const std::string& text, std::size_t pos) {
    for (;;) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) return text.size();
        pos = nl + 1;
        if (pos >= text.size() || (text[pos] != ' ' && text[pos] != '\t')) return pos;
    }
}

bool starts_attach(const std::string& text, std::size_t pos) {
    static constexpr std::string_view NAME = "ATTACH";
    if (text.size() - pos <= NAME.size()) return false;
    for (std::size_t k = 0; k < NAME.size(); ++k)
        if (std::toupper(static_cast<unsigned char>(text[pos + k])) != NAME[k]) return false;
    const char next = text[pos + NAME.size()];
    return next == ':' || next == ';';
}

}  // namespace

std::string without_attachments(const std::string& text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = end_of_content_line(text, pos);
        if (!starts_attach(text, pos)) out.append(text, pos, end - pos);
        pos = end;
    }
    return out;
}

bool mentions_managed_tag(const std::string& text) {
    const std::string_view tag = core::MANAGED_TAG;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A fold (a line end and one blank) is no part of the content.
        if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
            (text[i + 2] == ' ' || text[i + 2] == '\t')) {
            i += 2;
            continue;
        }
        if (text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
            ++i;
            continue;
        }
        // The tag's first character occurs in it only once, so a mismatch restarts here.
        if (text[i] == tag[matched]) {
            if (++matched == tag.size()) return true;
        } else {
            matched = text[i] == tag[0] ? 1 : 0;
        }
    }
    return false;
}

std::optional<core::DateTime> start_for_order(const Appointment& a) {
    if (dynamic_cast<const Unreadable*>(&a)) return std::nullopt;
    return a.Start();
}

std::string to_text(icalcomponent* root) {
    if (icalcomponent_isa(root) == ICAL_XROOT_COMPONENT) {
        std::string out;
        for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT); c;
             c = icalcomponent_get_next_component(root, ICAL_ANY_COMPONENT))
            out += to_text(c);
        return out;
    }
    char* s = icalcomponent_as_ical_string_r(root);
    if (!s) throw OutlookError("予定を iCalendar 形式にできません");
    std::string out(s);
    icalmemory_free_buffer(s);
    return out;
}

}  // namespace mirukare::calendar::ical

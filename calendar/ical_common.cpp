#include "calendar/ical_common.hpp"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "calendar/object_model.hpp"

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

namespace {
bool is_sync_property(icalproperty* p) {
    const char* name = icalproperty_get_x_name(p);
    return name && std::string_view(name) == SYNC_ICAL_PROPERTY;
}
}  // namespace

std::optional<std::string> sync_info_of(icalcomponent* ev) {
    for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_X_PROPERTY); p;
         p = icalcomponent_get_next_property(ev, ICAL_X_PROPERTY))
        if (is_sync_property(p)) {
            const char* v = icalproperty_get_x(p);
            return std::string(v ? v : "");
        }
    return std::nullopt;
}

void set_sync_info(icalcomponent* ev, const std::string& text) {
    std::vector<icalproperty*> old;
    for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_X_PROPERTY); p;
         p = icalcomponent_get_next_property(ev, ICAL_X_PROPERTY))
        if (is_sync_property(p)) old.push_back(p);
    for (icalproperty* p : old) {
        icalcomponent_remove_property(ev, p);
        icalproperty_free(p);
    }
    if (text.empty()) return;
    icalproperty* p = icalproperty_new_x(text.c_str());
    icalproperty_set_x_name(p, SYNC_ICAL_PROPERTY);
    icalcomponent_add_property(ev, p);
}

std::optional<core::DateTime> created_of(icalcomponent* ev) {
    icalproperty* p = icalcomponent_get_first_property(ev, ICAL_CREATED_PROPERTY);
    if (!p) return std::nullopt;
    return to_local(icalproperty_get_created(p));
}

void drop_parse_errors(icalcomponent* c) {
    remove_all(c, ICAL_XLICERROR_PROPERTY);
    for (icalcomponent* k = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); k;
         k = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT))
        drop_parse_errors(k);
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

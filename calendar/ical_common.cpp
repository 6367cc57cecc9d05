/*
 * Reads and writes iCalendar events with libical and converts their times to and from the
 * machine's local DateTime. write_event touches only the fields flagged in `changed`. It keeps
 * each event's zones and refreshes DTSTAMP, and on updates raises SEQUENCE. Other helpers find
 * events under a root, remove a master with its overridden instances, keep the sync X-property,
 * and treat raw text with folding in mind: they drop ATTACH lines and look for the managed tag.
 * mutex() hands out one lock shared by the whole program.
 */
#include "calendar/ical_common.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string_view>
#include <string>

#include "calendar/object_model.hpp"
#include "core/constants.hpp"

namespace mirukare::calendar::ical {

namespace {

// tm_year counts from 1900 and tm_mon from 0. A leap second of 60 is held at 59.
std::optional<core::DateTime> from_tm(const std::tm& tm) {
    return core::make_datetime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                               std::min(tm.tm_sec, 59));
}

}  // namespace

// A function-local static, so every caller gets the same mutex, made on the first call.
std::mutex& mutex() {
    static std::mutex m;
    return m;
}

// Null or invalid times give none. A date is built from its day alone. A zoned time goes through
// time_t into the machine's local time. A floating time is taken as it reads, with seconds held at
// 59.
std::optional<core::DateTime> to_local(const icaltimetype& t) {
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
    if (t.is_date) return core::make_datetime(t.year, t.month, t.day);
    if (t.zone) {
        const std::time_t tt = icaltime_as_timet_with_zone(t, t.zone);
        std::tm tm{};
        // Only a failed conversion gives none here.
        if (!localtime_r(&tt, &tm)) return std::nullopt;
        return from_tm(tm);
    }
    return core::make_datetime(t.year, t.month, t.day, t.hour, t.minute, std::min(t.second, 59));
}

// No zone and not a date, so it is written as a floating wall-clock time.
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

namespace {

icaltimetype utc_now() { return icaltime_current_time_with_zone(icaltimezone_get_utc_timezone()); }

bool has(icalcomponent* ev, icalproperty_kind kind) { return icalcomponent_get_first_property(ev, kind) != nullptr; }

icaltimetype date_of(const core::DateTime& dt) {
    icaltimetype t = floating(dt);
    t.hour = t.minute = t.second = 0;
    t.is_date = 1;
    return t;
}

// The machine's wall clock in `zone`; a value the zone cannot take stays floating.
icaltimetype in_zone(const core::DateTime& local, icaltimezone* zone) {
    // Local wall time goes to time_t through mktime. tm_isdst -1 lets mktime decide daylight
    // saving. The value then goes to UTC and on into `zone`. On a UTC+9 machine, 09:00 becomes
    // 00:00 UTC, and 01:00 in a UTC+1 zone.
    if (!zone) return floating(local);
    const auto f = core::fields_of(local);
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = -1;
    const std::time_t tt = std::mktime(&tm);
    // mktime failed, so the time is kept floating.
    if (tt == static_cast<std::time_t>(-1)) return floating(local);
    return icaltime_convert_to_zone(icaltime_from_timet_with_zone(tt, 0, icaltimezone_get_utc_timezone()), zone);
}

// Sets a DTSTART or DTEND in place, so its parameters (TZID among them) stay; `tzid`
// given: the parameter a new property takes.
void set_time(icalcomponent* ev, icalproperty_kind kind, const icaltimetype& value, const std::string& tzid) {
    icalproperty* p = icalcomponent_get_first_property(ev, kind);
    // A new property gets the TZID name only for a timed, non-UTC value. Dates and UTC times never
    // take one.
    if (!p) {
        p = kind == ICAL_DTSTART_PROPERTY ? icalproperty_new_dtstart(value) : icalproperty_new_dtend(value);
        if (!tzid.empty() && !value.is_date && !icaltime_is_utc(value))
            icalproperty_add_parameter(p, icalparameter_new_tzid(tzid.c_str()));
        icalcomponent_add_property(ev, p);
        return;
    }
    // A date or a UTC time carries no zone name. A zone libical does not know stays named:
    // the time was read, and is written, as the wall clock it shows.
    if (value.is_date || icaltime_is_utc(value)) icalproperty_remove_parameter_by_kind(p, ICAL_TZID_PARAMETER);
    if (kind == ICAL_DTSTART_PROPERTY) icalproperty_set_dtstart(p, value);
    else icalproperty_set_dtend(p, value);
}

std::string tzid_of(icalcomponent* ev, icalproperty_kind kind) {
    icalproperty* p = icalcomponent_get_first_property(ev, kind);
    icalparameter* z = p ? icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER) : nullptr;
    const char* tzid = z ? icalparameter_get_tzid(z) : nullptr;
    // Empty when there is no property or no TZID parameter.
    return tzid ? tzid : "";
}

void write_times(icalcomponent* ev, const EventFields& f, unsigned changed) {
    // The start counts as changed only when START_SET or ALL_DAY_SET is flagged and a start
    // exists.
    const bool start_changed = (changed & (START_SET | ALL_DAY_SET)) && f.start;
    // An end kept as a DURATION would move with the start.
    const bool end_changed =
        ((changed & (END_SET | ALL_DAY_SET)) || (start_changed && has(ev, ICAL_DURATION_PROPERTY))) && f.end;
    if (f.all_day) {
        if (start_changed) set_time(ev, ICAL_DTSTART_PROPERTY, date_of(*f.start), {});
        if (start_changed || end_changed) {
            // The end is exclusive: an all-day appointment covers one day at least.
            core::DateTime last = f.end ? *f.end : *f.start;
            // With no end, or an end not after the start, the end becomes start plus 86400
            // seconds. So DTEND is at least the next date.
            if (f.start && last.wall <= f.start->wall) last = core::add_seconds(*f.start, 86400);
            // DURATION goes, so DTEND alone bounds the event.
            remove_all(ev, ICAL_DURATION_PROPERTY);
            set_time(ev, ICAL_DTEND_PROPERTY, date_of(last), {});
        }
        return;
    }
    // The event's own zone, unless it was all-day: dates have none, and ours are floating.
    const icaltimetype old_start = icalcomponent_get_dtstart(ev);
    // A missing DTSTART or a date-valued one leaves the zones null, so new times are written
    // floating.
    const bool was_timed = !icaltime_is_null_time(old_start) && !old_start.is_date;
    // icaltimetype holds its zone as a const pointer. The setters take it non-const.
    icaltimezone* start_zone = was_timed ? const_cast<icaltimezone*>(old_start.zone) : nullptr;
    icaltimezone* end_zone = start_zone;
    std::string end_tzid = tzid_of(ev, ICAL_DTSTART_PROPERTY);
    // With an existing DTEND, the end keeps its own zone and name. Otherwise it takes the start's.
    if (was_timed && has(ev, ICAL_DTEND_PROPERTY)) {
        end_zone = const_cast<icaltimezone*>(icalcomponent_get_dtend(ev).zone);  // may differ (a flight)
        end_tzid = tzid_of(ev, ICAL_DTEND_PROPERTY);
    }
    // No name is passed, so a missing DTSTART is added without TZID. An existing one keeps its
    // own.
    if (start_changed) set_time(ev, ICAL_DTSTART_PROPERTY, in_zone(*f.start, start_zone), {});
    if (end_changed) {
        remove_all(ev, ICAL_DURATION_PROPERTY);
        // The name is used only if DTEND is new, so it names the zone its time was converted into.
        set_time(ev, ICAL_DTEND_PROPERTY, in_zone(*f.end, end_zone), end_tzid);
    }
}

}  // namespace

// Missing SUMMARY or DESCRIPTION reads as empty. The event is all-day when DTSTART is a date. It
// counts as recurring with RRULE or RDATE, or as an instance with RECURRENCE-ID.
EventFields read_event(icalcomponent* ev) {
    EventFields f;
    const char* summary = icalcomponent_get_summary(ev);
    const char* description = icalcomponent_get_description(ev);
    f.subject = summary ? summary : "";
    f.body = description ? description : "";
    const icaltimetype start = icalcomponent_get_dtstart(ev);
    f.start = to_local(start);
    f.end = to_local(icalcomponent_get_dtend(ev));
    f.all_day = !icaltime_is_null_time(start) && start.is_date;
    f.recurring = has(ev, ICAL_RRULE_PROPERTY) || has(ev, ICAL_RDATE_PROPERTY) || has(ev, ICAL_RECURRENCEID_PROPERTY);
    f.sync = sync_info_of(ev);
    return f;
}

// Builds a VCALENDAR with PRODID, VERSION 2.0 and one VEVENT carrying `uid` and CREATED. `ev` is
// set to that VEVENT, which stays held by the returned root.
Ptr new_calendar(const std::string& uid, icalcomponent*& ev) {
    Ptr root(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    const std::string prodid = "-//mirukare//ミルカレ " + std::string(core::APP_VERSION) + "//JA";
    icalcomponent_add_property(root.get(), icalproperty_new_prodid(prodid.c_str()));
    icalcomponent_add_property(root.get(), icalproperty_new_version("2.0"));
    ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    icalcomponent_add_component(root.get(), ev);
    icalcomponent_add_property(ev, icalproperty_new_uid(uid.c_str()));
    // Which of two appointments sharing an ID came first.
    icalcomponent_add_property(ev, icalproperty_new_created(utc_now()));
    return root;
}

// DTSTAMP is renewed on every write. SUMMARY and DESCRIPTION are replaced only when flagged. Times
// go through write_times.
void write_event(icalcomponent* ev, const EventFields& f, unsigned changed, bool update) {
    remove_all(ev, ICAL_DTSTAMP_PROPERTY);
    icalcomponent_add_property(ev, icalproperty_new_dtstamp(utc_now()));
    if (changed & SUBJECT_SET) {
        remove_all(ev, ICAL_SUMMARY_PROPERTY);
        // An empty SUMMARY line is a parse error for libical; no line means no subject.
        if (!f.subject.empty()) icalcomponent_add_property(ev, icalproperty_new_summary(f.subject.c_str()));
    }
    if (changed & BODY_SET) {
        remove_all(ev, ICAL_DESCRIPTION_PROPERTY);
        if (!f.body.empty()) icalcomponent_add_property(ev, icalproperty_new_description(f.body.c_str()));
    }
    write_times(ev, f, changed);
    // An absent sync value becomes empty, and set_sync_info then removes the property.
    if (changed & SYNC_SET) set_sync_info(ev, f.sync.value_or(""));
    // The sync information alone is no change other clients need to take.
    if (update && (changed & ~unsigned(SYNC_SET))) {
        // Other clients and invitees take a change only from a higher SEQUENCE.
        icalproperty* seq = icalcomponent_get_first_property(ev, ICAL_SEQUENCE_PROPERTY);
        // SEQUENCE 3 becomes 4. An event with none gets 1.
        const int next = seq ? icalproperty_get_sequence(seq) + 1 : 1;
        remove_all(ev, ICAL_SEQUENCE_PROPERTY);
        icalcomponent_add_property(ev, icalproperty_new_sequence(next));
        remove_all(ev, ICAL_LASTMODIFIED_PROPERTY);
        icalcomponent_add_property(ev, icalproperty_new_lastmodified(utc_now()));
    }
}

// True only for an overridden instance (with RECURRENCE-ID) whose master, same UID and no
// RECURRENCE-ID, sits under the same root.
bool is_listed_instance(icalcomponent* root, icalcomponent* ev) {
    if (!has(ev, ICAL_RECURRENCEID_PROPERTY)) return false;
    const std::string uid = uid_of(ev);
    for (icalcomponent* other : events_of(root))
        if (other != ev && uid_of(other) == uid && !has(other, ICAL_RECURRENCEID_PROPERTY)) return true;
    return false;
}

// Removing a master also removes its overridden instances. Removing an instance removes only that
// one. Each is detached from its own parent, which may be any VCALENDAR under an XROOT, and then
// freed, so pointers to them go stale. Returns how many events remain.
std::size_t remove_event(icalcomponent* root, icalcomponent* ev) {
    std::vector<icalcomponent*> gone{ev};
    if (!has(ev, ICAL_RECURRENCEID_PROPERTY)) {
        const std::string uid = uid_of(ev);
        for (icalcomponent* other : events_of(root))
            if (other != ev && uid_of(other) == uid && has(other, ICAL_RECURRENCEID_PROPERTY)) gone.push_back(other);
    }
    for (icalcomponent* e : gone) {
        icalcomponent* parent = icalcomponent_get_parent(e);
        icalcomponent_remove_component(parent ? parent : root, e);
        icalcomponent_free(e);
    }
    return events_of(root).size();
}

// `root` may be a VEVENT itself, an XROOT holding several VCALENDARs, or a single calendar. Only
// VEVENTs directly under a calendar are collected.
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
    // Empty when the event has no UID.
    return uid ? uid : "";
}

void remove_all(icalcomponent* c, icalproperty_kind kind) {
    // Always takes the first match again, since a removed property can no longer step the
    // iteration.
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

// The first matching property wins. A present value that is empty reads as "", which differs from
// none.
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
    // Matches are gathered first and removed afterwards, so removal does not disturb libical's
    // walk over the properties.
    for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_X_PROPERTY); p;
         p = icalcomponent_get_next_property(ev, ICAL_X_PROPERTY))
        if (is_sync_property(p)) old.push_back(p);
    for (icalproperty* p : old) {
        icalcomponent_remove_property(ev, p);
        icalproperty_free(p);
    }
    // Empty text only clears the property.
    if (text.empty()) return;
    icalproperty* p = icalproperty_new_x(text.c_str());
    icalproperty_set_x_name(p, SYNC_ICAL_PROPERTY);
    icalcomponent_add_property(ev, p);
}

std::optional<core::DateTime> created_of(icalcomponent* ev) {
    icalproperty* p = icalcomponent_get_first_property(ev, ICAL_CREATED_PROPERTY);
    if (!p) return std::nullopt;
    // CREATED is read as local time, like the other times.
    return to_local(icalproperty_get_created(p));
}

void drop_parse_errors(icalcomponent* c) {
    // Clears the X-LIC-ERROR properties libical adds while parsing, in this component and every
    // component nested below it.
    remove_all(c, ICAL_XLICERROR_PROPERTY);
    for (icalcomponent* k = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); k;
         k = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT))
        drop_parse_errors(k);
}

namespace {

// The end of the content line that starts at `pos`: past its folded continuation lines.
std::size_t end_of_content_line(const std::string& text, std::size_t pos) {
    // A line that follows a newline and starts with a space or tab is a fold. For "A:1\n B\nC"
    // from 0, the scan passes the folded " B" and returns the index of "C".
    for (;;) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) return text.size();
        pos = nl + 1;
        if (pos >= text.size() || (text[pos] != ' ' && text[pos] != '\t')) return pos;
    }
}

bool starts_attach(const std::string& text, std::size_t pos) {
    static constexpr std::string_view NAME = "ATTACH";
    // There must be at least one character after the name. That character must be ':' or ';', so a
    // longer name that merely starts with ATTACH is kept.
    if (text.size() - pos <= NAME.size()) return false;
    for (std::size_t k = 0; k < NAME.size(); ++k)
        if (std::toupper(static_cast<unsigned char>(text[pos + k])) != NAME[k]) return false;
    const char next = text[pos + NAME.size()];
    return next == ':' || next == ';';
}

}  // namespace

// Drops each ATTACH content line with its folded continuations. Every other byte, line ends
// included, is copied unchanged.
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
    // Matches the tag across folds. CRLF or LF followed by one space or tab is skipped, so a tag
    // split by a fold still counts.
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
    // An Unreadable appointment gives no start for ordering. Every other kind gives its Start().
    if (dynamic_cast<const Unreadable*>(&a)) return std::nullopt;
    return a.Start();
}

std::string to_text(icalcomponent* root) {
    // An XROOT is written as its child components' text, one after another.
    if (icalcomponent_isa(root) == ICAL_XROOT_COMPONENT) {
        std::string out;
        for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT); c;
             c = icalcomponent_get_next_component(root, ICAL_ANY_COMPONENT))
            out += to_text(c);
        return out;
    }
    char* s = icalcomponent_as_ical_string_r(root);
    // A failed serialization throws OutlookError.
    if (!s) throw OutlookError("予定を iCalendar 形式にできません");
    std::string out(s);
    // The _r call returns a buffer the caller owns, freed here after copying.
    icalmemory_free_buffer(s);
    return out;
}

}  // namespace mirukare::calendar::ical

#pragma once
// The iCalendar pieces the folder store and the CalDAV backend share: libical's lock,
// owned components, times both ways and the VEVENT walk.
#include <libical/ical.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calendar/object_model.hpp"
#include "core/column_match.hpp"
#include "core/datetime.hpp"
#include "core/utf8.hpp"

namespace mirukare::calendar::ical {

// libical keeps its error state and built-in time zones in globals.
std::mutex& mutex();

struct Free {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Ptr = std::unique_ptr<icalcomponent, Free>;

// Zoned and UTC times become the machine's wall clock; floating times stay as written;
// a date alone starts at 00:00.
std::optional<core::DateTime> to_local(const icaltimetype& t);
icaltimetype floating(const core::DateTime& dt);

// What the object model reads from one VEVENT.
struct EventFields {
    std::string subject, body;
    std::optional<core::DateTime> start, end;  // local wall clock; all-day: midnights, end exclusive
    bool all_day = false;
    bool recurring = false;  // a series, or a changed instance of one
    std::optional<std::string> sync;  // the sync information, none when absent
};
EventFields read_event(icalcomponent* ev);

// Which fields an appointment handle has set since it was read.
enum : unsigned { SUBJECT_SET = 1, BODY_SET = 2, START_SET = 4, END_SET = 8, ALL_DAY_SET = 16, SYNC_SET = 32, ALL_SET = 63 };

// An appointment kept as a VEVENT, in the folder store or on a server: read once, set in
// memory, written by the backend's Save.
class EventAppointment : public Appointment {
public:
    std::optional<std::string> Subject() const override { return f_.subject; }
    std::optional<std::string> Body() const override { return f_.body; }
    std::optional<core::DateTime> Start() const override { return f_.start; }
    std::optional<core::DateTime> End() const override { return f_.end; }
    bool IsRecurring() const override { return f_.recurring; }
    bool AllDayEvent() const override { return f_.all_day; }
    std::optional<std::string> SyncInfoText() const override { return f_.sync; }

    bool TextRepaired() const override { return repaired_; }

    // What is written is well-formed UTF-8, whatever the caller hands in.
    void SetSubject(const std::string& v) override { set(f_.subject, well_formed(v), SUBJECT_SET); }
    void SetBody(const std::string& v) override { set(f_.body, well_formed(core::unify_line_ends(v)), BODY_SET); }
    // A time set to what it already is leaves the stored form of it alone.
    void SetStart(const core::DateTime& v) override { set(f_.start, core::wall_clock_only(v), START_SET); }
    void SetEnd(const core::DateTime& v) override { set(f_.end, core::wall_clock_only(v), END_SET); }
    void SetAllDayEvent(bool v) override { set(f_.all_day, v, ALL_DAY_SET); }
    void SetSyncInfoText(const std::string& v) override {
        set(f_.sync, v.empty() ? std::nullopt : std::optional<std::string>(v), SYNC_SET);
    }

protected:
    EventAppointment() = default;  // a new appointment, stored only on Save
    // Texts are checked once, where they are read: a bad sequence becomes U+FFFD.
    explicit EventAppointment(EventFields f) : stored_(true), f_(std::move(f)) {
        const bool subject_repaired = core::repair_utf8(f_.subject);
        repaired_ = core::repair_utf8(f_.body) || subject_repaired;
    }

    bool stored_ = false;  // the event is in its file or on the server
    unsigned changed_ = 0;
    EventFields f_;

private:
    static std::string well_formed(std::string s) {
        core::repair_utf8(s);
        return s;
    }

    bool repaired_ = false;
    template <class T, class V>
    void set(T& slot, V v, unsigned flag) {
        if (stored_ && slot == v) return;
        slot = std::move(v);
        changed_ |= flag;
    }
};

// A new VCALENDAR holding one VEVENT with the UID; `ev` receives the VEVENT.
Ptr new_calendar(const std::string& uid, icalcomponent*& ev);
// Writes the fields marked in `changed` into ev, inside its calendar. Times keep the zone
// the event already has (a TZID, or UTC); new and all-day times are floating. `update`:
// an event that others may have seen, so its SEQUENCE goes up and LAST-MODIFIED is set.
void write_event(icalcomponent* ev, const EventFields& f, unsigned changed, bool update);

// A changed instance (RECURRENCE-ID) whose series is in the same text belongs to that
// series: it is no appointment of its own.
bool is_listed_instance(icalcomponent* root, icalcomponent* ev);
// Removes ev and, for a series, its changed instances; returns how many events remain.
std::size_t remove_event(icalcomponent* root, icalcomponent* ev);
// Every VEVENT of a parsed text, whether the root is one VCALENDAR or several.
std::vector<icalcomponent*> events_of(icalcomponent* root);
std::string uid_of(icalcomponent* ev);
void remove_all(icalcomponent* c, icalproperty_kind kind);
// The sync information property (SYNC_ICAL_PROPERTY): the first one's text, or none.
std::optional<std::string> sync_info_of(icalcomponent* ev);
// Replaces it; empty text removes it.
void set_sync_info(icalcomponent* ev, const std::string& text);
// CREATED, in local time; none when absent or unreadable.
std::optional<core::DateTime> created_of(icalcomponent* ev);
// The parse error markers libical inserts must not be written back as if they were data.
void drop_parse_errors(icalcomponent* c);
// The text of a component; several calendars parsed under a synthetic XROOT are written
// one after the other, without it.
std::string to_text(icalcomponent* root);

// The text without its ATTACH properties (and their folded lines): what the fields are
// read from, so that an attachment of tens of MB is not parsed (and held) a second time.
std::string without_attachments(const std::string& text);

// Whether the text mentions the managed tag, folded lines joined. A file or object that
// does not parse and does not mention it cannot be an appointment the runs manage.
bool mentions_managed_tag(const std::string& text);

// An item that could not be read, in its place among the others: every field and
// operation throws the reason, so the service counts it instead of missing it.
class Unreadable : public Appointment {
public:
    explicit Unreadable(std::string reason) : reason_(std::move(reason)) {}
    std::optional<std::string> Subject() const override { fail(); }
    std::optional<std::string> Body() const override { fail(); }
    std::optional<core::DateTime> Start() const override { fail(); }
    std::optional<core::DateTime> End() const override { fail(); }
    void SetSubject(const std::string&) override { fail(); }
    void SetBody(const std::string&) override { fail(); }
    void SetStart(const core::DateTime&) override { fail(); }
    void SetEnd(const core::DateTime&) override { fail(); }
    void Save() override { fail(); }
    void Delete() override { fail(); }

private:
    [[noreturn]] void fail() const { throw OutlookError(reason_); }
    std::string reason_;
};

// The start as the collections sort and restrict by: none for an unreadable item.
std::optional<core::DateTime> start_for_order(const Appointment& a);

}  // namespace mirukare::calendar::ical

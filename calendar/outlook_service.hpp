#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/event_mapper.hpp"
#include "core/run_lock.hpp"
#include "core/sync_state.hpp"
#include "calendar/object_model.hpp"

namespace mirukare::calendar {

inline constexpr int MAX_FETCH_DAYS = 3650;

struct CalendarEntry {
    std::shared_ptr<Folder> folder;
    std::string name;  // display name: "予定表" or "予定表 / 会議"
};

// ID -> appointment, iterated in the order each ID first appeared; a later
// appointment with the same ID replaces the earlier one in place.
class ManagedEvents {
public:
    void put(const std::string& id, std::shared_ptr<Appointment> appointment);
    std::shared_ptr<Appointment> find(const std::string& id) const;  // nullptr when absent
    bool contains(const std::string& id) const { return find(id) != nullptr; }
    // Where the ID is in entries(); none when absent.
    std::optional<std::size_t> position(const std::string& id) const;
    std::size_t size() const { return entries_.size(); }
    const std::vector<std::pair<std::string, std::shared_ptr<Appointment>>>& entries() const {
        return entries_;
    }

private:
    std::vector<std::pair<std::string, std::shared_ptr<Appointment>>> entries_;
    // The index by ID, open addressing: a position in entries_ plus one, 0 for a free
    // slot. The IDs are held once, in entries_: a large calendar's index costs a few
    // bytes per appointment.
    std::vector<std::uint32_t> slots_;

    std::size_t slot_of(const std::string& id) const;  // the slot holding id, or the free one for it
};

// What get_events found in the window. An item that could not be read (the item itself,
// its body, or the start of a managed one) is in neither list: it is counted, and the
// runs treat the calendar as incomplete rather than the appointment as absent.
struct FetchedEvents {
    ManagedEvents managed;
    std::vector<std::shared_ptr<Appointment>> unmanaged;  // read; no ID in the body
    std::size_t unreadable = 0;
    std::string first_unreadable;  // why the first of them could not be read
    // Appointments carrying an ID that another one in `managed` keeps: copies made in the
    // calendar (the body copied with its ID). The one the row was synced with keeps the ID,
    // else the earliest made; these get new IDs of their own from the runs.
    std::vector<std::shared_ptr<Appointment>> copies;
};

// After this many unreadable items in a row the walk is not going anywhere (a lost
// connection, a collection that no longer moves): get_events stops with an error.
inline constexpr int MAX_UNREADABLE_IN_A_ROW = 16;

struct CreateCalendarResult {
    bool created = false;
    std::shared_ptr<Folder> folder;  // nullptr = missing
    std::string message;
};

// Attaches to the running application, or creates one; throws on failure.
using ApplicationFactory = std::function<std::shared_ptr<Application>()>;
// The backend of this platform (COM on Windows, the iCalendar store elsewhere).
ApplicationFactory default_application_factory();
// Replaces the backend used by services built without a factory (CLI, tests); {} restores.
void set_default_application_factory(ApplicationFactory factory);

// One run at a time on the platform's calendar store: the lock is held for as long as
// `out` lives. With a factory override in force (tests) there is nothing to lock, and
// the result is Acquired with `out` left empty. Taking the lock also removes temporary
// files that killed runs left in the store.
core::RunLock::Outcome lock_default_store(std::optional<core::RunLock>& out);

// Per-thread COM apartment; no-ops where there is no COM. Returns false on failure.
bool co_initialize();
void co_uninitialize();

// What update_event writes: every field (the default) or only those listed, and sync
// information stored in the same save where it differs from what the appointment holds.
struct UpdateScope {
    std::optional<std::vector<core::SyncField>> only;
    std::optional<std::string> sync_text;
    bool sync_with_fields_only = false;  // stored only when a field is written
};

class OutlookService {
public:
    OutlookService();
    explicit OutlookService(ApplicationFactory factory);

    std::shared_ptr<Namespace> _get_namespace();
    std::vector<CalendarEntry> get_calendars();
    CreateCalendarResult create_calendar(const std::string& folder_name);
    std::vector<std::string> get_outlook_categories();
    FetchedEvents get_events(
        const std::shared_ptr<Folder>& folder, int days_before = MAX_FETCH_DAYS,
        int days_after = MAX_FETCH_DAYS, bool include_recurrences = false);
    // The same, for a caller that needs few appointments whole: `whole` is asked for each
    // managed one, read whole at that moment, and one it does not need is kept as a
    // reference (kept_as_reference) that the calendar reads again on any call.
    using NeedsWhole = std::function<bool(const std::string& id, const std::shared_ptr<Appointment>& appointment)>;
    FetchedEvents get_events(const std::shared_ptr<Folder>& folder, const NeedsWhole& whole);
    // The appointment made, saved. `sync_text`, given the new appointment's own identity,
    // is the sync information it is stored with.
    using SyncTextOf = std::function<std::string(const std::string& identity)>;
    std::shared_ptr<Appointment> create_event(const std::shared_ptr<Folder>& folder, const core::EventRecord& event,
                                              const SyncTextOf& sync_text = {});
    using UpdateScope = calendar::UpdateScope;
    // False when the appointment already held these values and no field was written (the
    // sync information alone may have been).
    bool update_event(const std::shared_ptr<Appointment>& appointment, const core::EventRecord& event,
                      const UpdateScope& scope = {});
    bool delete_event(const std::shared_ptr<Appointment>& appointment);
    // Gives a copy its own ID: the body's ID line names `id` and the copied sync
    // information goes (the copy agrees on nothing yet). Throws where it cannot be saved.
    void give_new_id(const std::shared_ptr<Appointment>& copy, const std::string& id);

    // The same writes, answered later: a calendar server far away gets several at once.
    // Each call returns once its write is on its way (what it returns is decided before).
    // `done` gets the write's outcome, null or the failure, exactly once and in the order
    // of the calls: from a later such call once it and all before it are known (at once
    // for a backend that writes at once), else from settle(). What `done` throws leaves
    // the call it came from.
    using WriteDone = std::function<void(const std::exception_ptr& failure)>;
    std::shared_ptr<Appointment> create_event(const std::shared_ptr<Folder>& folder, const core::EventRecord& event,
                                              const SyncTextOf& sync_text, WriteDone done);
    bool update_event(const std::shared_ptr<Appointment>& appointment, const core::EventRecord& event,
                      const UpdateScope& scope, WriteDone done);
    void delete_event(const std::shared_ptr<Appointment>& appointment, WriteDone done);
    // Waits for every write still on its way and calls its `done`; before a run reports.
    void settle();

private:
    FetchedEvents fetch_events(const std::shared_ptr<Folder>& folder, int days_before, int days_after,
                               bool include_recurrences, const NeedsWhole& whole);
    using Outcome = std::shared_ptr<std::optional<std::exception_ptr>>;
    ApplicationFactory factory_;
    // The appointments of writes whose outcome is not known yet, for settle() to wait on;
    // those answered meanwhile are let go now and then, so a long run holds a few.
    std::vector<std::pair<std::shared_ptr<Appointment>, Outcome>> unsettled_;
    std::size_t forget_at_ = 64;
    // Each such write's `done` and, once known, its outcome, in the order of the calls.
    std::deque<std::pair<WriteDone, Outcome>> slots_;
    void tell_known();
    void keep_until_known(std::vector<std::shared_ptr<Appointment>>& made, const Outcome& outcome);
    // Runs one write with the `later` its outcome goes to; what it throws is that outcome.
    // `made` gets the appointments it writes, kept until their outcome is known.
    using Write = std::function<void(const Appointment::Done& later, std::vector<std::shared_ptr<Appointment>>& made)>;
    void write_told(WriteDone done, std::string what, const Write& write);
};

// Whether get_events kept this appointment as a reference, not read whole.
bool kept_as_reference(const Appointment& appointment);

// Whether two folder names are the same to the calendar program: letter case aside.
bool same_folder_name(const std::string& a, const std::string& b);

// Zone-less record values carry the fixed +9 h; the calendar gets value - 9 h.
// Zoned values go as their local wall-clock time (the machine's zone).
core::DateTime to_calendar_time(const core::DateTime& record_value);
// The times and kind a transfer gives the appointment of a record; `existing`: the
// appointment it updates, if any (a date-only row stays all-day where it already is).
struct RecordTimes {
    core::DateTime start, end;
    bool all_day = false;
};
RecordTimes record_times(const core::EventRecord& event, const Appointment* existing);

}  // namespace mirukare::calendar

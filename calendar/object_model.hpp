#pragma once
// The calendar object model as the service uses it: Outlook's automation objects on
// Windows, the iCalendar store elsewhere, scripted doubles in tests. Every operation
// may throw OutlookError. Handles never cross threads.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/logic_sync.hpp"

namespace mirukare::calendar {

struct OutlookError : std::runtime_error {
    // What the failure means for the rest of a run. Denied: the calendar program's security
    // refused a guarded property; Disconnected: the program is gone. After either no later
    // call can be trusted to work, so a run stops rather than counting and going on.
    enum class Kind { Other, Denied, Disconnected };

    explicit OutlookError(const std::string& what, Kind kind = Kind::Other)
        : std::runtime_error(what), kind_(kind) {}
    explicit OutlookError(const char* what, Kind kind = Kind::Other)
        : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

inline constexpr int OL_FOLDER_CALENDAR = 9;
inline constexpr int OL_APPOINTMENT_ITEM = 1;

// Where the backends keep an appointment's sync information.
inline constexpr const char* SYNC_ICAL_PROPERTY = "X-MIRUKARE-SYNCED";  // iCalendar files, CalDAV
inline constexpr const char* SYNC_USER_PROPERTY = "MirukareSynced";     // Outlook user property

class Appointment : public core::AppointmentView {
public:
    virtual std::optional<std::string> Subject() const = 0;
    virtual std::optional<std::string> Body() const = 0;
    virtual std::optional<core::DateTime> Start() const = 0;  // local wall-clock time
    virtual std::optional<core::DateTime> End() const = 0;
    virtual void SetSubject(const std::string& v) = 0;
    virtual void SetBody(const std::string& v) = 0;
    virtual void SetStart(const core::DateTime& v) = 0;  // local wall-clock time
    virtual void SetEnd(const core::DateTime& v) = 0;
    virtual void Save() = 0;
    virtual void Delete() = 0;

    // Save and Delete that may be answered later: a backend far from its server sends
    // several at once. `done` (which must not throw) is called exactly once, with the
    // failure or null: at once, from a later call on the same calendar, or from Settle().
    // A later change of the same appointment waits for the answer.
    using Done = std::function<void(std::exception_ptr)>;
    virtual void SaveThen(Done done) { now(done, [this] { Save(); }); }
    virtual void DeleteThen(Done done) { now(done, [this] { Delete(); }); }
    // Waits for the writes still on their way to this appointment's calendar and calls
    // their `done`.
    virtual void Settle() {}

    // A recurring series (a recurrence rule, Outlook's IsRecurring): the runs never write
    // or delete it as if it were one appointment.
    virtual bool IsRecurring() const { return false; }
    // An all-day appointment: Start and End are midnights, End exclusive.
    virtual bool AllDayEvent() const { return false; }
    virtual void SetAllDayEvent(bool /*all_day*/) {}
    // Whether a text read from the appointment was no valid UTF-8: each backend checks
    // its texts once, where it reads them, and repairs them (a bad sequence becomes
    // U+FFFD), so that nothing broken reaches a workbook; the import counts these.
    virtual bool TextRepaired() const { return false; }
    // The walk is done with this item: the backend may let go of what it holds open and
    // fetch the item again when it is next changed. What was read stays readable.
    virtual void Detach() {}

    // The runs' sync information (core/sync_state), kept on the appointment where users do
    // not see it: none when the backend keeps none or another program dropped it. Setting
    // empty text removes it; like the other fields it is stored on Save.
    virtual std::optional<std::string> SyncInfoText() const { return std::nullopt; }
    virtual void SetSyncInfoText(const std::string& /*text*/) {}
    // The calendar's own identity of the appointment (UID, EntryID); empty where there is
    // none (yet: Outlook assigns it on the first Save).
    virtual std::string Identity() const { return {}; }
    // When the appointment was made, where the calendar knows it (local wall clock).
    virtual std::optional<core::DateTime> CreationTime() const { return std::nullopt; }

    std::optional<std::string> subject() const final { return Subject(); }
    std::optional<std::string> body() const final { return Body(); }
    std::optional<core::DateTime> start() const final { return Start(); }
    std::optional<core::DateTime> end() const final { return End(); }
    bool text_repaired() const final { return TextRepaired(); }

private:
    template <class Write>
    static void now(const Done& done, Write write) {
        std::exception_ptr failure;
        try {
            write();
        } catch (...) {
            failure = std::current_exception();
        }
        if (done) done(failure);
    }
};

// An item the backend cannot read (a field that refuses, a file or object that does not
// parse) is never dropped from Count(): Item() or the field's getter throws OutlookError
// with the reason, and the service counts it.
class Items {
public:
    virtual ~Items() = default;
    virtual void SetIncludeRecurrences(bool include) = 0;
    virtual void Sort(const std::string& key) = 0;  // "[Start]"
    virtual std::shared_ptr<Items> Restrict(const std::string& filter) = 0;
    virtual std::shared_ptr<Appointment> Add(int item_type) = 0;  // OL_APPOINTMENT_ITEM
    virtual std::size_t Count() = 0;
    virtual std::shared_ptr<Appointment> Item(std::size_t index) = 0;  // 0-based; may throw
    // A hint before the first Sort or Restrict: the caller keeps few of the items it is
    // given, so a backend that would hold every item read may read each again when asked.
    virtual void SetReadOnDemand(bool /*on_demand*/) {}
};

class Folder {
public:
    virtual ~Folder() = default;
    virtual std::string Name() = 0;
    virtual std::vector<std::shared_ptr<Folder>> Folders() = 0;  // direct sub-folders
    virtual std::shared_ptr<Folder> AddFolder(const std::string& name, int type) = 0;
    virtual std::shared_ptr<Items> GetItems() = 0;  // a fresh collection on every call
};

class Namespace {
public:
    virtual ~Namespace() = default;
    virtual std::shared_ptr<Folder> GetDefaultFolder(int folder_type) = 0;
    virtual std::vector<std::string> Categories() = 0;
};

class Application {
public:
    virtual ~Application() = default;
    virtual std::shared_ptr<Namespace> GetNamespace(const std::string& type) = 0;  // "MAPI"
};

}  // namespace mirukare::calendar

/*
 * Keeps calendar folders and appointments in memory and exposes them through the calendar
 * object-model interfaces, so the code under test sees them as it would a real calendar.
 * MemoryCalendar owns the root folder and the shared MemoryCounts. Its factory hands out a
 * MemoryApplication, whose namespace returns that root as the default calendar folder. A folder's
 * GetItems copies its appointment list into a MemoryItems view, which sorts and restricts only its
 * own copy. Add creates an unsaved appointment that joins the folder only on Save. Folders made
 * through MemoryCalendar point at its counts, as do the views and appointments they produce, so a
 * test can check how many connections, saves and deletes happened.
 */
#pragma once
// An in-memory calendar behind the object model, for tests that need a calendar
// without files: folders, appointments, sorting and the date restriction, plus
// switches that make connecting or saving fail.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendar/object_model.hpp"
#include "calendar/outlook_service.hpp"

namespace mirukare::testing {

class MemoryFolder;

// Save bumps saves_existing or saves_new depending on whether the appointment already sits in a
// folder; Delete and each factory call bump theirs. Appointments placed with put are not counted.
struct MemoryCounts {
    int saves_new = 0, saves_existing = 0, deletes = 0, connects = 0;
};

// enable_shared_from_this lets Save push the appointment itself into its folder's list, so the
// appointment must already be owned by a shared_ptr when Save runs; Add and put both create it
// that way.
class MemoryAppointment : public calendar::Appointment,
                          public std::enable_shared_from_this<MemoryAppointment> {
public:
    std::optional<std::string> subject_, body_;
    std::optional<core::DateTime> start_, end_;
    std::optional<std::string> sync_;
    std::string identity_;  // set on the first Save when empty, as Outlook does
    std::optional<core::DateTime> created_;
    MemoryFolder* folder = nullptr;  // set once saved into a folder
    MemoryFolder* target = nullptr;  // where a new appointment goes on Save
    std::function<void(const MemoryAppointment&)> on_save;  // may throw to simulate refusal
    MemoryCounts* counts = nullptr;
    std::optional<calendar::OutlookError> read_error;  // what reading any field raises
    // Only reported through IsRecurring; Sort and Restrict ignore it.
    bool recurring = false;

    // Only these four content getters go through readable and can raise read_error; SyncInfoText,
    // Identity and CreationTime never do.
    std::optional<std::string> Subject() const override { return readable(subject_); }
    std::optional<std::string> Body() const override { return readable(body_); }
    std::optional<core::DateTime> Start() const override { return readable(start_); }
    std::optional<core::DateTime> End() const override { return readable(end_); }
    bool IsRecurring() const override { return recurring; }
    void SetSubject(const std::string& v) override { subject_ = v; }
    void SetBody(const std::string& v) override { body_ = v; }
    void SetStart(const core::DateTime& v) override { start_ = v; }
    void SetEnd(const core::DateTime& v) override { end_ = v; }
    std::optional<std::string> SyncInfoText() const override { return sync_; }
    // An empty text clears the field, so SyncInfoText then returns no value rather than an empty
    // string.
    void SetSyncInfoText(const std::string& v) override {
        if (v.empty()) sync_.reset();
        else sync_ = v;
    }
    std::string Identity() const override { return identity_; }
    std::optional<core::DateTime> CreationTime() const override { return created_; }
    void Save() override;
    void Delete() override;

private:
    // Throws a copy of read_error when one is set; otherwise returns a reference, and the getters
    // copy it into their optional results.
    template <class T>
    const T& readable(const T& field) const {
        if (read_error) throw *read_error;
        return field;
    }
};

// A snapshot of a folder's appointment pointers taken at GetItems time. Sorting and restricting
// reorder or filter this copy only, and appointments saved into the folder later are not seen by
// it.
class MemoryItems : public calendar::Items {
public:
    MemoryItems(MemoryFolder* folder, std::vector<std::shared_ptr<MemoryAppointment>> list,
                MemoryCounts* counts)
        : folder_(folder), list_(std::move(list)), counts_(counts) {}

    // Recurrences are never expanded here, so the flag has no effect.
    void SetIncludeRecurrences(bool) override {}
    void Sort(const std::string& key) override {
        // Any key other than "[Start]" raises OutlookError instead of being silently ignored.
        if (key != "[Start]") throw calendar::OutlookError("unsupported sort key " + key);
        // Items with a start come before items without one, and the stable sort keeps insertion
        // order among equal starts and among the startless. For example, starts of none, 10:00 and
        // 9:00 end up ordered 9:00, 10:00, none.
        std::stable_sort(list_.begin(), list_.end(), [](const auto& a, const auto& b) {
            if (!a->start_ || !b->start_) return a->start_.has_value() && !b->start_;
            // Only the wall field of DateTime is compared.
            return a->start_->wall < b->start_->wall;
        });
    }
    // Accepts only this exact text, with the dates written month/day/year hour:minute. Both bounds
    // are inclusive, and items with no start are always dropped.
    std::shared_ptr<calendar::Items> Restrict(const std::string& filter) override {
        int m1, d1, y1, h1, n1, m2, d2, y2, h2, n2;
        if (std::sscanf(filter.c_str(),
                        "[Start] >= '%d/%d/%d %d:%d' AND [Start] <= '%d/%d/%d %d:%d'", &m1, &d1,
                        &y1, &h1, &n1, &m2, &d2, &y2, &h2, &n2) != 10)
            throw calendar::OutlookError("restriction not understood: " + filter);
        const auto lo = core::make_datetime(y1, m1, d1, h1, n1);
        const auto hi = core::make_datetime(y2, m2, d2, h2, n2);
        // An empty result from make_datetime is treated the same as text that does not parse.
        if (!lo || !hi) throw calendar::OutlookError("restriction not understood: " + filter);
        std::vector<std::shared_ptr<MemoryAppointment>> kept;
        for (const auto& a : list_)
            if (a->start_ && !(a->start_->wall < lo->wall) && !(hi->wall < a->start_->wall))
                kept.push_back(a);
        // The narrowed view keeps the same folder and counts, so Add on it still targets the
        // original folder.
        return std::make_shared<MemoryItems>(folder_, kept, counts_);
    }
    std::shared_ptr<calendar::Appointment> Add(int item_type) override;
    std::size_t Count() override { return list_.size(); }
    // The index is zero-based, and an index past the end raises OutlookError.
    std::shared_ptr<calendar::Appointment> Item(std::size_t index) override {
        if (index >= list_.size()) throw calendar::OutlookError("no such item");
        return list_[index];
    }

private:
    MemoryFolder* folder_;
    std::vector<std::shared_ptr<MemoryAppointment>> list_;
    MemoryCounts* counts_;
};

class MemoryFolder : public calendar::Folder, public std::enable_shared_from_this<MemoryFolder> {
public:
    std::string name;
    std::vector<std::shared_ptr<MemoryFolder>> subs;
    std::vector<std::shared_ptr<MemoryAppointment>> appointments;
    MemoryCounts* counts = nullptr;
    // Copied into each appointment at Add time, so changing it later does not affect appointments
    // already added; appointments placed with put never get it.
    std::function<void(const MemoryAppointment&)> on_save;
    std::optional<std::string> delete_error;  // makes every deletion in the folder fail

    std::string Name() override { return name; }
    std::vector<std::shared_ptr<calendar::Folder>> Folders() override {
        return {subs.begin(), subs.end()};
    }
    // The folder-type argument is ignored, and every call adds a new folder even when the name
    // repeats. A new folder inherits counts but not on_save or delete_error.
    std::shared_ptr<calendar::Folder> AddFolder(const std::string& n, int) override {
        auto f = std::make_shared<MemoryFolder>();
        f->name = n;
        f->counts = counts;
        subs.push_back(f);
        return f;
    }
    std::shared_ptr<calendar::Items> GetItems() override {
        // The view holds this folder's raw pointer, so it must not outlive the folder.
        return std::make_shared<MemoryItems>(this, appointments, counts);
    }

    // Puts an appointment straight into the folder (test set-up, not counted).
    std::shared_ptr<MemoryAppointment> put(const std::string& subject, const std::string& body,
                                           std::optional<core::DateTime> start,
                                           std::optional<core::DateTime> end) {
        auto a = std::make_shared<MemoryAppointment>();
        a->subject_ = subject;
        a->body_ = body;
        a->start_ = start;
        a->end_ = end;
        // Setting folder makes a later Save count as existing and lets Delete work. No target is
        // set, so after a Delete, saving this appointment again raises "appointment has no
        // folder".
        a->folder = this;
        a->counts = counts;
        appointments.push_back(a);
        return a;
    }
};

inline std::shared_ptr<calendar::Appointment> MemoryItems::Add(int item_type) {
    if (item_type != calendar::OL_APPOINTMENT_ITEM) throw calendar::OutlookError("not an appointment");
    auto a = std::make_shared<MemoryAppointment>();
    a->target = folder_;
    a->counts = counts_;
    // Copies the folder's hook as it is now.
    a->on_save = folder_->on_save;
    return a;
}

// The hook runs first, so a hook that throws leaves the appointment, its folder and the counts
// unchanged.
inline void MemoryAppointment::Save() {
    if (on_save) on_save(*this);
    if (folder) {
        if (counts) ++counts->saves_existing;
        return;
    }
    if (!target) throw calendar::OutlookError("appointment has no folder");
    // The counter is shared by every calendar in the process, so identities keep rising across
    // tests: the first new save gets "MEM-1", the next "MEM-2". An identity that is already set is
    // kept.
    static int next_identity = 0;
    if (identity_.empty()) identity_ = "MEM-" + std::to_string(++next_identity);
    folder = target;
    if (counts) ++counts->saves_new;
    folder->appointments.push_back(shared_from_this());
}

// Removal compares pointers, so it drops this exact object. Afterwards folder is null, and a new
// Save would put the appointment back into target as a new appointment.
inline void MemoryAppointment::Delete() {
    if (!folder) throw calendar::OutlookError("appointment is not in a folder");
    if (folder->delete_error) throw calendar::OutlookError(*folder->delete_error);
    auto& list = folder->appointments;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& a) { return a.get() == this; }),
               list.end());
    folder = nullptr;
    if (counts) ++counts->deletes;
}

class MemoryNamespace : public calendar::Namespace {
public:
    explicit MemoryNamespace(std::shared_ptr<MemoryFolder> root) : root_(std::move(root)) {}
    // Every calendar request returns the same root, and any other folder type raises OutlookError.
    std::shared_ptr<calendar::Folder> GetDefaultFolder(int type) override {
        if (type != calendar::OL_FOLDER_CALENDAR) throw calendar::OutlookError("not a calendar");
        return root_;
    }
    std::vector<std::string> Categories() override { return {}; }

private:
    std::shared_ptr<MemoryFolder> root_;
};

class MemoryApplication : public calendar::Application {
public:
    explicit MemoryApplication(std::shared_ptr<MemoryFolder> root) : root_(std::move(root)) {}
    // The namespace name is ignored; each call builds a new namespace over the same root.
    std::shared_ptr<calendar::Namespace> GetNamespace(const std::string&) override {
        return std::make_shared<MemoryNamespace>(root_);
    }

private:
    std::shared_ptr<MemoryFolder> root_;
};

// The calendar: a default folder "予定表" with sub-folders. connect_error makes every
// connection fail with that text.
class MemoryCalendar {
public:
    std::shared_ptr<MemoryFolder> root = std::make_shared<MemoryFolder>();
    MemoryCounts counts;
    std::optional<std::string> connect_error;

    MemoryCalendar() {
        root->name = "予定表";
        // The root holds a raw pointer into this object, so the calendar must outlive everything
        // built from it.
        root->counts = &counts;
    }
    std::shared_ptr<MemoryFolder> add_sub(const std::string& name) {
        // The cast holds because AddFolder always creates a MemoryFolder.
        return std::static_pointer_cast<MemoryFolder>(root->AddFolder(name, calendar::OL_FOLDER_CALENDAR));
    }
    calendar::ApplicationFactory factory() {
        // Captures this, so the factory must not be called after the calendar is gone. connects is
        // bumped before connect_error is checked, so failed attempts are counted too.
        return [this]() -> std::shared_ptr<calendar::Application> {
            ++counts.connects;
            if (connect_error) throw calendar::OutlookError(*connect_error);
            return std::make_shared<MemoryApplication>(root);
        };
    }
};

}  // namespace mirukare::testing

/*
 * Records, in a dry run, what a run would change in the calendar, without changing it.
 * DryRunRecorder::wrap puts a Trial wrapper around the application that the real factory returns.
 * Each wrapper passes reads to the real object and wraps every folder, item list and appointment
 * it hands out, so the run reaches appointments only through TrialAppointment. Setters keep their
 * values inside that wrapper. Save and Delete append a PlannedChange to the one ChangeLog that all
 * wrappers share through a shared_ptr. ChangeLog packs each change as bytes into large string
 * chunks, which each() later decodes in order.
 */
#include "cli/dry_run_model.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace mirukare::cli {

namespace {

// A chunk reserves 1 MiB; a record larger than that gets a chunk of its own size.
constexpr std::size_t CHUNK = std::size_t{1} << 20;

void put_bytes(std::string& out, const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }

// Reads a T from possibly unaligned bytes by copying, then advances p past it. Values are written
// and read in the machine's own byte order, which holds because only each() in this process reads
// what add wrote.
template <class T>
T get(const char*& p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

// Layout: a presence byte; if it is set, 8 bytes of wall-clock microseconds, then an offset
// presence byte and, if that is set, 8 bytes of minutes. Example: a time with an offset takes
// 1+8+1+8 = 18 bytes, one without an offset takes 10, and a missing time takes 1.
void put_time(std::string& out, const std::optional<core::DateTime>& dt) {
    out.push_back(dt ? 1 : 0);
    if (!dt) return;
    const std::int64_t micros = dt->wall.time_since_epoch().count();
    put_bytes(out, &micros, sizeof micros);
    out.push_back(dt->offset ? 1 : 0);
    if (!dt->offset) return;
    const std::int64_t minutes = dt->offset->count();
    put_bytes(out, &minutes, sizeof minutes);
}

// Reverses put_time field for field; the reads must come in exactly the order of the writes.
std::optional<core::DateTime> get_time(const char*& p) {
    if (!*p++) return std::nullopt;
    core::DateTime dt;
    dt.wall = core::LocalTime(core::Micros(get<std::int64_t>(p)));
    if (*p++) dt.offset = std::chrono::minutes(get<std::int64_t>(p));
    return dt;
}

}  // namespace

// A record: the kind, the subject's length and bytes, then start and end.
void ChangeLog::add(const PlannedChange& change) {
    // Example: a kind byte, an 8-byte length, a 6-byte subject and two times with offsets of 18
    // bytes each make a 1+8+6+18+18 = 51-byte record.
    std::string rec;
    rec.push_back(static_cast<char>(change.kind));
    const std::uint64_t length = change.subject.size();
    put_bytes(rec, &length, sizeof length);
    rec += change.subject;
    put_time(rec, change.start);
    put_time(rec, change.end);
    // A record is never split across chunks. If it does not fit in the room the current chunk
    // reserved, a new chunk starts, so each() can decode every chunk on its own. Appending within
    // the capacity does not reallocate the chunk.
    if (chunks_.empty() || chunks_.back().size() + rec.size() > chunks_.back().capacity()) {
        chunks_.emplace_back();
        chunks_.back().reserve(std::max(CHUNK, rec.size()));
    }
    chunks_.back() += rec;
    // Counts are kept per kind, so count() needs no pass over the chunks.
    ++counts_[change.kind];
}

void ChangeLog::each(const std::function<void(const PlannedChange&)>& f) const {
    for (const auto& chunk : chunks_) {
        const char* p = chunk.data();
        const char* end = p + chunk.size();
        while (p < end) {
            // Fields are read in the order add wrote them: kind, 8-byte length, subject bytes,
            // start, end.
            PlannedChange c{static_cast<PlannedChange::Kind>(*p++), {}, {}, {}};
            const auto length = static_cast<std::size_t>(get<std::uint64_t>(p));
            c.subject.assign(p, length);
            p += length;
            c.start = get_time(p);
            c.end = get_time(p);
            f(c);
        }
    }
}

namespace {

using Changes = std::shared_ptr<ChangeLog>;

// Wraps one appointment. Set values shadow the inner ones and are never written to the real item.
// inner_ is null for an appointment created through TrialItems::Add, so each getter then falls
// back to empty.
class TrialAppointment : public calendar::Appointment {
public:
    TrialAppointment(std::shared_ptr<calendar::Appointment> inner, Changes changes)
        : inner_(std::move(inner)), changes_(std::move(changes)) {}

    std::optional<std::string> Subject() const override {
        return subject_ ? subject_ : inner_ ? inner_->Subject() : std::nullopt;
    }
    std::optional<std::string> Body() const override {
        return body_ ? body_ : inner_ ? inner_->Body() : std::nullopt;
    }
    std::optional<core::DateTime> Start() const override {
        return start_ ? start_ : inner_ ? inner_->Start() : std::nullopt;
    }
    std::optional<core::DateTime> End() const override {
        return end_ ? end_ : inner_ ? inner_->End() : std::nullopt;
    }
    std::optional<std::string> SyncInfoText() const override {
        // An empty stored text stands for removed sync info and reads back as none instead of the
        // inner value.
        if (sync_) return sync_->empty() ? std::nullopt : sync_;
        return inner_ ? inner_->SyncInfoText() : std::nullopt;
    }
    std::string Identity() const override { return inner_ ? inner_->Identity() : std::string(); }
    std::optional<core::DateTime> CreationTime() const override {
        return inner_ ? inner_->CreationTime() : std::nullopt;
    }
    bool TextRepaired() const override { return inner_ && inner_->TextRepaired(); }
    bool IsRecurring() const override { return inner_ && inner_->IsRecurring(); }
    // A set flag wins; otherwise the inner appointment's flag is used, or false for a new
    // appointment.
    bool AllDayEvent() const override { return all_day_ ? *all_day_ : inner_ && inner_->AllDayEvent(); }
    void SetAllDayEvent(bool v) override { all_day_ = v; }
    void SetSubject(const std::string& v) override { subject_ = v; }
    void SetBody(const std::string& v) override { body_ = v; }
    void SetStart(const core::DateTime& v) override { start_ = v; }
    void SetEnd(const core::DateTime& v) override { end_ = v; }
    void SetSyncInfoText(const std::string& v) override { sync_ = v; }
    // Records the appointment as it would stand after this save, with set values laid over the
    // inner ones. An appointment with an inner item records Update, and one from Add records
    // Create. The inner Save is never called.
    void Save() override {
        changes_->add({inner_ && !saved_new_ ? PlannedChange::Update : PlannedChange::Create,
                       Subject().value_or(""), Start(), End()});
        if (!inner_) saved_new_ = true;
    }
    // Records a deletion with the current subject and times; the inner item is left as it is.
    void Delete() override {
        changes_->add({PlannedChange::Delete, Subject().value_or(""), Start(), End()});
    }
    // Detach is passed on to the inner item, unlike Save and Delete.
    void Detach() override {
        if (inner_) inner_->Detach();
    }

private:
    std::shared_ptr<calendar::Appointment> inner_;  // none for an appointment the run adds
    Changes changes_;
    std::optional<std::string> subject_, body_;
    std::optional<core::DateTime> start_, end_;
    std::optional<std::string> sync_;  // empty: removed
    std::optional<bool> all_day_;
    bool saved_new_ = false;
};

class TrialItems : public calendar::Items {
public:
    TrialItems(std::shared_ptr<calendar::Items> inner, Changes changes)
        : inner_(std::move(inner)), changes_(std::move(changes)) {}
    void SetIncludeRecurrences(bool include) override { inner_->SetIncludeRecurrences(include); }
    void Sort(const std::string& key) override { inner_->Sort(key); }
    // Restricted lists are wrapped too, so items found through a filter also record their changes
    // instead of making them.
    std::shared_ptr<calendar::Items> Restrict(const std::string& filter) override {
        return std::make_shared<TrialItems>(inner_->Restrict(filter), changes_);
    }
    // Only appointments can be made. The new item has no inner object, so its Save records a
    // Create.
    std::shared_ptr<calendar::Appointment> Add(int item_type) override {
        if (item_type != calendar::OL_APPOINTMENT_ITEM)
            throw calendar::OutlookError("予定以外のアイテムは作成できません");
        return std::make_shared<TrialAppointment>(nullptr, changes_);
    }
    std::size_t Count() override { return inner_->Count(); }
    std::shared_ptr<calendar::Appointment> Item(std::size_t index) override {
        return std::make_shared<TrialAppointment>(inner_->Item(index), changes_);
    }

private:
    std::shared_ptr<calendar::Items> inner_;
    Changes changes_;
};

class TrialFolder : public calendar::Folder {
public:
    TrialFolder(std::shared_ptr<calendar::Folder> inner, Changes changes)
        : inner_(std::move(inner)), changes_(std::move(changes)) {}
    std::string Name() override { return inner_->Name(); }
    std::vector<std::shared_ptr<calendar::Folder>> Folders() override {
        std::vector<std::shared_ptr<calendar::Folder>> out;
        for (auto& f : inner_->Folders()) out.push_back(std::make_shared<TrialFolder>(f, changes_));
        return out;
    }
    // Creating a calendar folder is refused with an error rather than recorded.
    std::shared_ptr<calendar::Folder> AddFolder(const std::string&, int) override {
        throw calendar::OutlookError("試行ではカレンダーを作成しません");
    }
    std::shared_ptr<calendar::Items> GetItems() override {
        return std::make_shared<TrialItems>(inner_->GetItems(), changes_);
    }

private:
    std::shared_ptr<calendar::Folder> inner_;
    Changes changes_;
};

class TrialNamespace : public calendar::Namespace {
public:
    TrialNamespace(std::shared_ptr<calendar::Namespace> inner, Changes changes)
        : inner_(std::move(inner)), changes_(std::move(changes)) {}
    // A null folder from the inner namespace stays null, so the run sees a missing folder just as
    // it would without the trial.
    std::shared_ptr<calendar::Folder> GetDefaultFolder(int folder_type) override {
        auto f = inner_->GetDefaultFolder(folder_type);
        return f ? std::make_shared<TrialFolder>(f, changes_) : nullptr;
    }
    std::vector<std::string> Categories() override { return inner_->Categories(); }

private:
    std::shared_ptr<calendar::Namespace> inner_;
    Changes changes_;
};

class TrialApplication : public calendar::Application {
public:
    TrialApplication(std::shared_ptr<calendar::Application> inner, Changes changes)
        : inner_(std::move(inner)), changes_(std::move(changes)) {}
    std::shared_ptr<calendar::Namespace> GetNamespace(const std::string& type) override {
        auto ns = inner_->GetNamespace(type);
        return ns ? std::make_shared<TrialNamespace>(ns, changes_) : nullptr;
    }

private:
    std::shared_ptr<calendar::Application> inner_;
    Changes changes_;
};

}  // namespace

// The lambda holds its own copy of the shared_ptr to the log, so every application it makes
// records into the recorder's one log. A null application from the inner factory stays null.
calendar::ApplicationFactory DryRunRecorder::wrap(calendar::ApplicationFactory inner) {
    return [inner = std::move(inner), changes = changes_]() -> std::shared_ptr<calendar::Application> {
        auto app = inner();
        return app ? std::make_shared<TrialApplication>(app, changes) : nullptr;
    };
}

}  // namespace mirukare::cli

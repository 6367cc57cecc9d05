#include "calendar/outlook_service.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/column_match.hpp"
#include "core/diagnostics.hpp"

#ifdef _WIN32
#include "calendar/com_backend.hpp"
#else
#include "calendar/caldav_backend.hpp"
#include "calendar/ical_store.hpp"
#endif

namespace mirukare::calendar {

// --- ManagedEvents --------------------------------------------------------------------

std::size_t ManagedEvents::slot_of(const std::string& id) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string>{}(id) & mask;
    while (slots_[i] && entries_[slots_[i] - 1].first != id) i = (i + 1) & mask;
    return i;
}

void ManagedEvents::put(const std::string& id, std::shared_ptr<Appointment> appointment) {
    // At most half the slots in use keeps the probes short.
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        std::vector<std::uint32_t> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(16, old.size() * 2), 0);
        for (std::size_t k = 0; k < entries_.size(); ++k)
            slots_[slot_of(entries_[k].first)] = static_cast<std::uint32_t>(k + 1);
    }
    const std::size_t s = slot_of(id);
    if (slots_[s]) {
        entries_[slots_[s] - 1].second = std::move(appointment);
        return;
    }
    entries_.emplace_back(id, std::move(appointment));
    slots_[s] = static_cast<std::uint32_t>(entries_.size());
}

std::shared_ptr<Appointment> ManagedEvents::find(const std::string& id) const {
    if (slots_.empty()) return nullptr;
    const std::size_t s = slot_of(id);
    return slots_[s] ? entries_[slots_[s] - 1].second : nullptr;
}

// --- backend selection ----------------------------------------------------------------

namespace {
std::mutex& factory_mutex() {
    static std::mutex m;
    return m;
}
ApplicationFactory& factory_override() {
    static ApplicationFactory f;
    return f;
}
}  // namespace

ApplicationFactory default_application_factory() {
    {
        std::lock_guard lock(factory_mutex());
        if (factory_override()) return factory_override();
    }
#ifdef _WIN32
    return [] { return com_attach_or_start(); };
#else
    return [] {
        if (auto url = caldav_url()) return open_caldav(*url);
        return open_store();
    };
#endif
}

void set_default_application_factory(ApplicationFactory factory) {
    std::lock_guard lock(factory_mutex());
    factory_override() = std::move(factory);
}

core::RunLock::Outcome lock_default_store(std::optional<core::RunLock>& out) {
    {
        std::lock_guard lock(factory_mutex());
        if (factory_override()) return core::RunLock::Outcome::Acquired;
    }
#ifdef _WIN32
    // Outlook's store has no folder of ours: one lock per user session will do.
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::temp_directory_path(ec) / "mirukare-outlook.lock";
    if (ec) return core::RunLock::Outcome::Unavailable;
    return core::RunLock::try_acquire(file, out);
#else
    const std::filesystem::path dir = store_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto outcome = core::RunLock::try_acquire(dir / ".mirukare-lock", out);
    if (outcome == core::RunLock::Outcome::Acquired) remove_stale_store_temps(dir);
    return outcome;
#endif
}

#ifndef _WIN32
bool co_initialize() {
    return true;
}
void co_uninitialize() {}
#endif

// --- time at the gateway --------------------------------------------------------------

core::DateTime to_calendar_time(const core::DateTime& record_value) {
    if (!record_value.has_zone()) return core::add_seconds(record_value, -9 * 3600);
    using namespace std::chrono;
    const auto fraction = record_value.wall - floor<seconds>(record_value.wall);
    const auto utc = floor<seconds>(record_value.wall) - *record_value.offset;
    const std::time_t tt = static_cast<std::time_t>(utc.time_since_epoch().count());
    std::tm tm{};
#ifdef _WIN32
    const bool ok = localtime_s(&tm, &tt) == 0;
#else
    const bool ok = localtime_r(&tt, &tm) != nullptr;
#endif
    if (!ok) throw OutlookError("日時を現地時刻に変換できません");
    auto local = core::make_datetime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                     tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec);
    if (!local) throw OutlookError("日時を現地時刻に変換できません");
    local->wall += fraction;
    return *local;
}

// --- OutlookService -------------------------------------------------------------------

OutlookService::OutlookService() = default;

OutlookService::OutlookService(ApplicationFactory factory) : factory_(std::move(factory)) {}

std::shared_ptr<Namespace> OutlookService::_get_namespace() {
    try {
        const ApplicationFactory factory = factory_ ? factory_ : default_application_factory();
        std::shared_ptr<Application> app = factory();
        if (!app) throw OutlookError("アプリケーションを取得できません");
        return app->GetNamespace("MAPI");
    } catch (const std::exception& e) {
        throw OutlookError(std::string("Outlook接続失敗: ") + e.what());
    }
}

std::vector<CalendarEntry> OutlookService::get_calendars() {
    std::shared_ptr<Namespace> ns = _get_namespace();
    if (!ns) throw OutlookError("Outlook接続失敗");
    std::shared_ptr<Folder> root = ns->GetDefaultFolder(OL_FOLDER_CALENDAR);
    if (!root) throw OutlookError("予定表が見つかりません");
    const std::string root_name = root->Name();
    std::vector<CalendarEntry> out{{root, root_name}};
    for (auto& sub : root->Folders()) {
        std::string name = root_name + " / " + sub->Name();
        out.push_back({std::move(sub), std::move(name)});
    }
    return out;
}

CreateCalendarResult OutlookService::create_calendar(const std::string& folder_name) {
    std::shared_ptr<Namespace> ns = _get_namespace();
    if (!ns) return {false, nullptr, "Outlook接続に失敗しました"};
    std::shared_ptr<Folder> root = ns->GetDefaultFolder(OL_FOLDER_CALENDAR);
    if (!root) throw OutlookError("予定表が見つかりません");
    for (auto& sub : root->Folders())
        if (sub->Name() == folder_name) return {false, sub, "既に存在します: " + folder_name};
    std::shared_ptr<Folder> created = root->AddFolder(folder_name, OL_FOLDER_CALENDAR);
    return {true, std::move(created), "予定表を作成しました: " + folder_name};
}

std::vector<std::string> OutlookService::get_outlook_categories() {
    try {
        std::shared_ptr<Namespace> ns = _get_namespace();
        if (!ns) return {};
        return ns->Categories();
    } catch (...) {
        return {};
    }
}

std::pair<ManagedEvents, std::vector<std::shared_ptr<Appointment>>> OutlookService::get_events(
    const std::shared_ptr<Folder>& folder, int days_before, int days_after,
    bool include_recurrences) {
    std::shared_ptr<Items> items = folder->GetItems();
    items->SetIncludeRecurrences(include_recurrences);
    items->Sort("[Start]");

    const core::DateTime now = core::wall_clock_only(core::now_local());
    const auto lower = core::add_seconds(now, -86400LL * days_before);
    const auto upper = core::add_seconds(now, 86400LL * days_after);
    const std::string filter = "[Start] >= '" + core::format_datetime(lower, "%m/%d/%Y %H:%M") +
                               "' AND [Start] <= '" +
                               core::format_datetime(upper, "%m/%d/%Y %H:%M") + "'";

    std::shared_ptr<Items> window;
    try {
        window = items->Restrict(filter);
    } catch (const std::exception&) {
        window = folder->GetItems();
        window->Sort("[Start]");
    }

    ManagedEvents managed;
    std::vector<std::shared_ptr<Appointment>> unmanaged;
    const std::size_t count = window->Count();
    for (std::size_t i = 0; i < count; ++i) {
        try {
            std::shared_ptr<Appointment> item = window->Item(i);
            if (!item) continue;
            const auto id = core::extract_id(item->Body().value_or(""));
            if (id && !id->empty())
                managed.put(*id, std::move(item));
            else
                unmanaged.push_back(std::move(item));
        } catch (const std::exception&) {
            // An unreadable item is left out; the rest of the calendar still counts.
        }
    }
    return {std::move(managed), std::move(unmanaged)};
}

namespace {
void write_fields(Appointment& a, const core::EventRecord& event) {
    a.SetSubject(event.title);
    a.SetStart(to_calendar_time(event.start_date));
    a.SetEnd(to_calendar_time(event.end_date));
    a.SetBody(event.body);
    a.Save();
}

bool same_time(const std::optional<core::DateTime>& stored, const core::DateTime& wanted) {
    return stored && core::wall_clock_only(*stored) == core::wall_clock_only(wanted);
}

// Whether saving the record would change nothing the record carries.
bool already_equal(const Appointment& a, const core::EventRecord& event) {
    const auto subject = a.Subject();
    const auto body = a.Body();
    return subject && *subject == event.title && body && core::unify_line_ends(*body) == core::unify_line_ends(event.body) &&
           same_time(a.Start(), to_calendar_time(event.start_date)) &&
           same_time(a.End(), to_calendar_time(event.end_date));
}
}  // namespace

void OutlookService::create_event(const std::shared_ptr<Folder>& folder,
                                  const core::EventRecord& event) {
    try {
        std::shared_ptr<Appointment> a = folder->GetItems()->Add(OL_APPOINTMENT_ITEM);
        if (!a) throw OutlookError("予定を追加できません");
        write_fields(*a, event);
    } catch (const std::exception& e) {
        core::diag("[OutlookService.create_event] 作成に失敗しました (" + event.title +
                   "): " + e.what());
        throw;
    }
}

bool OutlookService::update_event(const std::shared_ptr<Appointment>& appointment,
                                  const core::EventRecord& event) {
    try {
        if (!appointment) throw OutlookError("予定がありません");
        // An unchanged appointment is not written: no needless sync traffic, no conflicts.
        if (already_equal(*appointment, event)) return false;
        write_fields(*appointment, event);
        return true;
    } catch (const std::exception& e) {
        core::diag("[OutlookService.update_event] 更新に失敗しました (" + event.title +
                   "): " + e.what());
        throw;
    }
}

bool OutlookService::delete_event(const std::shared_ptr<Appointment>& appointment) {
    try {
        if (!appointment) return false;
        appointment->Delete();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace mirukare::calendar

#include "calendar/outlook_service.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/column_match.hpp"
#include "core/constants.hpp"
#include "core/diagnostics.hpp"
#include "core/utf8.hpp"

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

std::optional<std::size_t> ManagedEvents::position(const std::string& id) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t s = slot_of(id);
    return slots_[s] ? std::optional<std::size_t>(slots_[s] - 1) : std::nullopt;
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

// --- OutlookService ---------------------------------------------------------------------

namespace {
// Letters in either case, ASCII and full-width, as the calendar program compares names.
char32_t fold_case(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
    if (c >= U'\uFF21' && c <= U'\uFF3A') return c + (U'\uFF41' - U'\uFF21');
    return c;
}
}  // namespace

bool same_folder_name(const std::string& a, const std::string& b) {
    const std::u32string x = core::decode_utf8(a), y = core::decode_utf8(b);
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char32_t p, char32_t q) {
               return fold_case(p) == fold_case(q);
           });
}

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
    // Outlook refuses a second folder whose name differs only in letter case.
    for (auto& sub : root->Folders())
        if (same_folder_name(sub->Name(), folder_name)) return {false, sub, "既に存在します: " + folder_name};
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

namespace {

// Outlook's filter syntax (DASL) for "the plain-text body mentions the tag". A superset of
// the managed items: the body is still read and checked for each item it keeps.
std::string managed_body_filter() {
    const std::string_view tag = core::MANAGED_TAG;
    return "@SQL=\"urn:schemas:httpmail:textdescription\" LIKE '%" +
           std::string(tag.substr(1, tag.size() - 2)) + "%'";
}

// An appointment of the window that get_events did not keep whole: its place in the
// window and a digest of its ID. Any call reads it whole again, once, and checks that
// the place still holds the same appointment.
class Reference final : public Appointment {
public:
    Reference(std::shared_ptr<Items> window, std::size_t index, const std::string& id)
        : window_(std::move(window)), index_(index), id_digest_(digest(id)) {}

    std::optional<std::string> Subject() const override { return whole().Subject(); }
    std::optional<std::string> Body() const override { return whole().Body(); }
    std::optional<core::DateTime> Start() const override { return whole().Start(); }
    std::optional<core::DateTime> End() const override { return whole().End(); }
    void SetSubject(const std::string& v) override { whole().SetSubject(v); }
    void SetBody(const std::string& v) override { whole().SetBody(v); }
    void SetStart(const core::DateTime& v) override { whole().SetStart(v); }
    void SetEnd(const core::DateTime& v) override { whole().SetEnd(v); }
    void Save() override { whole().Save(); }
    void Delete() override { whole().Delete(); }
    void SaveThen(Done done) override { whole().SaveThen(std::move(done)); }
    void DeleteThen(Done done) override { whole().DeleteThen(std::move(done)); }
    void Settle() override { whole().Settle(); }
    bool IsRecurring() const override { return whole().IsRecurring(); }
    bool AllDayEvent() const override { return whole().AllDayEvent(); }
    void SetAllDayEvent(bool all_day) override { whole().SetAllDayEvent(all_day); }
    bool TextRepaired() const override { return whole().TextRepaired(); }
    void Detach() override {
        if (whole_) whole_->Detach();
    }
    std::optional<std::string> SyncInfoText() const override { return whole().SyncInfoText(); }
    void SetSyncInfoText(const std::string& text) override { whole().SetSyncInfoText(text); }
    std::string Identity() const override { return whole().Identity(); }
    std::optional<core::DateTime> CreationTime() const override { return whole().CreationTime(); }

private:
    static std::uint32_t digest(const std::string& id) {
        return static_cast<std::uint32_t>(std::hash<std::string>{}(id));
    }

    Appointment& whole() const {
        if (!whole_) {
            std::shared_ptr<Appointment> a = window_->Item(index_);
            const auto id = a ? core::extract_id(a->Body()) : std::nullopt;
            if (!id || digest(*id) != id_digest_)
                throw OutlookError("予定が読み込みの途中で変わりました。もう一度実行してください");
            whole_ = std::move(a);
        }
        return *whole_;
    }

    std::shared_ptr<Items> window_;
    std::size_t index_;
    std::uint32_t id_digest_;
    mutable std::shared_ptr<Appointment> whole_;
};

}  // namespace

bool kept_as_reference(const Appointment& appointment) {
    return dynamic_cast<const Reference*>(&appointment) != nullptr;
}

FetchedEvents OutlookService::get_events(const std::shared_ptr<Folder>& folder, int days_before,
                                         int days_after, bool include_recurrences) {
    return fetch_events(folder, days_before, days_after, include_recurrences, {});
}

FetchedEvents OutlookService::get_events(const std::shared_ptr<Folder>& folder, const NeedsWhole& whole) {
    return fetch_events(folder, MAX_FETCH_DAYS, MAX_FETCH_DAYS, false, whole);
}

FetchedEvents OutlookService::fetch_events(const std::shared_ptr<Folder>& folder, int days_before,
                                           int days_after, bool include_recurrences, const NeedsWhole& whole) {
    // Outlook's documented order: sort by start, then include recurrences, then restrict.
    std::shared_ptr<Items> items = folder->GetItems();
    items->SetReadOnDemand(static_cast<bool>(whole));
    items->Sort("[Start]");
    items->SetIncludeRecurrences(include_recurrences);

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
        window->SetReadOnDemand(static_cast<bool>(whole));
        window->Sort("[Start]");
    }
    items.reset();  // the window holds what it keeps
    // Where the backend can leave out the items whose body cannot carry an ID, their
    // bodies are never read: Outlook guards that property, and reading it costs a call.
    try {
        if (auto narrowed = window->Restrict(managed_body_filter())) window = std::move(narrowed);
    } catch (const std::exception&) {
    }

    FetchedEvents out;
    std::map<std::string, std::vector<std::shared_ptr<Appointment>>> holders;  // the second and later of an ID
    int in_a_row = 0;
    const auto unreadable = [&](const std::string& why) {
        if (out.unreadable++ == 0) out.first_unreadable = why;
        if (++in_a_row >= MAX_UNREADABLE_IN_A_ROW)
            throw OutlookError("予定表を最後まで読み込めませんでした: " + std::to_string(in_a_row) +
                               " 件続けて予定を読み込めません（最初の理由: " + out.first_unreadable + "）");
    };
    const std::size_t count = window->Count();
    for (std::size_t i = 0; i < count; ++i) {
        try {
            std::shared_ptr<Appointment> item = window->Item(i);
            if (!item) {
                unreadable("予定を取得できません（" + std::to_string(i + 1) + " 件目）");
                continue;
            }
            const auto id = core::extract_id(item->Body().value_or(""));
            if (id && !id->empty()) {
                // Read whole while it is open: the runs need these, and a backend that lets
                // the item go would otherwise have to open it again.
                if (!item->Start()) {
                    unreadable("開始日時を読み取れません（ID: " + *id + "）");
                    continue;
                }
                item->Subject();
                item->End();
                item->IsRecurring();
                item->AllDayEvent();
                item->SyncInfoText();
                item->Detach();
                if (out.managed.contains(*id)) {
                    holders[*id].push_back(std::move(item));
                } else {
                    // What the caller has no use for is not held: a large calendar whole
                    // would cost several times the workbook.
                    bool lean = false;
                    if (whole) {
                        try {
                            lean = !whole(*id, item);
                        } catch (const std::exception&) {
                        }
                    }
                    if (lean) out.managed.put(*id, std::make_shared<Reference>(window, i, *id));
                    else out.managed.put(*id, std::move(item));
                }
            } else {
                item->Detach();
                out.unmanaged.push_back(std::move(item));
            }
            in_a_row = 0;
        } catch (const OutlookError& e) {
            // A refusal or a lost connection holds for every later item too.
            if (e.kind() != OutlookError::Kind::Other) throw;
            unreadable(e.what());
        } catch (const std::exception& e) {
            unreadable(e.what());
        }
    }
    for (auto& [id, more] : holders) {
        more.insert(more.begin(), out.managed.find(id));
        std::vector<core::IdHolder> held;
        for (const auto& a : more) {
            const auto text = a->SyncInfoText();
            held.push_back({a->Identity(), text ? core::decode_sync_info(*text) : std::nullopt, a->CreationTime()});
        }
        const std::size_t keeper = core::choose_id_keeper(held);
        out.managed.put(id, more[keeper]);
        for (std::size_t k = 0; k < more.size(); ++k)
            if (k != keeper) out.copies.push_back(std::move(more[k]));
    }
    return out;
}

namespace {

core::DateTime midnight(const core::DateTime& dt) {
    const auto f = core::fields_of(dt);
    return *core::make_datetime(f.year, f.month, f.day);
}

// A date-only row stays all-day where its appointment already is: a title edit in the
// sheet does not turn a day into a timed appointment.
bool goes_all_day(const Appointment* existing, const core::EventRecord& event) {
    return event.all_day || (event.date_only && existing && existing->AllDayEvent());
}

struct CalendarTimes {
    core::DateTime start, end;
};

// The times the calendar gets; all-day: the midnights of the first day and of the day
// after the last.
CalendarTimes calendar_times(const core::EventRecord& event, bool all_day) {
    const core::DateTime start = to_calendar_time(event.start_date), end = to_calendar_time(event.end_date);
    if (!all_day) return {start, end};
    const core::DateTime first = midnight(start);
    const core::DateTime last = std::max(midnight(end), first, [](const auto& a, const auto& b) { return a.wall < b.wall; });
    return {first, core::add_seconds(last, 86400)};
}

// Saves now, or sends the save and tells `later` its outcome.
void save(Appointment& a, const Appointment::Done* later) {
    if (later) a.SaveThen(*later);
    else a.Save();
}

void write_fields(Appointment& a, const core::EventRecord& event, bool all_day,
                  const Appointment::Done* later = nullptr) {
    const CalendarTimes t = calendar_times(event, all_day);
    a.SetSubject(event.title);
    // All-day first: the object model fits the times to it.
    if (all_day || a.AllDayEvent()) a.SetAllDayEvent(all_day);
    a.SetStart(t.start);
    a.SetEnd(t.end);
    a.SetBody(event.body);
    save(a, later);
}

// Compared to the minute: Outlook keeps no seconds, so a value with seconds would
// otherwise differ on every run.
bool same_time(const std::optional<core::DateTime>& stored, const core::DateTime& wanted) {
    using std::chrono::floor;
    using std::chrono::minutes;
    return stored && floor<minutes>(core::wall_clock_only(*stored).wall) ==
                         floor<minutes>(core::wall_clock_only(wanted).wall);
}

// The details of a body in our layout: what follows the tag line and the ID line.
std::string_view details_in(std::string_view body) {
    const std::string tag = std::string(core::MANAGED_TAG) + "\n";
    if (!body.starts_with(tag)) return body;
    const auto id_end = body.find('\n', tag.size());
    return id_end == std::string_view::npos ? std::string_view() : body.substr(id_end + 1);
}

// A text longer than a cell holds never came from the row: the import left that cell as
// it was, so the row must not shorten the appointment now.
core::EventRecord keeping_long_texts(const std::optional<std::string>& subject, const std::optional<std::string>& body,
                                     const core::EventRecord& event) {
    core::EventRecord out = event;
    if (subject && core::utf16_length(*subject) > core::MAX_CELL_TEXT) out.title = *subject;
    if (body && core::utf16_length(details_in(core::unify_line_ends(*body))) > core::MAX_CELL_TEXT) out.body = *body;
    return out;
}

// Sets only the fields whose value differs, so what the user formatted in a field we do
// not change (a rich body under a new title) survives; saves only when one was set, and
// says whether it did.
bool write_changed_fields(Appointment& a, const core::EventRecord& event, bool all_day,
                          const OutlookService::UpdateScope& scope, const Appointment::Done* later = nullptr) {
    const auto wants = [&](core::SyncField f) {
        return !scope.only || std::find(scope.only->begin(), scope.only->end(), f) != scope.only->end();
    };
    bool changed = false;
    const auto subject = a.Subject();
    if (wants(core::SyncField::Title) && (!subject || *subject != event.title)) {
        a.SetSubject(event.title);
        changed = true;
    }
    if (!wants(core::SyncField::AllDay)) all_day = a.AllDayEvent();
    CalendarTimes t = calendar_times(event, all_day);
    // A time left to the calendar keeps what the calendar holds.
    if (const auto held = a.Start(); held && !wants(core::SyncField::Start)) t.start = *held;
    if (const auto held = a.End(); held && !wants(core::SyncField::End)) t.end = *held;
    // All-day first: the object model fits the times to it.
    const bool day_kind_changed = a.AllDayEvent() != all_day;
    if (day_kind_changed) {
        a.SetAllDayEvent(all_day);
        changed = true;
    }
    // Setting the start moves the end with it in Outlook: the end is set again after it.
    if (day_kind_changed || !same_time(a.Start(), t.start) || !same_time(a.End(), t.end)) {
        a.SetStart(t.start);
        a.SetEnd(t.end);
        changed = true;
    }
    const auto body = a.Body();
    if (wants(core::SyncField::Details) &&
        (!body || core::unify_line_ends(*body) != core::unify_line_ends(event.body))) {
        a.SetBody(event.body);
        changed = true;
    }
    bool sync_changed = false;
    if (scope.sync_text && (changed || !scope.sync_with_fields_only) &&
        a.SyncInfoText().value_or("") != *scope.sync_text) {
        a.SetSyncInfoText(*scope.sync_text);
        sync_changed = true;
    }
    if (changed || sync_changed) save(a, later);
    else if (later) (*later)(nullptr);  // nothing to write: done
    return changed;
}
}  // namespace

RecordTimes record_times(const core::EventRecord& event, const Appointment* existing) {
    const bool all_day = goes_all_day(existing, event);
    const CalendarTimes t = calendar_times(event, all_day);
    return {t.start, t.end, all_day};
}

namespace {
// The appointment made and written; its save answered later where `later` is given.
// `made` keeps it from the moment it exists.
std::shared_ptr<Appointment> make_event(const std::shared_ptr<Folder>& folder, const core::EventRecord& event,
                                        const OutlookService::SyncTextOf& sync_text, const Appointment::Done* later,
                                        std::vector<std::shared_ptr<Appointment>>* made) {
    std::shared_ptr<Appointment> a = folder->GetItems()->Add(OL_APPOINTMENT_ITEM);
    if (!a) throw OutlookError("予定を追加できません");
    // Stored in the same save. Outlook gives its EntryID only on the first save: there
    // the identity is empty, and the next write of the appointment fills it in.
    if (sync_text) a->SetSyncInfoText(sync_text(a->Identity()));
    if (made) made->push_back(a);
    write_fields(*a, event, goes_all_day(nullptr, event), later);
    a->Detach();
    return a;
}

bool change_event(const std::shared_ptr<Appointment>& appointment, const core::EventRecord& event,
                  const OutlookService::UpdateScope& scope, const Appointment::Done* later,
                  std::vector<std::shared_ptr<Appointment>>* made) {
    if (!appointment) throw OutlookError("予定がありません");
    const auto subject = appointment->Subject();
    const auto body = appointment->Body();
    const core::EventRecord wanted = keeping_long_texts(subject, body, event);
    // An unchanged appointment is not written: no needless sync traffic, no conflicts.
    const bool all_day = goes_all_day(appointment.get(), wanted);
    if (made) made->push_back(appointment);
    const bool wrote = write_changed_fields(*appointment, wanted, all_day, scope, later);
    appointment->Detach();
    return wrote;
}
}  // namespace

std::shared_ptr<Appointment> OutlookService::create_event(const std::shared_ptr<Folder>& folder,
                                                          const core::EventRecord& event, const SyncTextOf& sync_text) {
    try {
        return make_event(folder, event, sync_text, nullptr, nullptr);
    } catch (const std::exception& e) {
        core::diag("[OutlookService.create_event] 作成に失敗しました (" + event.title +
                   "): " + e.what());
        throw;
    }
}

bool OutlookService::update_event(const std::shared_ptr<Appointment>& appointment,
                                  const core::EventRecord& event, const UpdateScope& scope) {
    try {
        return change_event(appointment, event, scope, nullptr, nullptr);
    } catch (const std::exception& e) {
        core::diag("[OutlookService.update_event] 更新に失敗しました (" + event.title +
                   "): " + e.what());
        throw;
    }
}

void OutlookService::give_new_id(const std::shared_ptr<Appointment>& copy, const std::string& id) {
    copy->SetBody(core::with_id(copy->Body().value_or(""), id));
    if (copy->SyncInfoText()) copy->SetSyncInfoText("");
    copy->Save();
    copy->Detach();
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

// The outcome of a write made with a WriteDone: its own slot, so that settle() tells them in
// the order the calls were made, whichever the server answered first.
void OutlookService::write_told(WriteDone done, std::string what, const Write& write) {
    const Outcome slot = std::make_shared<std::optional<std::exception_ptr>>();
    slots_.emplace_back(std::move(done), slot);
    const Appointment::Done later = [slot, what = std::move(what)](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                core::diag(what + e.what());
            } catch (...) {
            }
        }
        *slot = std::move(failure);
    };
    std::vector<std::shared_ptr<Appointment>> made;
    try {
        write(later, made);
    } catch (...) {
        later(std::current_exception());
    }
    keep_until_known(made, slot);
    tell_known();
}

std::shared_ptr<Appointment> OutlookService::create_event(const std::shared_ptr<Folder>& folder,
                                                          const core::EventRecord& event, const SyncTextOf& sync_text,
                                                          WriteDone done) {
    std::shared_ptr<Appointment> a;
    write_told(std::move(done), "[OutlookService.create_event] 作成に失敗しました (" + event.title + "): ",
               [&](const Appointment::Done& later, std::vector<std::shared_ptr<Appointment>>& made) {
                   a = make_event(folder, event, sync_text, &later, &made);
               });
    return a;
}

bool OutlookService::update_event(const std::shared_ptr<Appointment>& appointment, const core::EventRecord& event,
                                  const UpdateScope& scope, WriteDone done) {
    bool wrote = false;
    write_told(std::move(done), "[OutlookService.update_event] 更新に失敗しました (" + event.title + "): ",
               [&](const Appointment::Done& later, std::vector<std::shared_ptr<Appointment>>& made) {
                   wrote = change_event(appointment, event, scope, &later, &made);
               });
    return wrote;
}

void OutlookService::delete_event(const std::shared_ptr<Appointment>& appointment, WriteDone done) {
    write_told(std::move(done), "[OutlookService.delete_event] 削除に失敗しました: ",
               [&](const Appointment::Done& later, std::vector<std::shared_ptr<Appointment>>& made) {
                   if (!appointment) throw OutlookError("予定がありません");
                   made.push_back(appointment);
                   appointment->DeleteThen(later);
               });
}

void OutlookService::keep_until_known(std::vector<std::shared_ptr<Appointment>>& made, const Outcome& outcome) {
    if (!*outcome)
        for (auto& a : made) unsettled_.emplace_back(std::move(a), outcome);
    if (unsettled_.size() < forget_at_) return;
    std::erase_if(unsettled_, [](const auto& kept) { return kept.second->has_value(); });
    forget_at_ = std::max<std::size_t>(64, 2 * unsettled_.size());
}

void OutlookService::tell_known() {
    while (!slots_.empty() && *slots_.front().second) {
        auto [done, outcome] = std::move(slots_.front());
        slots_.pop_front();
        if (done) done(**outcome);
    }
}

void OutlookService::settle() {
    // One appointment per calendar connection would do; the others find nothing left.
    std::vector<std::pair<std::shared_ptr<Appointment>, Outcome>> waiting = std::move(unsettled_);
    unsettled_.clear();
    std::exception_ptr first;
    for (const auto& [a, outcome] : waiting) {
        if (outcome->has_value()) continue;  // answered meanwhile
        try {
            a->Settle();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    // A write whose outcome never came is not taken for done.
    for (auto& slot : slots_)
        if (!*slot.second) *slot.second = std::make_exception_ptr(OutlookError("予定の保存の結果がわかりません"));
    tell_known();
    if (first) std::rethrow_exception(first);
}

}  // namespace mirukare::calendar

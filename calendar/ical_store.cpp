#include "calendar/ical_store.hpp"

#include <fcntl.h>
#include <libical/ical.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "calendar/ical_common.hpp"
#include "core/column_match.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/diagnostics.hpp"
#include "core/paths.hpp"
#include "core/event_mapper.hpp"

namespace mirukare::calendar {

namespace fs = std::filesystem;

namespace {

fs::path u8path(std::string_view s) { return core::path_from_utf8(s); }

std::string u8name(const fs::path& p) { return core::utf8_from_path(p.filename()); }

std::string display(const fs::path& p) { return core::utf8_from_path(p); }

// Plain POSIX reads: with thousands of small files the stream machinery costs as much as the parse.
std::optional<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

// No appointment a person writes comes near this size; larger files are skipped (and
// never rewritten), so one planted file cannot stall a run or exhaust memory.
constexpr std::uintmax_t MAX_EVENT_FILE_SIZE = 4 * 1024 * 1024;

// libical takes time quadratic in the length of one physical line; folded lines it reads
// in linear time. Folds every line longer than 75 octets, as the format allows, without
// splitting a UTF-8 sequence; unfolding gives back the same content.
std::string fold_long_lines(const std::string& text) {
    constexpr std::size_t WIDTH = 75;
    std::size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '\n' ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    if (longest <= WIDTH) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 24);
    run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        if (c != '\n' && c != '\r' && run >= WIDTH && !continuation) {
            out += "\r\n ";
            run = 1;
        }
        out += c;
        run = c == '\n' ? 0 : run + 1;
    }
    return out;
}

ical::Ptr parse_ical(const std::string& text) { return ical::Ptr(icalparser_parse_string(fold_long_lines(text).c_str())); }

bool too_large(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    return !ec && size > MAX_EVENT_FILE_SIZE;
}

std::string random_hex() {
    thread_local std::mt19937_64 gen{std::random_device{}() ^
                                     (static_cast<std::uint64_t>(::getpid()) << 32)};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    return buf;
}

// Writes a sibling temporary file and renames it over the target, so a reader (or a
// second process) sees the old file or the new one, never a part.
void write_atomically(const fs::path& target, const std::string& data) {
    const fs::path tmp =
        target.parent_path() / ("." + u8name(target) + "." + random_hex() + ".tmp");
    std::FILE* f = std::fopen(tmp.c_str(), "wbx");
    if (!f) throw OutlookError("予定を書き込めません: " + display(target));
    const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    if (!written || !closed) {
        fs::remove(tmp, ec);
        throw OutlookError("予定を書き込めません: " + display(target));
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw OutlookError("予定を保存できません: " + display(target) + ": " + ec.message());
    }
}

icaltimetype utc_now() {
    return icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
}

bool is_ics(const fs::path& p) {
    if (u8name(p).starts_with(".")) return false;  // our temporary files and hidden ones
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".ics";
}

// --- appointment ----------------------------------------------------------------------

class StoreAppointment : public Appointment {
  public:
    // A new appointment, stored only on Save.
    StoreAppointment(fs::path dir, std::string uid)
        : file_((dir / u8path(uid + ".ics")).native()), uid_(std::move(uid)), subject_(""), body_("") {}

    // One VEVENT read from a file; `ordinal` counts the earlier events of the same UID there.
    StoreAppointment(const fs::path& file, std::size_t ordinal, icalcomponent* ev)
        : file_(file.native()), uid_(ical::uid_of(ev)), ordinal_(ordinal), on_disk_(true) {
        const char* summary = icalcomponent_get_summary(ev);
        const char* description = icalcomponent_get_description(ev);
        subject_ = summary ? summary : "";
        body_ = description ? description : "";
        start_ = ical::to_local(icalcomponent_get_dtstart(ev));
        end_ = ical::to_local(icalcomponent_get_dtend(ev));
        sync_ = ical::sync_info_of(ev);
    }

    std::optional<std::string> Subject() const override { return subject_; }
    std::optional<std::string> Body() const override { return body_; }
    std::optional<core::DateTime> Start() const override { return start_; }
    std::optional<core::DateTime> End() const override { return end_; }
    std::optional<std::string> SyncInfoText() const override { return sync_; }
    std::string Identity() const override { return uid_; }
    // Read from the file when asked: only appointments sharing an ID need it, and a store
    // holds one of these per appointment.
    std::optional<core::DateTime> CreationTime() const override {
        if (!on_disk_) return std::nullopt;
        std::lock_guard lock(ical::mutex());
        ical::Ptr root = load_root();
        return ical::created_of(find_self(root.get()));
    }

    void SetSubject(const std::string& v) override { set(subject_, v, SUBJECT_SET); }
    void SetBody(const std::string& v) override { set(body_, core::unify_line_ends(v), BODY_SET); }
    void SetStart(const core::DateTime& v) override {
        start_ = core::wall_clock_only(v);
        changed_ |= START_SET;
    }
    void SetEnd(const core::DateTime& v) override {
        end_ = core::wall_clock_only(v);
        changed_ |= END_SET;
    }
    void SetSyncInfoText(const std::string& v) override {
        if (v.empty()) sync_.reset();
        else sync_ = v;
        changed_ |= SYNC_SET;
    }

    void Save() override {
        if (deleted_) throw OutlookError("削除された予定は保存できません");
        std::lock_guard lock(ical::mutex());
        ical::Ptr root;
        icalcomponent* ev = nullptr;
        if (on_disk_) {
            root = load_root();
            ev = find_self(root.get());
            ical::drop_parse_errors(root.get());
        } else {
            root.reset(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
            const std::string prodid =
                "-//mirukare//ミルカレ " + std::string(core::APP_VERSION) + "//JA";
            icalcomponent_add_property(root.get(), icalproperty_new_prodid(prodid.c_str()));
            icalcomponent_add_property(root.get(), icalproperty_new_version("2.0"));
            ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
            icalcomponent_add_component(root.get(), ev);
            icalcomponent_add_property(ev, icalproperty_new_uid(uid_.c_str()));
            // Which of two appointments sharing an ID came first.
            const icaltimetype now = utc_now();
            icalcomponent_add_property(ev, icalproperty_new_created(now));
            changed_ = ALL_SET;
        }
        ical::remove_all(ev, ICAL_DTSTAMP_PROPERTY);
        icalcomponent_add_property(ev, icalproperty_new_dtstamp(utc_now()));
        // Only what was set is rewritten; other programs' properties stay as they were.
        if (changed_ & SUBJECT_SET) {
            ical::remove_all(ev, ICAL_SUMMARY_PROPERTY);
            // An empty SUMMARY line is a parse error for libical; no line means no subject.
            if (!subject_.empty())
                icalcomponent_add_property(ev, icalproperty_new_summary(subject_.c_str()));
        }
        if (changed_ & BODY_SET) {
            ical::remove_all(ev, ICAL_DESCRIPTION_PROPERTY);
            if (!body_.empty())
                icalcomponent_add_property(ev, icalproperty_new_description(body_.c_str()));
        }
        if ((changed_ & START_SET) && start_) {
            ical::remove_all(ev, ICAL_DTSTART_PROPERTY);
            icalcomponent_add_property(ev, icalproperty_new_dtstart(ical::floating(*start_)));
        }
        if ((changed_ & END_SET) && end_) {
            ical::remove_all(ev, ICAL_DTEND_PROPERTY);
            ical::remove_all(ev, ICAL_DURATION_PROPERTY);
            icalcomponent_add_property(ev, icalproperty_new_dtend(ical::floating(*end_)));
        }
        if (changed_ & SYNC_SET) ical::set_sync_info(ev, sync_.value_or(""));
        write_atomically(file(), ical::to_text(root.get()));
        on_disk_ = true;
        changed_ = 0;
    }

    void Delete() override {
        std::lock_guard lock(ical::mutex());
        if (!on_disk_) throw OutlookError("予定が見つかりません: " + uid_);
        ical::Ptr root = load_root();
        icalcomponent* ev = find_self(root.get());
        if (ical::events_of(root.get()).size() == 1) {
            std::error_code ec;
            if (!fs::remove(file(), ec))
                throw OutlookError("予定が見つかりません: " + display(file()));
        } else {
            icalcomponent* parent = icalcomponent_get_parent(ev);
            icalcomponent_remove_component(parent ? parent : root.get(), ev);
            icalcomponent_free(ev);
            ical::drop_parse_errors(root.get());
            write_atomically(file(), ical::to_text(root.get()));
        }
        on_disk_ = false;
        deleted_ = true;
    }

  private:
    static constexpr unsigned SUBJECT_SET = 1, BODY_SET = 2, START_SET = 4, END_SET = 8, SYNC_SET = 16,
                              ALL_SET = 31;

    void set(std::string& slot, std::string v, unsigned f) {
        slot = std::move(v);
        changed_ |= f;
    }

    ical::Ptr load_root() const {
        if (too_large(file())) throw OutlookError("予定のファイルが大きすぎます: " + display(file()));
        auto text = read_file(file());
        if (!text) throw OutlookError("予定が見つかりません: " + display(file()));
        ical::Ptr root = parse_ical(*text);
        if (!root) throw OutlookError("予定のファイルを読めません: " + display(file()));
        return root;
    }

    icalcomponent* find_self(icalcomponent* root) const {
        std::size_t seen = 0;
        for (icalcomponent* ev : ical::events_of(root))
            if (ical::uid_of(ev) == uid_ && seen++ == ordinal_) return ev;
        throw OutlookError("予定が見つかりません: " + display(file()));
    }

    // The file's name as text: a path object keeps its components besides, several times
    // the room, and a store holds one of these per appointment.
    fs::path::string_type file_;
    fs::path file() const { return fs::path(file_); }
    std::string uid_;
    std::size_t ordinal_ = 0;
    bool on_disk_ = false;
    bool deleted_ = false;
    unsigned changed_ = 0;
    std::string subject_, body_;
    std::optional<core::DateTime> start_, end_;
    std::optional<std::string> sync_;
};

// Appends the appointments of one file; an unreadable file is reported and skipped.
void load_file(const fs::path& file, std::vector<std::shared_ptr<Appointment>>& out) {
    if (too_large(file)) {
        core::diag("[ical_store] 大きすぎる予定ファイルを飛ばしました（上限 " +
                   std::to_string(MAX_EVENT_FILE_SIZE / 1024) + " KiB）: " + display(file));
        return;
    }
    auto text = read_file(file);
    if (!text) return;  // removed meanwhile
    std::lock_guard lock(ical::mutex());
    ical::Ptr root = parse_ical(*text);
    std::vector<icalcomponent*> events;
    if (root) events = ical::events_of(root.get());
    if (events.empty()) {
        core::diag("[ical_store] 読めない予定ファイルを飛ばしました: " + display(file));
        return;
    }
    std::vector<std::string> uids;
    for (icalcomponent* ev : events) {
        const std::string uid = ical::uid_of(ev);
        const auto ordinal = static_cast<std::size_t>(std::count(uids.begin(), uids.end(), uid));
        uids.push_back(uid);
        auto a = std::make_shared<StoreAppointment>(file, ordinal, ev);
        if (!a->Start()) {
            core::diag("[ical_store] 開始日時のない予定を飛ばしました: " + display(file));
            continue;
        }
        out.push_back(std::move(a));
    }
}

struct Window {
    core::DateTime lower, upper;
};

// The one filter the service builds: "[Start] >= 'mm/dd/yyyy HH:MM' AND [Start] <= '...'".
std::optional<Window> parse_filter(const std::string& filter) {
    static const std::regex re(R"(\[Start\] >= '(\d{2})/(\d{2})/(\d{4}) (\d{2}):(\d{2})' AND )"
                               R"(\[Start\] <= '(\d{2})/(\d{2})/(\d{4}) (\d{2}):(\d{2})')");
    std::smatch m;
    if (!std::regex_match(filter, m, re)) return std::nullopt;
    auto at = [&](int first) {
        auto n = [&](int k) { return std::stoi(m[first + k].str()); };
        return core::make_datetime(n(2), n(0), n(1), n(3), n(4));
    };
    auto lower = at(1), upper = at(6);
    if (!lower || !upper) return std::nullopt;
    return Window{*lower, *upper};
}

// --- item collection ------------------------------------------------------------------

class StoreItems : public Items {
  public:
    explicit StoreItems(fs::path dir) : dir_(std::move(dir)) {}
    StoreItems(fs::path dir, std::vector<std::shared_ptr<Appointment>> items)
        : dir_(std::move(dir)), items_(std::move(items)), loaded_(true) {}

    // Recurrence rules are not expanded here; each event is one item either way.
    void SetIncludeRecurrences(bool) override {}

    void Sort(const std::string& key) override {
        if (key != "[Start]") throw OutlookError("この項目では並べ替えられません: " + key);
        load();
        std::stable_sort(items_.begin(), items_.end(), [](const auto& a, const auto& b) {
            const auto sa = a->Start(), sb = b->Start();
            if (!sb) return sa.has_value();
            return sa && sa->wall < sb->wall;
        });
    }

    std::shared_ptr<Items> Restrict(const std::string& filter) override {
        const auto window = parse_filter(filter);
        if (!window) throw OutlookError("条件を解釈できません: " + filter);
        load();
        std::vector<std::shared_ptr<Appointment>> kept;
        for (const auto& a : items_) {
            const auto s = a->Start();
            if (s && window->lower.wall <= s->wall && s->wall <= window->upper.wall)
                kept.push_back(a);
        }
        return std::make_shared<StoreItems>(dir_, std::move(kept));
    }

    std::shared_ptr<Appointment> Add(int item_type) override {
        if (item_type != OL_APPOINTMENT_ITEM)
            throw OutlookError("予定表に追加できない種類です: " + std::to_string(item_type));
        std::string uid = core::new_uuid4();
        if (uid.empty()) throw OutlookError("予定の識別子を作れません");
        return std::make_shared<StoreAppointment>(dir_, std::move(uid));
    }

    std::size_t Count() override {
        load();
        return items_.size();
    }

    std::shared_ptr<Appointment> Item(std::size_t index) override {
        load();
        if (index >= items_.size())
            throw OutlookError("項目の番号が範囲外です: " + std::to_string(index));
        return items_[index];
    }

  private:
    void load() {
        if (loaded_) return;
        std::error_code ec;
        std::vector<fs::path> files;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
            if (is_ics(it->path()) && it->is_regular_file(ec)) files.push_back(it->path());
        if (ec) throw OutlookError("予定表を読めません: " + display(dir_) + ": " + ec.message());
        std::sort(files.begin(), files.end(),
                  [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
        for (const auto& f : files) load_file(f, items_);
        loaded_ = true;
    }

    fs::path dir_;
    std::vector<std::shared_ptr<Appointment>> items_;
    bool loaded_ = false;
};

// --- folders, namespace, application --------------------------------------------------

class StoreFolder : public Folder {
  public:
    explicit StoreFolder(fs::path dir) : dir_(std::move(dir)) {}

    std::string Name() override { return u8name(dir_); }

    std::vector<std::shared_ptr<Folder>> Folders() override {
        std::error_code ec;
        std::vector<fs::path> dirs;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec)) dirs.push_back(it->path());
        if (ec) throw OutlookError("予定表を読めません: " + display(dir_) + ": " + ec.message());
        std::sort(dirs.begin(), dirs.end());
        std::vector<std::shared_ptr<Folder>> out;
        for (auto& d : dirs) out.push_back(std::make_shared<StoreFolder>(std::move(d)));
        return out;
    }

    std::shared_ptr<Folder> AddFolder(const std::string& name, int type) override {
        if (type != OL_FOLDER_CALENDAR)
            throw OutlookError("予定表以外のフォルダーは作れません: " + std::to_string(type));
        if (!is_safe_folder_name(name))
            throw OutlookError("フォルダー名に使えない文字が含まれています: " + name);
        const fs::path dir = dir_ / u8path(name);
        std::error_code ec;
        if (!fs::create_directory(dir, ec)) {
            if (ec) throw OutlookError("予定表を作成できません: " + name + ": " + ec.message());
            throw OutlookError("同じ名前のフォルダーが既にあります: " + name);
        }
        return std::make_shared<StoreFolder>(dir);
    }

    std::shared_ptr<Items> GetItems() override {
        std::error_code ec;
        if (!fs::is_directory(dir_, ec))
            throw OutlookError("予定表が見つかりません: " + display(dir_));
        return std::make_shared<StoreItems>(dir_);
    }

  private:
    fs::path dir_;
};

class StoreNamespace : public Namespace {
  public:
    explicit StoreNamespace(fs::path root) : root_(std::move(root)) {}

    std::shared_ptr<Folder> GetDefaultFolder(int folder_type) override {
        if (folder_type != OL_FOLDER_CALENDAR)
            throw OutlookError("この種類のフォルダーはありません: " + std::to_string(folder_type));
        const fs::path dir = root_ / u8path(DEFAULT_CALENDAR_NAME);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw OutlookError("予定表を用意できません: " + display(dir) + ": " + ec.message());
        return std::make_shared<StoreFolder>(dir);
    }

    std::vector<std::string> Categories() override { return {}; }

  private:
    fs::path root_;
};

class StoreApplication : public Application {
  public:
    explicit StoreApplication(fs::path root) : root_(std::move(root)) {}

    std::shared_ptr<Namespace> GetNamespace(const std::string& type) override {
        if (type != "MAPI") throw OutlookError("この名前空間はありません: " + type);
        return std::make_shared<StoreNamespace>(root_);
    }

  private:
    fs::path root_;
};

fs::path& store_override() {
    static fs::path p;
    return p;
}

}  // namespace

void remove_stale_store_temps(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> stale;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string n = u8name(it->path());
        // write_atomically's names: "." + target name + "." + 16 hex digits + ".tmp"
        if (n.size() < 23 || n[0] != '.' || !n.ends_with(".tmp") || n[n.size() - 21] != '.') continue;
        const std::string_view hex = std::string_view(n).substr(n.size() - 20, 16);
        if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        if (it->is_regular_file(ec)) stale.push_back(it->path());
    }
    for (const auto& p : stale) fs::remove(p, ec);
}

bool is_safe_folder_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

void set_store_dir(const fs::path& dir) {
    store_override() = dir;
}

fs::path store_dir() {
    if (!store_override().empty()) return store_override();
    const fs::path& config = core::CONFIG_FILE();
    const fs::path base = config.parent_path();
    std::error_code ec;
    if (fs::exists(config, ec)) {
        const core::Settings s = core::load_all();
        auto it = s.find(std::string(STORE_SETTING_KEY));
        if (it != s.end() && it->is_string() && !it->get<std::string>().empty()) {
            const fs::path p = u8path(it->get<std::string>());
            return p.is_absolute() ? p : base / p;
        }
    }
    return base / "calendars";
}

std::shared_ptr<Application> open_store() {
    return open_store(store_dir());
}

std::shared_ptr<Application> open_store(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir / u8path(DEFAULT_CALENDAR_NAME), ec);
    if (ec)
        throw OutlookError("カレンダーの保存先を用意できません: " + display(dir) + ": " +
                           ec.message());
    return std::make_shared<StoreApplication>(dir);
}

}  // namespace mirukare::calendar

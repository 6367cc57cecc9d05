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
#include <functional>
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
#include "core/file_replace.hpp"
#include "core/utf8.hpp"
#include "core/event_mapper.hpp"

namespace mirukare::calendar {

namespace fs = std::filesystem;

namespace {

fs::path u8path(std::string_view s) { return core::path_from_utf8(s); }

std::string u8name(const fs::path& p) { return core::utf8_from_path(p.filename()); }

std::string display(const fs::path& p) { return core::utf8_from_path(p); }

// Plain POSIX reads: with thousands of small files the stream machinery costs as much as the parse.
std::optional<std::string> read_file(const fs::path& path) {
    // Without blocking: a FIFO named like an appointment must not stall the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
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

// Far above what a calendar holds (an appointment with attachments of tens of MB): a
// larger file is not read, so one planted file cannot exhaust memory, and it is counted
// as unreadable, never taken for absent.
constexpr std::uintmax_t MAX_EVENT_FILE_SIZE = 256u * 1024 * 1024;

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

// Writes a sibling temporary file and swaps it with the target, so a reader (or a
// second process) sees the old file or the new one, never a part; the file keeps its
// owner, mode and attributes, and a change another program makes meanwhile is kept.
void write_atomically(const fs::path& target, const std::string& data) {
    try {
        core::replace_file(target, data);
    } catch (const core::ReplaceError& e) {
        if (e.kind == core::ReplaceError::Kind::Changed)
            throw OutlookError("ほかのプログラムがこの予定を変更したため、上書きしませんでした: " + display(target));
        throw OutlookError("予定を保存できません: " + display(target) + ": " + e.what());
    }
}

bool is_ics(const fs::path& p) {
    if (u8name(p).starts_with(".")) return false;  // our temporary files and hidden ones
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".ics";
}

// --- appointment ----------------------------------------------------------------------

class StoreAppointment : public ical::EventAppointment {
  public:
    // A new appointment, stored only on Save.
    StoreAppointment(fs::path dir, std::string uid)
        : file_((dir / u8path(uid + ".ics")).native()), uid_(std::move(uid)) {}

    // One VEVENT read from a file; `ordinal` counts the earlier events of the same UID there.
    StoreAppointment(const fs::path& file, std::size_t ordinal, icalcomponent* ev)
        : EventAppointment(ical::read_event(ev)), file_(file.native()), uid_(ical::uid_of(ev)), ordinal_(ordinal) {}

    std::string Identity() const override { return uid_; }
    // Read from the file when asked: only appointments sharing an ID need it, and a store
    // holds one of these per appointment.
    std::optional<core::DateTime> CreationTime() const override {
        if (!stored_) return std::nullopt;
        std::lock_guard lock(ical::mutex());
        ical::Ptr root = load_root();
        return ical::created_of(find_self(root.get()));
    }

    void Save() override {
        if (deleted_) throw OutlookError("削除された予定は保存できません");
        std::lock_guard lock(ical::mutex());
        ical::Ptr root;
        icalcomponent* ev = nullptr;
        const bool update = stored_;
        if (stored_) {
            root = load_root();
            ev = find_self(root.get());
            ical::drop_parse_errors(root.get());
        } else {
            root = ical::new_calendar(uid_, ev);
            changed_ = ical::ALL_SET;
        }
        // Only what was set is rewritten; other programs' properties stay as they were.
        ical::write_event(ev, f_, changed_, update);
        write_atomically(file(), ical::to_text(root.get()));
        stored_ = true;
        changed_ = 0;
    }

    void Delete() override {
        std::lock_guard lock(ical::mutex());
        if (!stored_) throw OutlookError("予定が見つかりません: " + uid_);
        ical::Ptr root = load_root();
        icalcomponent* ev = find_self(root.get());
        // A series goes with its changed instances: none is left without it.
        if (ical::remove_event(root.get(), ev) == 0) {
            std::error_code ec;
            if (!fs::remove(file(), ec))
                throw OutlookError("予定が見つかりません: " + display(file()));
        } else {
            ical::drop_parse_errors(root.get());
            write_atomically(file(), ical::to_text(root.get()));
        }
        stored_ = false;
        deleted_ = true;
    }

  private:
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
    bool deleted_ = false;
};

// What a file holds, one item at a time: `event` is the item's place among the file's
// events, none for a file taken as one unreadable item.
using Emit = std::function<void(std::optional<std::uint32_t> event, std::shared_ptr<Appointment> item)>;

// The appointment of the events' `at`-th, as load_file makes it; throws when it is no
// longer there or can no longer be read.
std::shared_ptr<Appointment> event_at(const fs::path& file, const std::vector<icalcomponent*>& events,
                                      std::size_t at) {
    const std::string uid = ical::uid_of(events[at]);
    std::size_t ordinal = 0;
    for (std::size_t k = 0; k < at; ++k)
        if (ical::uid_of(events[k]) == uid) ++ordinal;
    auto a = std::make_shared<StoreAppointment>(file, ordinal, events[at]);
    const auto id = core::extract_id(a->Body());
    if (!a->Start() && id && !id->empty())
        throw OutlookError("予定の開始日時（DTSTART）を読み取れません: " + display(file));
    return a;
}

// The appointments of one file. A file that cannot be read takes its place as an
// unreadable item, unless it cannot be one of ours (it does not mention the managed tag).
void load_file(const fs::path& file, const Emit& emit) {
    const auto unreadable = [&](const std::string& why) {
        core::diag("[ical_store] " + why);
        emit(std::nullopt, std::make_shared<ical::Unreadable>(why));
    };
    if (too_large(file)) {
        unreadable("予定のファイルが大きすぎて読み込めません（上限 " +
                   std::to_string(MAX_EVENT_FILE_SIZE / 1024 / 1024) + " MiB）: " + display(file));
        return;
    }
    auto text = read_file(file);
    if (!text) return;  // removed meanwhile
    // The fields are read without the attachments: the file's text is their one copy.
    const std::string fields = ical::without_attachments(*text);
    std::lock_guard lock(ical::mutex());
    ical::Ptr root = parse_ical(fields);
    std::vector<icalcomponent*> events;
    if (root) events = ical::events_of(root.get());
    if (events.empty()) {
        if (ical::mentions_managed_tag(*text))
            unreadable("予定のファイルを iCalendar として読み込めません: " + display(file));
        else
            core::diag("[ical_store] 予定の入っていないファイルを飛ばしました: " + display(file));
        return;
    }
    for (std::size_t k = 0; k < events.size(); ++k) {
        if (ical::is_listed_instance(root.get(), events[k])) continue;
        std::shared_ptr<Appointment> a;
        try {
            a = event_at(file, events, k);
        } catch (const OutlookError& e) {
            unreadable(e.what());
            continue;
        }
        emit(static_cast<std::uint32_t>(k), std::move(a));
    }
}

// The `event`-th event of a file read again; throws when the file no longer has it.
std::shared_ptr<Appointment> reload_event(const fs::path& file, std::uint32_t event) {
    if (too_large(file)) throw OutlookError("予定のファイルが大きすぎます: " + display(file));
    auto text = read_file(file);
    if (!text) throw OutlookError("予定が見つかりません: " + display(file));
    const std::string fields = ical::without_attachments(*text);
    std::lock_guard lock(ical::mutex());
    ical::Ptr root = parse_ical(fields);
    std::vector<icalcomponent*> events;
    if (root) events = ical::events_of(root.get());
    if (event >= events.size() || ical::is_listed_instance(root.get(), events[event]))
        throw OutlookError("予定が見つかりません: " + display(file));
    return event_at(file, events, event);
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

    // Recurrence rules are not expanded here; each event is one item either way.
    void SetIncludeRecurrences(bool) override {}

    void SetReadOnDemand(bool on_demand) override {
        if (!loaded_) on_demand_ = on_demand;
    }

    void Sort(const std::string& key) override {
        if (key != "[Start]") throw OutlookError("この項目では並べ替えられません: " + key);
        load();
        std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            if (!b.has_start) return a.has_start;
            return a.has_start && a.start < b.start;
        });
    }

    std::shared_ptr<Items> Restrict(const std::string& filter) override {
        const auto window = parse_filter(filter);
        if (!window) throw OutlookError("条件を解釈できません: " + filter);
        load();
        auto kept = std::make_shared<StoreItems>(dir_);
        kept->loaded_ = true;
        kept->on_demand_ = on_demand_;
        kept->names_ = names_;
        for (const Entry& e : entries_) {
            // Without a start it may be in the window: kept, for the reader to count.
            if (e.has_start && (e.start < window->lower.wall || window->upper.wall < e.start)) continue;
            Entry k = e;
            if (e.held >= 0) {
                k.held = static_cast<std::int32_t>(kept->held_.size());
                kept->held_.push_back(held_[static_cast<std::size_t>(e.held)]);
            }
            kept->entries_.push_back(k);
        }
        return kept;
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
        return entries_.size();
    }

    std::shared_ptr<Appointment> Item(std::size_t index) override {
        load();
        if (index >= entries_.size())
            throw OutlookError("項目の番号が範囲外です: " + std::to_string(index));
        const Entry& e = entries_[index];
        if (e.held >= 0) return held_[static_cast<std::size_t>(e.held)];
        return reload_event(dir_ / fs::path(std::string(name_of(e))), e.event);
    }

  private:
    // One item: where it is, and the start the order and the window go by. Read on
    // demand, an item is its file's name and place; the others are held whole.
    struct Entry {
        std::uint32_t name_at = 0;  // in names_, ended by '\0'
        std::uint32_t event = 0;    // its place among the file's events
        core::LocalTime start{};
        bool has_start = false;
        std::int32_t held = -1;  // in held_
    };

    std::string_view name_of(const Entry& e) const { return std::string_view(names_->c_str() + e.name_at); }

    void load() {
        if (loaded_) return;
        // The names alone, in one text: a path object per file would cost a large
        // calendar several times what its appointments are kept as.
        auto names = std::make_shared<std::string>();
        std::vector<std::uint32_t> files;
        std::error_code ec;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
            if (!is_ics(it->path()) || !it->is_regular_file(ec)) continue;
            files.push_back(static_cast<std::uint32_t>(names->size()));
            names->append(it->path().filename().native());
            names->push_back('\0');
            if (names->size() > UINT32_MAX) throw OutlookError("予定表の予定が多すぎます: " + display(dir_));
        }
        if (ec) throw OutlookError("予定表を読めません: " + display(dir_) + ": " + ec.message());
        names->shrink_to_fit();
        names_ = names;
        const auto name = [&](std::uint32_t at) { return std::string_view(names->c_str() + at); };
        std::sort(files.begin(), files.end(), [&](std::uint32_t a, std::uint32_t b) { return name(a) < name(b); });
        std::vector<std::pair<std::optional<std::uint32_t>, std::shared_ptr<Appointment>>> got;
        for (const std::uint32_t at : files) {
            got.clear();
            load_file(dir_ / fs::path(std::string(name(at))),
                      [&](std::optional<std::uint32_t> event, std::shared_ptr<Appointment> item) {
                          got.emplace_back(event, std::move(item));
                      });
            // A file of many appointments (another program's export) is held whole: read
            // again for each of them, it would be parsed once per appointment.
            const bool alone = got.size() == 1;
            for (auto& [event, item] : got) {
                Entry e;
                e.name_at = at;
                if (const auto s = ical::start_for_order(*item)) {
                    e.start = s->wall;
                    e.has_start = true;
                }
                if (event && on_demand_ && alone) {
                    e.event = *event;
                } else {
                    e.held = static_cast<std::int32_t>(held_.size());
                    held_.push_back(std::move(item));
                }
                entries_.push_back(e);
            }
        }
        loaded_ = true;
    }

    fs::path dir_;
    std::vector<Entry> entries_;
    std::vector<std::shared_ptr<Appointment>> held_;
    std::shared_ptr<const std::string> names_;
    bool loaded_ = false;
    bool on_demand_ = false;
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
        // write_atomically's names: "." + target name + marker + six characters + ".tmp"
        const std::size_t tail = core::TEMP_MARKER.size() + 6 + 4;
        if (n.size() <= tail + 1 || !core::is_our_temp_name(n, std::string_view(n).substr(1, n.size() - 1 - tail)))
            continue;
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
        // Another type is a mistake to say, not a reason to use some other calendar.
        if (it != s.end() && !it->is_string() && !it->is_null())
            throw OutlookError("設定 " + std::string(STORE_SETTING_KEY) + " の値 " + it->dump() +
                               " は文字列ではありません。config.json を確認してください。");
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

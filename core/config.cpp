/*
 * Locates, reads and writes the JSON settings file. The path is resolved once: to the executable's
 * folder when a file can be created there, else to a per-user folder, unless set_config_file has
 * set an override. Every getter parses the file afresh, and a missing or unreadable file gives an
 * empty object. Every setter loads the map, changes its keys and saves the whole map through
 * replace_file. save_all refuses to overwrite a file that exists but cannot be read.
 */
#include "core/config.hpp"

#include "core/diagnostics.hpp"
#include "core/file_replace.hpp"
#include "core/paths.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#else
#include <sys/stat.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace mirukare::core {

namespace fs = std::filesystem;

// Whenever the platform call fails, the current directory is used instead. On Windows the buffer
// doubles while the returned length fills it, because a full buffer means a truncated path.
fs::path executable_dir() {
#ifdef _WIN32
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fs::current_path();
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    return fs::path(buf).parent_path();
#elif defined(__APPLE__)
    char buf[4096];
    uint32_t size = sizeof buf;
    if (_NSGetExecutablePath(buf, &size) != 0) return fs::current_path();
    return fs::weakly_canonical(buf).parent_path();
#else
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
#endif
}

fs::path user_data_dir() {
#ifdef _WIN32
    PWSTR roaming = nullptr;
    fs::path base;
    if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming) == S_OK)
        base = fs::path(roaming);
    CoTaskMemFree(roaming);
    if (base.empty()) base = executable_dir();
    return base / "mirukare";
#else
    // XDG_CONFIG_HOME is used only when it is an absolute path; after it comes HOME/.config, and
    // with neither, the executable's folder.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        return path_from_utf8(xdg) / "mirukare";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return path_from_utf8(home) / ".config" / "mirukare";
    return executable_dir();
#endif
}

fs::path settings_dir(const fs::path& program_dir, const fs::path& user_dir) {
    // Asking the file system is the only sure test: permissions, ACLs, read-only media
    // and virtualised folders all show in whether a new file can be made.
    std::random_device random;
    fs::path probe = program_dir / ("config.json.probe-" + std::to_string(random()));
    {
        std::ofstream out(probe, std::ios::binary);
        // A file that cannot be created sends the settings to the user folder. A probe that is
        // created but cannot be removed still counts as writable.
        if (!out) return user_dir;
    }
    std::error_code ec;
    fs::remove(probe, ec);
    return program_dir;
}

fs::path get_config_path() {
    // Being a local static, the probe runs only on the first call, so later permission changes go
    // unseen.
    static const fs::path path = settings_dir(executable_dir(), user_data_dir()) / "config.json";
    return path;
}

namespace {
fs::path& override_path() {
    static fs::path p;
    return p;
}
}  // namespace

const fs::path& CONFIG_FILE() {
    static const fs::path def = get_config_path();
    const fs::path& o = override_path();
    return o.empty() ? def : o;
}

void set_config_file(const fs::path& path) { override_path() = path; }

namespace {

// The settings, or the reason the file that is there cannot be read.
Settings read_settings(std::optional<std::string>& problem) {
    const fs::path& path = CONFIG_FILE();
    std::error_code ec;
    // A missing file is no problem: it gives an empty map and a diagnostic, and the first save
    // then creates it.
    if (!fs::exists(path, ec)) {
        diag("[config] 設定ファイルがありません: " + utf8_from_path(path));
        return Settings::object();
    }
    const std::string where = "\n\n" + path.string();
    // A FIFO would block the program for good.
    if (auto kind = non_regular_kind(path)) {
        problem = "設定ファイル config.json が通常のファイルではありません（" + *kind + "）。" + where;
        return Settings::object();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "設定ファイル config.json を開けません。" + where;
        return Settings::object();
    }
    std::stringstream ss;
    ss << in.rdbuf();
    try {
        // parse() rejects invalid UTF-8 in strings, so a mis-encoded file counts as unreadable.
        Settings s = Settings::parse(ss.str());
        // Valid JSON that is not an object, such as an array, is reported rather than used.
        if (s.is_object()) return s;
        problem = "設定ファイル config.json の内容がオブジェクト形式ではありません。" + where;
    } catch (const std::exception& e) {
        problem = "設定ファイル config.json を読み込めません（JSON の形式が正しくありません）。\n\n" +
                  std::string(e.what()) + where;
    }
    return Settings::object();
}

}  // namespace

Settings load_all() {
    std::optional<std::string> problem;
    Settings s = read_settings(problem);
    if (problem) diag("[config] " + *problem);
    return s;
}

// Reads the file again only for its problem, and the settings are discarded; save_all uses this as
// its guard.
std::optional<std::string> settings_problem() {
    std::optional<std::string> problem;
    read_settings(problem);
    return problem;
}

Settings load_config() { return load_all(); }

std::string dump_settings(const Settings& settings) {
    // Invalid UTF-8 in strings is replaced rather than thrown on, so dumping never fails on text.
    std::string text = settings.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
#ifdef _WIN32
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
#else
    return text;
#endif
}

bool save_all(const Settings& settings) {
    const fs::path& path = CONFIG_FILE();
    // A file we cannot read is still the user's: writing our map over it would lose it.
    if (auto problem = settings_problem()) {
        diag("[config] 読めない設定ファイルは上書きしません: " + *problem);
        return false;
    }
    try {
        // The per-user folder does not exist before the first save.
        std::error_code dir_error;
        // dir_error is not checked; a failing write is caught below instead.
        fs::create_directories(path.parent_path(), dir_error);
        // An existing file keeps its owner and mode; a new one that holds a password is
        // readable by its owner alone.
        ReplaceOptions options;
        if (holds_password(settings)) options.create_mode = 0600;
        replace_file(path, dump_settings(settings), options);
    } catch (const std::exception& e) {
        diag(std::string("[config] 設定の保存に失敗しました: ") + e.what());
        return false;
    }
    // Runs only after a successful write, so it checks the file just written.
    warn_if_password_exposed(settings);
    return true;
}

bool holds_password(const Settings& settings) {
    const auto it = settings.find(PASSWORD_KEY);
    // Only non-empty text counts; a number or an empty string under the key does not.
    return it != settings.end() && it->is_string() && !it->get<std::string>().empty();
}

bool readable_by_others(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return false;  // the user's profile folder is the user's own
#else
    struct stat st {};
    // 0044 masks the group and other read bits. A file that cannot be examined counts as not
    // readable.
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0044) != 0;
#endif
}

void warn_if_password_exposed(const Settings& settings) {
    if (!holds_password(settings) || !readable_by_others(CONFIG_FILE())) return;
    // Straight to the terminal, as ssh and curl say it: no diagnostics switch hides it.
    std::cerr << "mirukare: 警告: パスワード (" << PASSWORD_KEY
              << ") のある設定ファイルを、ほかのユーザーも読めます。chmod 600 で自分だけが読めるようにしてください: "
              << utf8_from_path(CONFIG_FILE()) << std::endl;
}

namespace {

std::string text_setting(const char* key) {
    const Settings s = load_all();
    const auto it = s.find(key);
    // A missing key, or a value that is not text, gives empty text.
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void save_text_setting(const char* key, const std::string& value) {
    Settings s = load_all();
    if (!s.is_object()) return;
    // Written only when it changes: choosing the same calendar again touches no file.
    if (const auto it = s.find(key); it != s.end() && it->is_string() && it->get<std::string>() == value) return;
    s[key] = value;
    save_all(s);
}

}  // namespace

std::string get_last_workbook() { return text_setting(LAST_WORKBOOK_KEY); }
void save_last_workbook(const std::string& path) { save_text_setting(LAST_WORKBOOK_KEY, path); }
std::string get_last_calendar() { return text_setting(LAST_CALENDAR_KEY); }
void save_last_calendar(const std::string& name) { save_text_setting(LAST_CALENDAR_KEY, name); }

bool preview_changes(const Settings& settings) {
    const auto it = settings.find(PREVIEW_CHANGES_KEY);
    // Absent means on. A value of any other type throws instead of being read as false.
    if (it == settings.end()) return true;
    if (!it->is_boolean())
        throw SettingsError(std::string("設定 ") + PREVIEW_CHANGES_KEY + " は true か false で指定してください");
    return it->get<bool>();
}

bool get_preview_changes() { return preview_changes(load_all()); }

void save_preview_changes(bool on) {
    Settings s = load_all();
    s[PREVIEW_CHANGES_KEY] = on;
    save_all(s);
}

std::string get_timezone() {
    Settings s = load_all();
    auto it = s.find("timezone");
    if (it != s.end() && it->is_string()) return it->get<std::string>();
    return "Asia/Tokyo";
}

std::vector<std::string> get_headers() {
    Settings s = load_all();
    std::vector<std::string> out;
    auto it = s.find("header_names");
    if (it != s.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

Settings get_columns() {
    Settings s = load_all();
    auto it = s.find("columns");
    if (it != s.end()) return *it;
    return Settings::object();
}

void save_timezone(const std::string& zone) {
    Settings s = load_all();
    // header_names, header_row 1 and columns are added only when missing, so existing values
    // survive.
    if (!s.contains("header_names")) s["header_names"] = Settings::array();
    if (!s.contains("header_row")) s["header_row"] = 1;
    if (!s.contains("columns")) s["columns"] = Settings::object();
    s["timezone"] = zone;
    save_all(s);
}

void save_headers(const std::vector<std::string>& headers) {
    // Filtered before saving, so placeholder and date-led headers never reach the file.
    auto cleaned = clean_headers(headers);
    Settings s = load_all();
    s["header_names"] = cleaned;
    save_all(s);
}

void save_column_config(const Settings& columns) {
    Settings s = load_all();
    s["columns"] = columns;
    save_all(s);
}

namespace {
bool starts_with_date(const std::string& h) {
    // dddd-dd-dd at the start
    if (h.size() < 10) return false;
    auto d = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(h[i])) != 0; };
    // Requires only the ten-character prefix; text after it is ignored, and shorter text is never
    // a date.
    return d(0) && d(1) && d(2) && d(3) && h[4] == '-' && d(5) && d(6) && h[7] == '-' && d(8) &&
           d(9);
}
}  // namespace

bool all_day_for_date_only(const Settings& settings) {
    if (!settings.is_object()) return false;
    const auto it = settings.find(ALL_DAY_KEY);
    // Only a boolean true turns it on; any other type counts as off.
    return it != settings.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> clean_headers(const std::vector<std::string>& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) {
        // Drops empty headers, those starting with "Unnamed:" and those starting with a date, and
        // keeps the rest in order.
        if (h.empty() || h.rfind("Unnamed:", 0) == 0 || starts_with_date(h)) continue;
        out.push_back(h);
    }
    return out;
}

}  // namespace mirukare::core

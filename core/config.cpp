#include "core/config.hpp"

#include "core/diagnostics.hpp"
#include "core/paths.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace mirukare::core {

namespace fs = std::filesystem;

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

fs::path get_config_path() {
    static const fs::path path = executable_dir() / "config.json";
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

Settings load_all() {
    const fs::path& path = CONFIG_FILE();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        diag("[config] 設定ファイルがありません: " + utf8_from_path(path));
        return Settings::object();
    }
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return Settings::object();
        std::stringstream ss;
        ss << in.rdbuf();
        // parse() rejects invalid UTF-8 in strings, so a mis-encoded file counts as unreadable.
        Settings s = Settings::parse(ss.str());
        // Every reader expects an object; anything else counts as unreadable.
        if (!s.is_object()) return Settings::object();
        return s;
    } catch (...) {
        return Settings::object();
    }
}

Settings load_config() { return load_all(); }

std::string dump_settings(const Settings& settings) {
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

void save_all(const Settings& settings) {
    const fs::path& path = CONFIG_FILE();
    fs::path tmp = path;
    tmp += ".tmp";
    try {
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("一時ファイルを開けません: " + utf8_from_path(tmp));
            out << dump_settings(settings);
            out.flush();
            if (!out) throw std::runtime_error("書き込みに失敗しました: " + utf8_from_path(tmp));
        }
        fs::rename(tmp, path);  // atomic replace on one file system
    } catch (const std::exception& e) {
        diag(std::string("[config] 設定の保存に失敗しました: ") + e.what());
    }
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
    if (!s.contains("header_names")) s["header_names"] = Settings::array();
    if (!s.contains("header_row")) s["header_row"] = 1;
    if (!s.contains("columns")) s["columns"] = Settings::object();
    s["timezone"] = zone;
    save_all(s);
}

void save_headers(const std::vector<std::string>& headers) {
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
    return d(0) && d(1) && d(2) && d(3) && h[4] == '-' && d(5) && d(6) && h[7] == '-' && d(8) &&
           d(9);
}
}  // namespace

std::vector<std::string> clean_headers(const std::vector<std::string>& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) {
        if (h.empty() || h.rfind("Unnamed:", 0) == 0 || starts_with_date(h)) continue;
        out.push_back(h);
    }
    return out;
}

}  // namespace mirukare::core

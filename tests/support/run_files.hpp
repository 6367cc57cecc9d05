/*
 * Gives run tests a scratch directory that is deleted on destruction, fixture paths rooted at the
 * MIRUKARE_FIXTURES macro, whole-file text reads and writes, and settings JSON built by string
 * concatenation. Workbook inspection goes through book_tool, which runs the Python helper through
 * popen with shell-quoted arguments and returns its output. sheet_cells and changed_parts parse
 * that output line by line.
 */
#pragma once
// Files around a run test: a temporary directory, fixture copies, settings files, and
// the independent workbook/calendar reader tests/support/book_tool.py (openpyxl, icalendar).
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirukare::testing {

namespace fs = std::filesystem;

// Creates a unique directory on construction and removes it with its contents on destruction;
// removal errors are ignored. It cannot be copied, so each directory is removed exactly once.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "mirukare-run-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline fs::path fixture(const std::string& name) {
    return fs::path(MIRUKARE_FIXTURES) / "processes" / name;
}

inline fs::path copy_fixture(const std::string& name, const fs::path& dir) {
    fs::path to = dir / name;
    // Overwriting lets a test copy the same fixture twice into one directory; a missing fixture
    // throws filesystem_error.
    fs::copy_file(fixture(name), to, fs::copy_options::overwrite_existing);
    return to;
}

inline void write_text(const fs::path& path, const std::string& text) {
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The settings of the sample workbooks: the built-in headers at header_row.
inline std::string schedule_settings(int header_row, const std::string& mapping_extra = "") {
    // mapping_extra is inserted just before the closing brace of header_mapping, so it must start
    // with a comma, as in ", \"x\": \"y\"".
    return "{\n  \"header_names\": [\"タスク\", \"開始日\", \"終了日\", \"開始時刻\", \"終了時刻\", \"備考\"],\n"
           "  \"header_row\": " + std::to_string(header_row) + ",\n"
           "  \"header_mapping\": {\"title\": \"タスク\", \"start_date\": \"開始日\", \"end_date\": \"終了日\", "
           "\"body\": \"備考\", \"start_time\": \"開始時刻\", \"end_time\": \"終了時刻\", \"category\": \"\"" +
           mapping_extra + "}\n}\n";
}

// Settings with the change preview off: the runs ask their questions one by one.
inline std::string without_preview(const std::string& settings) {
    // Drops everything up to and including the first '{' and opens a new object with the extra
    // key, so the input must be a JSON object.
    return "{\"preview_changes\": false, " + settings.substr(settings.find('{') + 1);
}

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    // Each single quote becomes '\'' so the shell rejoins the pieces: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs book_tool.py; its standard output, or an exception when it fails.
inline std::string book_tool(const std::vector<std::string>& args) {
    // The helper is found next to the fixtures directory, under its parent's support folder.
    std::string cmd = "/usr/bin/python3 " +
                      shell_quote((fs::path(MIRUKARE_FIXTURES).parent_path() / "support" / "book_tool.py").string());
    for (const auto& a : args) cmd += " " + shell_quote(a);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    std::string out;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // The whole output is read first; a nonzero exit status then throws with the command in the
    // message.
    if (pclose(p) != 0) throw std::runtime_error("book_tool failed: " + cmd);
    return out;
}

struct CellInfo {
    std::string value, format, fill;
};

// Cells of a sheet (the first when sheet is empty), by reference such as "B2".
inline std::map<std::string, CellInfo> sheet_cells(const fs::path& book, const std::string& sheet = "") {
    std::vector<std::string> args{"cells", book.string()};
    if (!sheet.empty()) args.push_back(sheet);
    std::map<std::string, CellInfo> cells;
    std::istringstream in(book_tool(args));
    std::string line;
    // Each line holds a reference, value, format and fill separated by tabs. resize(4) fills
    // missing trailing fields with empty strings.
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t pos = 0, tab;
        while ((tab = line.find('\t', pos)) != std::string::npos) {
            f.push_back(line.substr(pos, tab - pos));
            pos = tab + 1;
        }
        f.push_back(line.substr(pos));
        f.resize(4);
        auto& c = cells[f[0]];
        // A later line for the same reference never replaces a value with an empty one. The format
        // always takes the last line's, and the fill is only replaced by a non-empty one.
        if (!f[1].empty() || c.value.empty()) c.value = f[1];
        c.format = f[2];
        if (!f[3].empty()) c.fill = f[3];
    }
    return cells;
}

inline std::string value_at(const std::map<std::string, CellInfo>& cells, const std::string& ref) {
    auto it = cells.find(ref);
    // A missing reference reads as an empty string, the same as an empty cell.
    return it == cells.end() ? std::string{} : it->second.value;
}

// Package entries that differ between two workbook files.
inline std::vector<std::string> changed_parts(const fs::path& a, const fs::path& b) {
    std::vector<std::string> out;
    std::istringstream in(book_tool({"parts", a.string(), b.string()}));
    std::string line;
    // Empty lines are skipped, so equal workbooks give an empty list.
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace mirukare::testing

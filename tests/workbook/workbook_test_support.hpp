/*
 * The port and settings helpers feed the code under test, and the zip and openpyxl helpers inspect
 * what it wrote. raw_entries and changed_entries compare two packages by stored bytes and CRC.
 * openpyxl_read runs an outside Python script on a package, and cell_v then looks up single cells
 * in the JSON it returns.
 */
#pragma once
// What the writer tests share: a recording message port, settings in a temporary file,
// zip comparisons and the independent openpyxl reader.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/message_port.hpp"
#include "workbook/zip_gateway.hpp"

namespace mirukare::testing {

struct Shown {
    std::string title, text;
    core::MessageKind kind;
};

// Stands in for the real port and shows nothing: each message is appended to shown in call order,
// so a test can check what would have been displayed.
class RecordingPort : public core::MessagePort {
public:
    void show_message(const std::string& title, const std::string& text, core::MessageKind kind) override {
        shown.push_back({title, text, kind});
    }
    std::vector<Shown> shown;
};

inline void write_settings(const std::filesystem::path& file, const nlohmann::ordered_json& settings) {
    core::set_config_file(file);
    core::save_all(settings);
}

// Entry name -> (stored bytes, crc) of a package.
inline std::map<std::string, std::pair<std::string, std::uint32_t>> raw_entries(const std::filesystem::path& p) {
    // Stored bytes are the compressed form, so an entry rewritten with equal content but different
    // compression still counts as changed.
    auto z = workbook::ZipArchive::open(p);
    std::map<std::string, std::pair<std::string, std::uint32_t>> out;
    for (std::size_t i = 0; i < z.entries().size(); ++i)
        out[z.entries()[i].name] = {z.read_raw(i), z.entries()[i].crc};
    return out;
}

inline std::string entry_text(const std::filesystem::path& p, const std::string& name) {
    auto z = workbook::ZipArchive::open(p);
    auto idx = z.find(name);
    return idx ? z.read(*idx) : std::string();
}

// The entries whose stored bytes or CRC differ, plus those only in one package.
inline std::vector<std::string> changed_entries(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto x = raw_entries(a), y = raw_entries(b);
    std::vector<std::string> out;
    // Names from a that are missing in b, or differ there, come first in name order; names found
    // only in b follow.
    for (const auto& [n, v] : x)
        if (!y.count(n) || y[n] != v) out.push_back(n);
    for (const auto& [n, v] : y)
        if (!x.count(n)) out.push_back(n);
    return out;
}

inline std::string run_command(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // pclose gives the command's wait status, and any nonzero value, such as a failed exit, is
    // passed on.
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

// What openpyxl reads; an "error" member when it cannot open the file.
inline nlohmann::json openpyxl_read(const std::filesystem::path& p, const std::string& sheet = "") {
    std::string cmd = std::string("/usr/bin/python3 '") + MIRUKARE_TEST_DIR + "/openpyxl_dump.py' '" + p.string() + "'";
    if (!sheet.empty()) cmd += " '" + sheet + "'";
    int status = 0;
    // Standard error is merged into the output, so the error member carries the script's own
    // message both when it exits with failure and when it prints something that is not JSON.
    std::string out = run_command(cmd + " 2>&1", &status);
    if (status != 0) return nlohmann::json{{"error", out}};
    try {
        return nlohmann::json::parse(out);
    } catch (...) {
        return nlohmann::json{{"error", out}};
    }
}

inline std::string cell_v(const nlohmann::json& dump, const std::string& ref) {
    auto it = dump["cells"].find(ref);
    if (it == dump["cells"].end() || (*it)["v"].is_null()) return "<none>";
    return (*it)["v"].get<std::string>();
}

}  // namespace mirukare::testing

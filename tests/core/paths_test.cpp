#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/config.hpp"

namespace {

using namespace mirukare::core;
namespace fs = std::filesystem;

const char* const NAMES[] = {
    "予定表①.xlsx",          // a circled digit is outside the Japanese ANSI code page's common range
    "山田 太郎/ｶﾚﾝﾀﾞｰ.xlsm",  // half-width kana and a separator
    "😀 emoji.xlsx",          // outside the basic plane: a surrogate pair on Windows
    "plain.xlsx",
};

TEST(Paths, TextSurvivesTheRoundTrip) {
    for (const char* name : NAMES) {
        EXPECT_EQ(utf8_from_path(path_from_utf8(name)), name);
    }
}

TEST(Paths, NativeFormIsTheSameCharacters) {
#ifdef _WIN32
    EXPECT_EQ(path_from_utf8("予定表①.xlsx").native(), L"予定表①.xlsx");
    EXPECT_EQ(path_from_utf8("😀").native(), std::wstring(L"\xD83D\xDE00"));
#else
    EXPECT_EQ(path_from_utf8("予定表①.xlsx").native(), "予定表①.xlsx");
#endif
}

TEST(Paths, AFileMadeUnderAJapaneseNameIsFoundByThatName) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / path_from_utf8("ミルカレ_山田_" + std::to_string(rd()));
    fs::create_directories(dir);
    const fs::path file = dir / path_from_utf8("予定表①.xlsx");
    std::ofstream(file, std::ios::binary) << "x";
    std::vector<std::string> seen;
    for (const auto& entry : fs::directory_iterator(dir)) seen.push_back(utf8_from_path(entry.path().filename()));
    EXPECT_EQ(seen, std::vector<std::string>{"予定表①.xlsx"});
    EXPECT_TRUE(fs::exists(path_from_utf8(utf8_from_path(file))));

    // The settings file is read and written under such a folder too.
    set_config_file(dir / path_from_utf8("設定.json"));
    Settings s = Settings::object();
    s["header_row"] = 3;
    save_all(s);
    EXPECT_EQ(load_all().value("header_row", 0), 3);
    set_config_file({});
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

// mirukare-cli calendars / create-calendar through the built program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using mirukare::testing::run_cli;

// Each test gets its own directory under the system temp path, named by process ID and test name;
// it is cleared before use, which removes leftovers from an aborted run, and removed afterwards.
class CalendarsCli : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("mirukare_cli_cal_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        // Every run gets its own config.json, so nothing beside the binary is touched.
        config = root / "config.json";
        // An empty JSON object is enough settings for the calendar commands.
        std::ofstream(config) << "{}";
    }
    void TearDown() override { fs::remove_all(root); }

    // The store sits under root and is not created beforehand; the commands make it.
    std::string with_store(const std::string& args) const {
        return "--config '" + config.string() + "' --store '" + (root / "store").string() + "' " +
               args;
    }

    fs::path root, config;
};

TEST_F(CalendarsCli, ListsAndCreatesCalendarsInTheStore) {
    auto first = run_cli(with_store("calendars"));
    EXPECT_EQ(first.code, 0) << first.out;
    EXPECT_EQ(first.out, "予定表\n");
    // The first listing creates the default calendar as a directory in the store.
    EXPECT_TRUE(fs::is_directory(root / "store" / "予定表"));

    // Steps run in order on one store, so the second "会議" finds the one the first created; blank
    // names end with exit code 3.
    struct Step {
        const char* arg;
        int code;
        const char* out;
    } steps[] = {
        {"会議", 0, "予定表を作成しました: 会議\n"},
        {"会議", 0, "既に存在します: 会議\n"},
        {"'  個人　'", 0, "予定表を作成しました: 個人\n"},  // blanks, also the full-width one
        {"''", 3, "名称が空です\n"},
        {"'　 '", 3, "名称が空です\n"},
    };
    for (const auto& s : steps) {
        auto r = run_cli(with_store(std::string("create-calendar ") + s.arg));
        EXPECT_EQ(r.code, s.code) << s.arg << "\n" << r.out;
        EXPECT_EQ(r.out, s.out) << s.arg;
    }

    auto listed = run_cli(with_store("calendars"));
    EXPECT_EQ(listed.code, 0);
    // Names created with blanks appear trimmed in the listing.
    EXPECT_EQ(listed.out, "予定表\n予定表 / 会議\n予定表 / 個人\n");
}

TEST_F(CalendarsCli, NamesThatWouldLeaveTheStoreFailWithoutCreatingAnything) {
    // Names with a path separator or a parent reference each fail with exit code 1 and an error
    // marker.
    for (const char* name : {"../外", "a/b", ".."}) {
        auto r = run_cli(with_store(std::string("create-calendar '") + name + "'"));
        EXPECT_EQ(r.code, 1) << name << "\n" << r.out;
        EXPECT_NE(r.out.find("[エラー]"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(root / "store" / "外"));
    // The default calendar directory stays empty as well, so nothing was created inside it.
    EXPECT_TRUE(fs::is_empty(root / "store" / "予定表"));
}

TEST_F(CalendarsCli, StoreComesFromTheSettingsWithoutStoreOption) {
    // A relative calendar_store is resolved against the directory of config.json, here root.
    std::ofstream(config) << R"({"calendar_store": "from-settings"})";
    auto r = run_cli("--config '" + config.string() + "' create-calendar 共有");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(fs::is_directory(root / "from-settings" / "予定表" / "共有"));

    fs::remove(config);  // without settings: "calendars" beside config.json
    r = run_cli("--config '" + config.string() + "' calendars");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "予定表\n");
    EXPECT_TRUE(fs::is_directory(root / "calendars" / "予定表"));
}

TEST_F(CalendarsCli, StoreThatCannotBeMadeIsAConnectionError) {
    // A regular file at the store path keeps the directory from being made; this is reported with
    // the connection-failure prefix and exit code 1.
    std::ofstream(root / "store") << "a file, not a directory";
    auto r = run_cli(with_store("calendars"));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Outlook接続失敗: "), std::string::npos) << r.out;
}

TEST_F(CalendarsCli, WrongArgumentsAreUsageErrors) {
    // Each argument error exits with 2 and prints the usage line.
    for (const char* args : {"calendars extra", "create-calendar", "create-calendar a b"}) {
        auto r = run_cli(with_store(args));
        EXPECT_EQ(r.code, 2) << args << "\n" << r.out;
        EXPECT_NE(r.out.find("使い方: mirukare-cli"), std::string::npos) << r.out;
    }
    auto help = run_cli("--help");
    EXPECT_NE(help.out.find("calendars"), std::string::npos);
    EXPECT_NE(help.out.find("create-calendar NAME"), std::string::npos);
}

}  // namespace

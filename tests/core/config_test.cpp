/*
 * Tests the settings store, which reads and writes one JSON file. The ConfigStore fixture points
 * set_config_file at a new folder named with a random number in SetUp, and resets it to the
 * default with an empty path in TearDown, so each test starts without a file. Its helpers write
 * raw text, read the file back byte for byte, list the top-level keys in file order and count the
 * folder's entries to catch stray temporary files. Tests cover the written layout, keeping unknown
 * keys in place, refusing to overwrite a file that is no JSON object, file modes around a
 * password, and where the file is placed.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>

namespace {

using namespace mirukare::core;
namespace fs = std::filesystem;

class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The random number keeps tests that run at the same time from sharing a folder.
        dir_ = fs::temp_directory_path() / ("mirukare_config_test_" + std::to_string(rd()));
        fs::create_directories(dir_);
        file_ = dir_ / "config.json";
        set_config_file(file_);
    }
    void TearDown() override {
        set_config_file({});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void write(const std::string& text) {
        // Binary mode keeps line ends as given; the temporary stream is flushed and closed at the
        // end of the statement.
        std::ofstream(file_, std::ios::binary) << text;
    }
    std::string read() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> k;
        // Keys come back in the order Settings keeps them, which the order checks below compare
        // with.
        const Settings doc = Settings::parse(read());
        for (const auto& [key, value] : doc.items()) k.push_back(key);
        return k;
    }
    std::size_t entries() const {
        // Counts every entry in the folder, so a temporary file a save left behind shows up as a
        // second entry.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }

    fs::path dir_, file_;
};

TEST_F(ConfigStore, WrittenFormTwoBlankIndentJapaneseAsItself) {
    Settings s = Settings::object();
    s["header_names"] = {"開始日", "ID"};
    s["header_row"] = 2;
    s["header_mapping"] = {{"title", "タスク"}, {"body", ""}};
    s["columns"] = Settings::object();
    save_all(s);
    // Two blanks of indent, Japanese written as itself rather than as escapes, and no final line
    // end. On Windows the loop below puts \r before each \n and resumes at at + 2 because the
    // insert moved that \n one place right.
    std::string expected =
              "{\n"
              "  \"header_names\": [\n"
              "    \"開始日\",\n"
              "    \"ID\"\n"
              "  ],\n"
              "  \"header_row\": 2,\n"
              "  \"header_mapping\": {\n"
              "    \"title\": \"タスク\",\n"
              "    \"body\": \"\"\n"
              "  },\n"
              "  \"columns\": {}\n"
              "}";
#ifdef _WIN32
    // Windows line ends there, as Notepad expects them.
    for (std::size_t at = expected.find('\n'); at != std::string::npos; at = expected.find('\n', at + 2))
        expected.insert(at, "\r");
#endif
    EXPECT_EQ(read(), expected);
    EXPECT_EQ(load_all(), s);
    EXPECT_EQ(load_config(), s);
}

// Reading a missing file gives an empty object, the Asia/Tokyo time zone, no headers and empty
// columns, and entries() at 0 shows that reading created nothing.
TEST_F(ConfigStore, AbsentFileReadsEmptyAndCreatesNothing) {
    EXPECT_EQ(load_all(), Settings::object());
    EXPECT_EQ(get_timezone(), "Asia/Tokyo");
    EXPECT_TRUE(get_headers().empty());
    EXPECT_EQ(get_columns(), Settings::object());
    EXPECT_EQ(entries(), 0u);
}

TEST_F(ConfigStore, UnreadableFilesReadAsEmpty) {
    // A cut-off document, an empty file, a top-level array, a top-level false, bytes that are not
    // valid UTF-8 inside a string, and text after the object: each reads as an empty object with
    // the default time zone.
    for (const char* text : {"{\"header_names\": [\"開始", "", "[1, 2]", "false",
                             "{\"a\": \"\xff\xfe\"}", "{\"a\": 1} trailing"}) {
        write(text);
        EXPECT_EQ(load_all(), Settings::object()) << text;
        EXPECT_EQ(get_timezone(), "Asia/Tokyo") << text;
    }
}

TEST_F(ConfigStore, SettingsScreenSaveAfterTruncatedFileLeavesTheFileForTheUser) {
    // Writing the screen's keys over it would lose every key the file still holds.
    const std::string truncated = "{\"header_names\": [\"開始日\", \"終";
    write(truncated);
    Settings s = load_all();
    s["header_names"] = std::vector<std::string>{"開始日"};
    s["header_row"] = 3;
    s["header_mapping"] = {{"title", "タスク"}};
    save_all(s);
    // save_all leaves the unreadable file untouched, and settings_problem reports it.
    EXPECT_EQ(read(), truncated);
    EXPECT_TRUE(settings_problem());
}

TEST_F(ConfigStore, UnknownKeysKeepValueAndPlace) {
    write(R"({"zzz": 1, "header_row": 2, "custom": {"b": [1, 2], "a": null}, "timezone": "x"})");
    Settings s = load_all();
    s["header_row"] = 4;
    s["header_names"] = Settings::array();
    save_all(s);
    // Existing keys keep their place, even when their value changes; header_names, which was
    // absent, is appended at the end.
    EXPECT_EQ(keys(),
              (std::vector<std::string>{"zzz", "header_row", "custom", "timezone", "header_names"}));
    Settings back = load_all();
    // The compact dump keeps b before a, so nested objects keep the file's order rather than being
    // sorted.
    EXPECT_EQ(back["custom"].dump(), R"({"b":[1,2],"a":null})");
    EXPECT_EQ(back["header_row"], 4);
}

TEST_F(ConfigStore, SaveTimezoneFillsOnlyAbsentKeys) {
    write(R"({"header_row": 3, "columns": {"x": 1}})");
    save_timezone("Asia/Seoul");
    // Existing keys and values stay as they were; header_names as an empty array and then timezone
    // are appended after them.
    EXPECT_EQ(keys(),
              (std::vector<std::string>{"header_row", "columns", "header_names", "timezone"}));
    Settings s = load_all();
    EXPECT_EQ(s["header_row"], 3);
    EXPECT_EQ(s["columns"], Settings::parse(R"({"x": 1})"));
    EXPECT_EQ(s["header_names"], Settings::array());
    EXPECT_EQ(get_timezone(), "Asia/Seoul");

    // A document that is "false" reads as an empty map, but is no settings file of ours:
    // it stays as it is.
    write("false");
    save_timezone("Europe/London");
    EXPECT_EQ(read(), "false");
    EXPECT_EQ(load_all(), Settings::object());
}

TEST_F(ConfigStore, HeadersAndColumnsSetters) {
    write(R"({"timezone": "Asia/Tokyo"})");
    save_headers({"ID", "", "Unnamed: 2", "開始日"});
    save_column_config(Settings::parse(R"({"k": "v"})"));
    // The empty name and "Unnamed: 2" are dropped; header_names and columns are appended after
    // timezone.
    EXPECT_EQ(get_headers(), (std::vector<std::string>{"ID", "開始日"}));
    EXPECT_EQ(get_columns(), Settings::parse(R"({"k": "v"})"));
    EXPECT_EQ(keys(), (std::vector<std::string>{"timezone", "header_names", "columns"}));
}

TEST_F(ConfigStore, PreviewOfChangesIsOnUnlessSwitchedOff) {
    struct Case {
        const char* file;
        std::optional<bool> on;  // none: refused
    };
    const Case cases[] = {
        {"{}", true},
        {R"({"preview_changes": true})", true},
        {R"({"preview_changes": false})", false},
        {R"({"preview_changes": "false"})", std::nullopt},
        {R"({"preview_changes": 0})", std::nullopt},
        {R"({"preview_changes": null})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file);
        if (c.on) {
            // A missing key means on; only a JSON true or false is taken as given.
            EXPECT_EQ(get_preview_changes(), *c.on);
        } else {
            try {
                get_preview_changes();
                ADD_FAILURE() << "a value that is not true or false is refused";
            } catch (const SettingsError& e) {
                // Any other value throws SettingsError whose message names the key.
                EXPECT_NE(std::string(e.what()).find("preview_changes"), std::string::npos) << e.what();
            }
        }
    }

    write(R"({"header_row": 2, "preview_changes": true, "timezone": "Asia/Tokyo"})");
    save_preview_changes(false);
    EXPECT_FALSE(get_preview_changes());
    // Switching the value off keeps the key in its place.
    EXPECT_EQ(keys(), (std::vector<std::string>{"header_row", "preview_changes", "timezone"}));
}

TEST(AllDaySetting, OnlyTrueTurnsItOn) {
    const std::pair<const char*, bool> cases[] = {
        {R"({})", false},  // settings made before the key: date-only rows stay as they were
        {R"({"all_day_for_date_only": true})", true},
        {R"({"all_day_for_date_only": false})", false},
        {R"({"all_day_for_date_only": "true"})", false},
        {R"({"all_day_for_date_only": 1})", false},
        {R"([true])", false},
    };
    // Unlike preview_changes, a value that is not a JSON true gives false without an error, as
    // does a document that is no object.
    for (const auto& [text, on] : cases) EXPECT_EQ(all_day_for_date_only(Settings::parse(text)), on) << text;
}

TEST_F(ConfigStore, RememberedChoicesKeepTheOtherKeysAndReadOnlyTexts) {
    write(R"({"header_row": 1, "last_calendar": 5})");
    // A number under last_calendar reads as an empty text.
    EXPECT_EQ(get_last_calendar(), "") << "a value that is no text is no calendar";
    save_last_calendar("予定表 / 会議");
    save_last_workbook("/tmp/book.xlsx");
    EXPECT_EQ(get_last_calendar(), "予定表 / 会議");
    EXPECT_EQ(get_last_workbook(), "/tmp/book.xlsx");
    // last_calendar is replaced in place and last_workbook appended.
    EXPECT_EQ(keys(), (std::vector<std::string>{"header_row", "last_calendar", "last_workbook"}));

    // The same choice again leaves the file as it is.
    const auto stamp = fs::last_write_time(file_);
    const std::string before = read();
    // The file's time is set an hour back, so an unchanged time after the second save shows that
    // the file was not written at all.
    fs::last_write_time(file_, stamp - std::chrono::hours(1));
    save_last_calendar("予定表 / 会議");
    EXPECT_EQ(read(), before);
    EXPECT_EQ(fs::last_write_time(file_), stamp - std::chrono::hours(1));
}

TEST(CleanHeaders, DropsEmptyUnnamedAndDateLikeNames) {
    using V = std::vector<std::string>;
    struct Case {
        V in, out;
    };
    // Dropped are empty names, "Unnamed: " with a number, and dash-separated dates with four ASCII
    // digits of year, with or without a time. Kept are slashes, two-digit years, a prefix,
    // full-width digits, a one-digit month, a lower-case "unnamed: 1", and a lone blank.
    const Case cases[] = {
        {{"ID", "", "Unnamed: 2", "2024-04-01 00:00:00", "開始日"}, {"ID", "開始日"}},
        {{"2024-04-01", "2024/04/01", "24-04-01", "x2024-04-01", "Unnamed", "unnamed: 1"},
         {"2024/04/01", "24-04-01", "x2024-04-01", "Unnamed", "unnamed: 1"}},
        {{"２０２４-04-01", " ", "2024-4-01"}, {"２０２４-04-01", " ", "2024-4-01"}},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_headers(c.in), c.out);
}

TEST_F(ConfigStore, SaveLeavesNoTemporaryFileAndFailsQuietly) {
    EXPECT_TRUE(save_all(Settings::parse(R"({"a": 1})")));
    // Only the settings file remains after the save, so no temporary file is left behind.
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(load_all(), Settings::parse(R"({"a": 1})"));

    // A file marked read-only is not replaced; the old one stays, nothing is thrown, and
    // the caller learns that nothing was saved.
    fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read);
    bool saved = true;
    // Against a read-only file save_all returns false instead of throwing, and the old content and
    // the single entry remain.
    EXPECT_NO_THROW(saved = save_all(Settings::parse(R"({"a": 2})")));
    EXPECT_FALSE(saved);
    EXPECT_EQ(load_all(), Settings::parse(R"({"a": 1})"));
    EXPECT_EQ(entries(), 1u);
}

#ifndef _WIN32
TEST_F(ConfigStore, APasswordIsKeptFromOtherUsers) {
    // Only the permission bits, e.g. 0640 for owner read and write plus group read.
    const auto mode = [&] { return static_cast<unsigned>(fs::status(file_).permissions()) & 0777u; };
    // What reaches the standard error, one entry per save.
    std::vector<std::string> said;
    std::ostringstream err;
    // Standard error goes into err until it is restored at the end of the test.
    std::streambuf* const old_err = std::cerr.rdbuf(err.rdbuf());
    // err is emptied before each save, so said gets one entry for each save that wrote anything.
    const auto save = [&](const Settings& s) {
        err.str("");
        save_all(s);
        if (!err.str().empty()) said.push_back(err.str());
    };
    const Settings with_password = Settings::parse(R"({"caldav_user": "me", "caldav_password": "s3cret"})");

    // A new file holding a password is the owner's alone.
    save(with_password);
    EXPECT_EQ(mode(), 0600u);
    EXPECT_TRUE(said.empty());

    // An existing file keeps the mode its owner gave it, and a password in a file others can
    // read is warned about, once per save, without the password itself.
    fs::permissions(file_, static_cast<fs::perms>(0640));
    save(Settings::parse(R"({"caldav_password": "s3cret", "header_row": 2})"));
    EXPECT_EQ(mode(), 0640u);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("chmod 600"), std::string::npos);
    EXPECT_EQ(said[0].find("s3cret"), std::string::npos);

    // Without a password there is nothing to warn about, and a plain file keeps 0644.
    said.clear();
    fs::remove(file_);
    save(Settings::parse(R"({"header_row": 2})"));
    // Without a password only owner read and write are checked; the other bits are left as the
    // process gives them.
    EXPECT_EQ(mode() & 0600u, 0600u);
    fs::permissions(file_, static_cast<fs::perms>(0644));
    save(Settings::parse(R"({"header_row": 3})"));
    EXPECT_EQ(mode(), 0644u);
    EXPECT_TRUE(said.empty());
    std::cerr.rdbuf(old_err);
}
#endif

TEST_F(ConfigStore, AnUnreadableFileIsNamedAsSuchAndNeverOverwritten) {
    struct Case {
        const char* content;
        const char* says;
    } cases[] = {
        {"{\"header_names\": [\"開始日\"],", "JSON の形式が正しくありません"},
        {"[\"開始日\"]", "オブジェクト形式ではありません"},
        {"{\"a\": \"\xff\xfe\"}", "JSON の形式が正しくありません"},
    };
    // For each unreadable file the problem names the reason and the file's path, reading gives an
    // empty object, and neither save_all nor save_headers changes a byte.
    for (const auto& c : cases) {
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << c.content;
        const auto problem = settings_problem();
        ASSERT_TRUE(problem) << c.content;
        EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
        EXPECT_NE(problem->find(file_.string()), std::string::npos) << *problem;
        EXPECT_EQ(load_all(), Settings::object());
        EXPECT_FALSE(save_all(Settings::parse(R"({"header_row": 2})")));
        save_headers({"開始日"});
        EXPECT_EQ(read(), c.content);
    }
    fs::remove(file_);
    // Once the file is removed, saving creates it again and no problem is reported.
    EXPECT_FALSE(settings_problem());  // absent is no problem: defaults apply
    save_all(Settings::parse(R"({"header_row": 2})"));
    EXPECT_FALSE(settings_problem());
    EXPECT_EQ(load_all(), Settings::parse(R"({"header_row": 2})"));
}

TEST_F(ConfigStore, SettingsBesideTheProgramOnlyWhereItsFolderTakesAFile) {
    const fs::path user = dir_ / "user";
    std::ofstream(dir_ / "a-file") << "x";
    struct Case {
        const char* what;
        fs::path program;
        bool beside;
    };
    for (const Case& c : {Case{"writable folder", dir_, true},
                          Case{"missing folder", dir_ / "gone", false},
                          Case{"folder that is a file", dir_ / "a-file" / "bin", false}}) {
        SCOPED_TRACE(c.what);
        // The program's folder is chosen only when a file can be created in it; a missing folder
        // or a path under a plain file falls back to the user folder.
        EXPECT_EQ(settings_dir(c.program, user), c.beside ? c.program : user);
    }
    // The probe leaves nothing behind.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
    // After the three checks only a-file remains in the folder, so the probe left no file behind.
    EXPECT_EQ(left, std::vector<fs::path>{"a-file"});
}

TEST_F(ConfigStore, FirstSaveCreatesThePerUserFolder) {
    const fs::path file = dir_ / "AppData" / "mirukare" / "config.json";
    // AppData and mirukare do not exist yet; the first save must create both folders.
    set_config_file(file);
    save_headers({"タスク"});
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(get_headers(), std::vector<std::string>{"タスク"});
}

TEST(ConfigPath, BesideTheExecutableUnlessOverridden) {
    // A plain test without the fixture: by default the file sits beside the executable, and an
    // empty override at the end restores that default.
    EXPECT_EQ(get_config_path(), executable_dir() / "config.json");
    set_config_file("/some/where/else.json");
    EXPECT_EQ(CONFIG_FILE(), fs::path("/some/where/else.json"));
    set_config_file({});
    EXPECT_EQ(CONFIG_FILE(), get_config_path());
}

}  // namespace

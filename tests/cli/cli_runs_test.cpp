// mirukare-cli export / import: exit codes and printed texts, on real workbooks and an
// iCalendar store in a temporary directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "tests/cli/cli_helpers.hpp"
#include "tests/support/run_files.hpp"

namespace mirukare::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary directory holding the settings, an iCalendar file store and a copy of
// the fixture workbook.
class CliRuns : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path config = tmp / "config.json";
    // Not created here; the CLI makes it on first use.
    fs::path store = tmp / "store";
    fs::path book;

    void SetUp() override {
        write_text(config, schedule_settings(1));
        book = copy_fixture("headers_row1.xlsx", tmp.path());
    }

    // input goes to standard input; when it is empty run_cli redirects /dev/null instead, so
    // questions find no terminal.
    CliResult cli(const std::string& command, const std::string& rest, const std::string& input = "") {
        return run_cli("--config " + shell_quote(config.string()) + " --store " + shell_quote(store.string()) +
                           " " + command + " " + shell_quote(book.string()) + " " + rest,
                       input);
    }

    // Counts .ics files in the default calendar's directory, and 0 when that directory does not
    // exist yet, as after a dry run.
    int stored_count() const {
        int n = 0;
        if (fs::exists(store / "予定表"))
            for (const auto& e : fs::directory_iterator(store / "予定表"))
                n += e.path().extension() == ".ics";
        return n;
    }
};

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

TEST_F(CliRuns, ExportTwiceThenImportPrintTheirMessagesAndProgress) {
    auto first = cli("export", "--calendar 予定表");
    EXPECT_EQ(first.code, 0) << first.out;
    EXPECT_TRUE(has(first.out, "[完了] 完了\n新規:3\n更新:0\n")) << first.out;
    EXPECT_TRUE(has(first.out, "同期中 1/4\n同期中 2/4\n同期中 3/4\n")) << first.out;
    EXPECT_EQ(stored_count(), 3);
    // The first export writes an ID into column H of each row.
    EXPECT_TRUE(std::regex_search(value_at(sheet_cells(book), "H2"), std::regex("^[0-9a-f-]{36}$")));

    auto second = cli("export", "--calendar 予定表 --conflicts sheet");
    EXPECT_EQ(second.code, 0) << second.out;
    // A second export with nothing changed writes nothing and asks no deletion question.
    EXPECT_TRUE(has(second.out, "[完了] 完了\n新規:0\n更新:0\n変更なし:3\n")) << second.out;
    EXPECT_FALSE(has(second.out, "[削除確認]"));

    auto back = cli("import", "--calendar 予定表 --conflicts skip");
    EXPECT_EQ(back.code, 0) << back.out;
    EXPECT_TRUE(has(back.out, "取込中 3/3\n")) << back.out;
    EXPECT_TRUE(has(back.out, "[完了] Outlook → Excel 取り込み完了\n更新:0  新規追加:0\n変更なし:3\n")) << back.out;
    // The import rewrites rows but keeps D2 a time cell, shown as "10:00:00".
    EXPECT_EQ(value_at(sheet_cells(book), "D2"), "10:00:00");  // still a time cell
}

// A store file whose start libical cannot read: the export says so and exits 1, and the
// calendar still holds one appointment for the row, not a second copy.
TEST_F(CliRuns, AnUnreadableStoreFileEndsWithAMessageAnExitOfOneAndNoSecondCopy) {
    ASSERT_EQ(cli("export", "--calendar 予定表").code, 0);
    const std::string id = value_at(sheet_cells(book), "H2");
    // Folded iCalendar lines continue after a line break followed by a blank; joining them finds
    // the ID even if it was split across lines.
    const auto holds_id = [&](const fs::path& p) {  // folded lines joined
        return std::regex_replace(read_text(p), std::regex("\r?\n[ \t]"), "").find("ID:" + id) != std::string::npos;
    };
    fs::path file;
    for (const auto& e : fs::directory_iterator(store / "予定表"))
        if (holds_id(e.path())) file = e.path();
    ASSERT_FALSE(file.empty());
    const std::string text = read_text(file);
    // A DTSTART in a form that is not an iCalendar date-time makes this one appointment
    // unreadable.
    write_text(file, std::regex_replace(text, std::regex("DTSTART:[0-9T]+"), "DTSTART:2024-04-01 10:00"));

    // Even with deletion on yes, the unreadable appointment must be neither deleted nor replaced
    // by a new copy.
    auto again = cli("export", "--calendar 予定表 --delete yes");
    EXPECT_EQ(again.code, 1) << again.out;
    EXPECT_TRUE(has(again.out, "新規:0\n")) << again.out;
    EXPECT_TRUE(has(again.out, "予定表に読み込めない予定が 1 件あります（最初の理由: 予定の開始日時（DTSTART）を読み取れません: "))
        << again.out;
    // The message names the unreadable file.
    EXPECT_TRUE(has(again.out, file.filename().string())) << again.out;
    EXPECT_EQ(stored_count(), 3);
    int copies = 0;
    for (const auto& e : fs::directory_iterator(store / "予定表")) copies += holds_id(e.path());
    EXPECT_EQ(copies, 1);
}

TEST_F(CliRuns, DeletionQuestionsAreAnsweredByOptionOrOnTheTerminal) {
    ASSERT_EQ(cli("export", "--calendar 予定表").code, 0);
    // Removing row 3 leaves one stored appointment without a row, so the next export asks about
    // deleting it.
    book_tool({"delete_row", book.string(), "Sheet1", "3"});

    auto by_default = cli("export", "--calendar 予定表");  // standard input is no terminal: no
    EXPECT_EQ(by_default.code, 0) << by_default.out;
    EXPECT_TRUE(has(by_default.out, "[削除確認 1 / 1] 次の予定は Excel に存在しません\n予定を Outlook から削除しますか\n\n件名: 出張（大阪）"))
        << by_default.out;
    EXPECT_TRUE(has(by_default.out, "→ いいえ（--delete no）")) << by_default.out;
    EXPECT_EQ(stored_count(), 3);

    // "maybe" is not a valid answer, so the prompt is printed twice in a row; the following "y"
    // deletes the appointment.
    auto asked = cli("export", "--calendar 予定表 --delete ask", "maybe\ny\n");
    EXPECT_EQ(asked.code, 0) << asked.out;
    const std::string prompt = "はい(y) / いいえ(n) / すべてはい(ya) / すべていいえ(na) / 中止(q): ";
    EXPECT_TRUE(has(asked.out, prompt + prompt)) << asked.out;
    EXPECT_EQ(stored_count(), 2);

    // With the appointment gone there is nothing left to ask about.
    auto none_left = cli("export", "--calendar 予定表 --delete yes");
    EXPECT_FALSE(has(none_left.out, "[削除確認]"));
}

TEST_F(CliRuns, ImportAddsACalendarEntryWrittenByAnotherProgramOnYes) {
    ASSERT_EQ(cli("export", "--calendar 予定表").code, 0);
    // An appointment as another iCalendar program would leave it, carrying our tag.
    write_text(store / "予定表" / "from-elsewhere.ics",
               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:from-elsewhere\r\n"
               "DTSTAMP:20250101T000000Z\r\nDTSTART:20250509T130000\r\nDTEND:20250509T140000\r\n"
               "SUMMARY:追加の打合せ\r\nDESCRIPTION:[ManagedByApp]\\nID:cli-new\\n追加メモ\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");

    // The dry run counts three row updates and one added row but leaves row 6 empty.
    auto trial = cli("import", "--calendar 予定表 --add yes --dry-run");
    EXPECT_EQ(trial.code, 0) << trial.out;
    EXPECT_TRUE(has(trial.out, "[試行] カレンダーとブックは変更していません\n行の更新 3 件 / 行の追加 1 件 / 削除候補の印 0 件"))
        << trial.out;
    EXPECT_EQ(value_at(sheet_cells(book), "A6"), "");

    auto real = cli("import", "--calendar 予定表 --add yes");
    EXPECT_EQ(real.code, 0) << real.out;
    EXPECT_TRUE(has(real.out, "[追加確認 1 / 1] Excelにない予定がOutlookにあります。\nExcelに書き込みますか？\n\n件名: 追加の打合せ\n開始: 2025-05-09 13:00\nID: cli-new\n→ はい（--add yes）"))
        << real.out;
    EXPECT_TRUE(has(real.out, "新規追加:1")) << real.out;
    const auto cells = sheet_cells(book);
    EXPECT_EQ(value_at(cells, "A6"), "追加の打合せ");
    EXPECT_EQ(value_at(cells, "F6"), "追加メモ");
    EXPECT_EQ(value_at(cells, "H6"), "cli-new");
}

TEST_F(CliRuns, DryRunExportReportsThePlanAndChangesNothing) {
    // Byte snapshot for checking that the dry run leaves the workbook untouched.
    const std::string before = read_text(book);
    auto r = cli("export", "--calendar 予定表 --dry-run");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "[完了] 完了\n新規:3\n更新:0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "[試行] カレンダーとブックは変更していません\n予定の作成 3 件 / 更新 0 件 / 削除 0 件\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  作成: 定例会議  2025-05-01 10:00 - 2025-05-01 11:30\n")) << r.out;
    EXPECT_EQ(read_text(book), before);
    // A dry run creates no files in the store.
    EXPECT_EQ(stored_count(), 0);

    ASSERT_EQ(cli("export", "--calendar 予定表").code, 0);
    // One deleted row and one renamed title give one deletion and one update in the plan.
    book_tool({"delete_row", book.string(), "Sheet1", "3"});
    book_tool({"set", book.string(), "Sheet1", "A2", "定例会議（変更）"});
    const std::string edited = read_text(book);
    auto plan = cli("export", "--calendar 予定表 --dry-run --delete yes");
    // Only what would be written counts: the unchanged row is no update.
    EXPECT_TRUE(has(plan.out, "予定の作成 0 件 / 更新 1 件 / 削除 1 件\n")) << plan.out;
    EXPECT_TRUE(has(plan.out, "  更新: 定例会議（変更）")) << plan.out;
    EXPECT_TRUE(has(plan.out, "  削除: 出張（大阪）")) << plan.out;
    // The plan comes first, grouped, field by field, without answers: the options give them.
    EXPECT_TRUE(has(plan.out, "[変更の確認] 予定の更新: 1 件\n削除（確認）: 1 件\n")) << plan.out;
    EXPECT_TRUE(has(plan.out, "      件名: 「定例会議」 → 「定例会議（変更）」\n")) << plan.out;
    EXPECT_FALSE(has(plan.out, "[ ]")) << plan.out;
    // The grouped plan must be printed before the first deletion question.
    EXPECT_LT(plan.out.find("[変更の確認]"), plan.out.find("[削除確認")) << plan.out;
    EXPECT_EQ(stored_count(), 3);
    EXPECT_EQ(read_text(book), edited);
}

// One parameterised ending: settings "" removes the settings file, "default" keeps those from
// SetUp, and any other text is written as the settings JSON.
struct Ending {
    const char* name;
    const char* command;
    const char* settings;  // "" = no settings file
    const char* options;
    int code;
    const char* printed;
};

// Reuses CliRuns::SetUp, so every case starts from a fresh directory and workbook.
class CliEndings : public CliRuns, public ::testing::WithParamInterface<Ending> {};

TEST_P(CliEndings, ExitCodeAndText) {
    const Ending& e = GetParam();
    if (std::string(e.settings).empty()) fs::remove(config);
    else if (std::string(e.settings) != "default") write_text(config, e.settings);
    // Only this case breaks the workbook, and it does so before the snapshot, so the check below
    // compares against the broken bytes.
    if (std::string(e.name) == "UnreadableSheet") write_text(book, "これはブックではありません");
    const std::string before = read_text(book);
    auto r = cli(e.command, e.options);
    EXPECT_EQ(r.code, e.code) << r.out;
    EXPECT_TRUE(has(r.out, e.printed)) << r.out;
    // No ending may change the workbook.
    EXPECT_EQ(read_text(book), before);
}

// Settings, sheet and mapping problems exit with 3, calendar failures with 1 and argument errors
// with 2; test names are taken from the case names.
INSTANTIATE_TEST_SUITE_P(
    Ends, CliEndings,
    ::testing::Values(
        Ending{"NoSettings", "export", "", "--calendar 予定表", 3, "[設定エラー] ヘッダー設定がされていません\n"},
        Ending{"UnreadableSheet", "export", "default", "--calendar 予定表", 3, "[エラー] 以下を確認してください\n"},
        Ending{"MappingProblems", "export",
               R"({"header_names": ["タスク"], "header_row": 1, "header_mapping": {"start_date": "開始日", "end_date": "終了日"}})",
               "--calendar 予定表", 3, "[マッピングエラー] \n以下のマッピングに問題があります:\n\nタイトル（未設定）\n"},
        Ending{"EmptyCalendar", "export", "default", "--calendar ''", 1, "[エラー] カレンダー取得失敗: \n"},
        Ending{"ImportTitleMissing", "import",
               R"({"header_names": ["タスク"], "header_row": 1, "header_mapping": {"title": "件名", "start_date": "開始日", "end_date": "終了日"}})",
               "--calendar 予定表", 3, "[エラー] タイトルの列が見つかりません\n"},
        Ending{"ImportIdColumnMissing", "import", "default", "--calendar 予定表", 3, "[エラー] ID列が見つかりません。\n"},
        Ending{"MissingCalendarOption", "export", "default", "", 2, "--calendar"},
        Ending{"BadAnswer", "import", "default", "--calendar 予定表 --mark maybe", 2, "--mark"},
        Ending{"BadConflictAnswer", "export", "default", "--calendar 予定表 --conflicts workbook", 2,
               "--conflicts には ask / sheet / calendar / skip のいずれかを指定してください"},
        Ending{"ConflictAnswerMissing", "import", "default", "--calendar 予定表 --conflicts", 2, "--conflicts"}),
    [](const auto& info) { return std::string(info.param.name); });

// An import that cannot write its rows: exit code 1, its reason, no completion line, the
// workbook as it was. The first two are known before any question; the third only at the
// write-back, after the user answered.
struct ImportFailure {
    const char* name;
    // Whether the add question was printed before the failure.
    bool during_question;
    const char* says;
};

class CliImportFailures : public CliRuns, public ::testing::WithParamInterface<ImportFailure> {
protected:
    // The export gives the rows their IDs, and new.ics then gives the import exactly one
    // appointment to ask about adding.
    void SetUp() override {
        CliRuns::SetUp();
        // The rows get their IDs; then another program adds an appointment with our tag.
        ASSERT_EQ(cli("export", "--calendar 予定表").code, 0);
        write_text(store / "予定表" / "new.ics",
                   "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:new\r\n"
                   "DTSTAMP:20250101T000000Z\r\nDTSTART:20250509T130000\r\nDTEND:20250509T140000\r\n"
                   "SUMMARY:追加の打合せ\r\nDESCRIPTION:[ManagedByApp]\\nID:cli-new\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    }
    // The import answering its one question on standard input, once `meanwhile` has run.
    CliResult import_answered_after(const std::function<void()>& meanwhile) {
        // stdin is taken by popen in write mode, so the output goes to a file that is polled.
        const fs::path out = tmp / "import.out";
        const std::string cmd = std::string("'") + MIRUKARE_BIN_DIR + "/mirukare-cli' --config " +
                                shell_quote(config.string()) + " --store " + shell_quote(store.string()) +
                                " import " + shell_quote(book.string()) + " --calendar 予定表 --add ask > " +
                                shell_quote(out.string()) + " 2>&1";
        FILE* in = popen(cmd.c_str(), "w");
        if (in == nullptr) return {-1, ""};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 20 ms until the prompt's ending appears; after 60 seconds it goes on anyway.
        while (read_text(out).find("中止(q): ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        meanwhile();
        // The answer goes in only after `meanwhile` has run, so its change happens while the CLI
        // waits at the question.
        std::fputs("y\n", in);
        // pclose waits for the CLI to exit, so the output file is complete when read.
        const int status = pclose(in);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out)};
    }
};

TEST_P(CliImportFailures, ExitOneWithoutACompletionAndTheWorkbookUntouched) {
    const ImportFailure& c = GetParam();
    std::string expected = read_text(book);
    CliResult r;
    if (std::string(c.name) == "LockFileOfAnotherProgram") {
        // A lock file named ".~lock.<book name>#" beside the book marks it as in use.
        write_text(book.parent_path() / (".~lock." + book.filename().string() + "#"), "x");
        r = cli("import", "--calendar 予定表 --add yes");
    } else if (std::string(c.name) == "ReadOnly") {
        // All write bits are removed for the run, and owner write is given back afterwards.
        fs::permissions(book, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        r = cli("import", "--calendar 予定表 --add yes");
        fs::permissions(book, fs::perms::owner_write, fs::perm_options::add);
    } else {
        // The workbook is edited while the CLI waits; expected becomes the edited bytes, so the
        // check shows the import did not overwrite that edit.
        r = import_answered_after([&] {
            book_tool({"set", book.string(), "Sheet1", "A20", "挿入"});
            expected = read_text(book);
        });
    }
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, c.says)) << r.out;
    EXPECT_FALSE(has(r.out, "[完了]")) << r.out;
    EXPECT_FALSE(has(r.out, "取り込み完了")) << r.out;
    // The add question appears only in the case that fails at the write-back.
    EXPECT_EQ(has(r.out, "[追加確認 1 / 1]"), c.during_question) << r.out;
    EXPECT_EQ(read_text(book), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CliImportFailures,
    ::testing::Values(ImportFailure{"LockFileOfAnotherProgram", false, "[ファイルが使用中です]"},
                      ImportFailure{"ReadOnly", false, "[ファイルが読み取り専用です]"},
                      ImportFailure{"ChangedDuringTheRun", true, "[ファイルが変更されています]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliRuns, UnknownCalendarEndsWithErrorCodeOne) {
    // No calendar of this name exists in this store, so the run ends with exit code 1.
    auto r = cli("export", "--calendar 会議");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "[エラー] カレンダー取得失敗: 会議\n")) << r.out;
}

}  // namespace
}  // namespace mirukare::testing

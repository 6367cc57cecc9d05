// mirukare-cli export under a hostile machine: killed at many points of a long
// transfer, two runs at once, a full calendar store, broken settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "core/run_lock.hpp"
#include "tests/cli/cli_helpers.hpp"
#include "tests/support/run_files.hpp"
#include "workbook/sheet_reader.hpp"

namespace mirukare::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Path of the built program, taken from the MIRUKARE_BIN_DIR build definition; spawn hands it to
// execv as argv[0], so it must be a full path and not a name looked up in PATH.
const std::string CLI = std::string(MIRUKARE_BIN_DIR) + "/mirukare-cli";

// Each test gets its own TempDir holding the settings file, a store folder that runs create, and
// the workbook. SetUp writes schedule_settings(1) before any run, and every run in a test shares
// these three paths.
class CliSafety : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path config = tmp / "config.json";
    fs::path store = tmp / "store";
    fs::path book = tmp / "book.xlsx";

    void SetUp() override { write_text(config, schedule_settings(1)); }

    // Argument vector for spawn: no shell is involved, so paths and the calendar name go in
    // unquoted, and --delete no fixes that choice on the command line.
    std::vector<std::string> export_args() const {
        return {CLI, "--config", config.string(), "--store", store.string(), "export", book.string(),
                "--calendar", "予定表", "--delete", "no"};
    }
    // The same command as one shell line for run_cli, which is why every path is quoted; rest is
    // appended after the calendar option.
    CliResult cli(const std::string& command, const std::string& rest = "") {
        return run_cli("--config " + shell_quote(config.string()) + " --store " + shell_quote(store.string()) + " " +
                       command + " " + shell_quote(book.string()) + " --calendar 予定表 " + rest);
    }

    // Starts the command with its output in `log`; `before_exec` runs in the child.
    static pid_t spawn(const std::vector<std::string>& args, const fs::path& log,
                       const std::function<bool()>& before_exec = {}) {
        // The child ends by exec or by _exit; _exit skips the atexit handlers and stream flushes
        // that a normal exit would run in the copy of the test process.
        pid_t pid = ::fork();
        if (pid == 0) {
            // 77 tells the parent that the preparation failed before exec, and the full-store test
            // turns it into a skip; 127 below means execv itself failed.
            if (before_exec && !before_exec()) ::_exit(77);
            // Standard input comes from /dev/null so the program cannot wait on the terminal;
            // standard output and error both go to the truncated log.
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }
    static int wait_exit(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The exit code when the child exited, otherwise the negated signal number, e.g. -9 after
        // SIGKILL, so callers tell a finished run from a killed one by the sign.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    // ID -> number of appointment files carrying it.
    std::map<std::string, int> store_ids() const {
        // The managed body's "ID:" line (not the file's UID line).
        static const std::regex id_re(R"(DESCRIPTION:\[ManagedByApp\]\\nID:([0-9a-f-]{36}))");
        // Counts every match in every .ics file, so an ID in two files, or twice in one file,
        // shows as 2; a store folder that does not exist yet gives an empty map.
        std::map<std::string, int> ids;
        if (!fs::exists(store)) return ids;
        for (const auto& e : fs::recursive_directory_iterator(store)) {
            if (e.path().extension() != ".ics") continue;
            const std::string text = read_text(e.path());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), id_re); it != std::sregex_iterator(); ++it)
                ++ids[(*it)[1]];
        }
        return ids;
    }
    // The workbook's IDs; throws when it does not open.
    std::set<std::string> book_ids() const {
        // Rows without an ID cell, or with an empty one, are skipped; an ID repeated in the book
        // counts once in the set.
        const auto table = workbook::read_sheet_table(book, 0);
        std::set<std::string> ids;
        for (std::size_t r = 0; r < table.size(); ++r)
            if (auto id = table.cell(r, "ID"); id && !id->empty()) ids.insert(*id);
        return ids;
    }
    // Names of what a run can leave behind: copies of the workbook beside it carrying the
    // .book.xlsx.~mirukare- prefix, and .tmp files anywhere under the store.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().starts_with(".book.xlsx.~mirukare-"))
                out.push_back(e.path().filename().string());
        if (fs::exists(store))
            for (const auto& e : fs::recursive_directory_iterator(store))
                if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(CliSafety, KilledAtManyPointsOfALongTransferNeverDuplicatesAndTheBookAlwaysOpens) {
    const int rows = 2000;
    book_tool({"schedule", book.string(), std::to_string(rows)});
    // The kills are spread over the time an uninterrupted run takes with this build on this
    // machine, measured on a copy: a fixed schedule misses most of a fast run.
    const fs::path probe_book = tmp / "probe.xlsx", probe_store = tmp / "probe-store";
    fs::copy_file(book, probe_book);
    const auto started = std::chrono::steady_clock::now();
    const pid_t probe = spawn({CLI, "--config", config.string(), "--store", probe_store.string(), "export",
                               probe_book.string(), "--calendar", "予定表", "--delete", "no"},
                              tmp / "probe.log");
    ASSERT_EQ(wait_exit(probe), 0) << read_text(tmp / "probe.log");
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    fs::remove_all(probe_store);
    fs::remove(probe_book);
    int kills = 0;
    // Worked example: a probe of 1 s gives a first kill after 50 ms; growing by 5/4 a round, the
    // twelfth kill comes after about 582 ms. The 2 ms floor sets the first delay when full / 20 is
    // smaller.
    std::chrono::microseconds delay = std::max<std::chrono::microseconds>(full / 20, 2ms);
    // Kills from early in the read to late in the creates; twelve are enough, and the test
    // stays short.
    for (int round = 0; round < 24 && kills < 12; ++round) {
        // Every round uses the same book and store, so each run starts from whatever the earlier
        // killed runs left.
        const pid_t pid = spawn(export_args(), tmp / "run.log");
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        const int code = wait_exit(pid);
        if (code >= 0) break;  // the run got to its end before the kill
        ++kills;
        std::set<std::string> in_book;
        // The workbook must open after every kill, whatever point the run had reached.
        ASSERT_NO_THROW(in_book = book_ids()) << "kill " << kills << " after " << delay.count() << " µs";
        for (const auto& [id, n] : store_ids()) {
            ASSERT_EQ(n, 1) << "duplicate " << id << " after kill " << kills;
            // An appointment whose ID the workbook lacks would be created again next time.
            ASSERT_TRUE(in_book.count(id)) << "orphan " << id << " after kill " << kills;
        }
        delay = delay * 5 / 4;
    }
    // At least 8 kills must land before a run finishes; fewer means the delays missed most of the
    // transfer.
    EXPECT_GE(kills, 8);
    std::cout << "[ kills    ] " << kills << " kills survived (an uninterrupted run takes " << full.count() / 1000
              << " ms), no duplicate, the book always opened\n";

    // One uninterrupted run then completes what the killed runs left: every row ends with exactly
    // one appointment, and no temporary file remains.
    const auto done = cli("export", "--delete no");
    EXPECT_EQ(done.code, 0) << done.out;
    const auto ids = store_ids();
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(rows));
    for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(book_ids().size(), static_cast<std::size_t>(rows));
    // front() is only reached when the expectation fails, that is when the list is not empty.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

TEST_F(CliSafety, ASecondRunWhileOneHoldsTheBookOrTheStoreStopsAndChangesNothing) {
    book_tool({"schedule", book.string(), "5"});
    const std::string before = read_text(book);
    // Each lock file in turn: the workbook's lock lies beside it and the store's lock inside the
    // store folder, which is why that folder is created first.
    for (const fs::path& lock_file : {tmp / ".book.xlsx.mirukare-lock", store / ".mirukare-lock"}) {
        fs::create_directories(store);
        // held belongs to one pass of the loop, so each pass holds only its own lock file.
        std::optional<core::RunLock> held;
        ASSERT_EQ(core::RunLock::try_acquire(lock_file, held), core::RunLock::Outcome::Acquired);
        for (const char* command : {"export", "import"}) {
            const auto r = cli(command);
            // Both commands must stop with exit code 3 and the busy message, leaving the book byte
            // for byte as before and the store without appointments.
            EXPECT_EQ(r.code, 3) << command << ": " << r.out;
            EXPECT_NE(r.out.find("別の同期が実行中です"), std::string::npos) << r.out;
        }
        EXPECT_EQ(read_text(book), before);
        EXPECT_TRUE(store_ids().empty());
    }
    // Two real runs started together: whatever the timing, nothing is doubled.
    book_tool({"schedule", book.string(), "300"});
    const pid_t a = spawn(export_args(), tmp / "a.log");
    const pid_t b = spawn(export_args(), tmp / "b.log");
    const int ca = wait_exit(a), cb = wait_exit(b);
    // Each run either completes with 0 or meets the other's lock with 3, and at least one of them
    // completes.
    EXPECT_TRUE((ca == 0 || ca == 3) && (cb == 0 || cb == 3) && (ca == 0 || cb == 0))
        << ca << " " << cb << "\n" << read_text(tmp / "a.log") << read_text(tmp / "b.log");
    const auto ids = store_ids();
    EXPECT_EQ(ids.size(), 300u);
    for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(book_ids().size(), 300u);
}

TEST_F(CliSafety, AFullCalendarStoreIsCountedExitsOneAndTheNextRunCompletes) {
    book_tool({"schedule", book.string(), "200"});
    fs::create_directories(store);
    // The store on a small file system of its own, gone with the child's mount namespace.
    const pid_t pid = spawn(export_args(), tmp / "full.log", [this] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=64k") == 0;
    });
    const int code = wait_exit(pid);
    if (code == 77) GTEST_SKIP() << "no private mount namespace here";
    const std::string out = read_text(tmp / "full.log");
    // Exit code 1 when some appointments could not be written.
    EXPECT_EQ(code, 1) << out;
    // The first group counts the appointments created and the second the ones that failed;
    // together they must cover all 200 rows, with at least one failure from the full file system.
    const std::regex counts("完了\\n新規:([0-9]+)\\n更新:0\\n失敗:([0-9]+)（次回の転記で再度反映します）");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, counts)) << out;
    EXPECT_GT(std::stoi(m[2]), 0);
    EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[2]), 200);
    // All 200 rows carry IDs in the book, including those whose appointment failed.
    const auto ids = book_ids();
    EXPECT_EQ(ids.size(), 200u);

    // The appointments that did fit went with that file system; the rows kept their IDs,
    // and the next run creates every appointment under them.
    const auto again = cli("export", "--delete no");
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_NE(again.out.find("新規:200\n更新:0\n"), std::string::npos) << again.out;
    // The second run leaves the IDs already in the book as they are, and the new store holds
    // exactly those IDs.
    EXPECT_EQ(book_ids(), ids);
    std::set<std::string> stored;
    for (const auto& [id, n] : store_ids()) stored.insert(id);
    EXPECT_EQ(stored, ids);
}

TEST_F(CliSafety, SettingsProblemsAreNamedAndExitThree) {
    book_tool({"schedule", book.string(), "3"});
    // Each case gives the settings text to write, the command to run and a part of the expected
    // message. The limit_days case puts a text value in front of the working settings, whose
    // opening brace substr(1) drops.
    struct Case {
        const char* name;
        std::string settings;
        const char* command;
        const char* says;
    } cases[] = {
        {"not JSON", "{\"header_names\": [\"タスク\"],,}", "export", "JSON の形式が正しくありません"},
        {"not JSON, import", "{\"header_names\"", "import", "JSON の形式が正しくありません"},
        {"limit_days", "{\"limit_days\": \"十日\"," + schedule_settings(1).substr(1), "import", "limit_days"},
        {"one column for every field",
         "{\"header_names\": [\"タスク\"], \"header_row\": 1, \"header_mapping\": {\"title\": \"タスク\", "
         "\"start_date\": \"タスク\", \"end_date\": \"タスク\", \"body\": \"タスク\"}}",
         "export", "同じ列 'タスク' が複数の項目（タイトル、開始日、終了日、内容）"},
    };
    for (const auto& c : cases) {
        write_text(config, c.settings);
        // Export gets --delete no and import gets --add no --mark no, so each run has those
        // options fixed on the command line.
        const auto r = cli(c.command, std::string(c.command) == "export" ? "--delete no" : "--add no --mark no");
        EXPECT_EQ(r.code, 3) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << ": " << r.out;
        // A refused run leaves the settings file exactly as written and creates no appointment.
        EXPECT_EQ(read_text(config), c.settings) << c.name;
        EXPECT_TRUE(store_ids().empty()) << c.name;
    }
}

}  // namespace
}  // namespace mirukare::testing

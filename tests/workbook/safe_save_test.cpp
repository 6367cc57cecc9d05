// The workbook on a hostile machine: a folder that refuses new files, a full disk,
// other programs' lock files, a file changed after the read, leftovers of killed saves,
// and a second process that wants the same workbook.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "core/run_lock.hpp"
#include "test_dir.hpp"
#include "workbook/excel_service.hpp"
#include "workbook/file_ops.hpp"
#include "workbook/sheet_reader.hpp"
#include "workbook_test_support.hpp"
#include "xlsx_builder.hpp"

using namespace mirukare;
using namespace mirukare::testing;
namespace fs = std::filesystem;

namespace {

// Runs `body` in a child process and returns its exit status (or -1 when it died).
// The child may change its user or its mounts without touching the test process.
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SafeSave : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        write_settings(path("config.json"), {{"header_row", 1}});
        book = path("book.xlsx");
        Book b;
        b.sheets = {{"Sheet1", row(1, istr("A1", "タスク") + istr("B1", "ID")) + row(2, istr("A2", "会議"))}};
        write_book(book, b);
        before = read_file(book);
    }
    void TearDown() override {
        core::set_config_file({});
        TempDirTest::TearDown();
    }
    core::SheetTable ids() { return core::SheetTable({"タスク", "ID"}, {{std::string("会議"), std::string("id-1")}}); }
    std::vector<std::string> names_in(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path book;
    std::string before;
};

TEST_F(SafeSave, AFolderThatRefusesNewFilesRefusesTheSaveAndTheBookStaysByteForByte) {
    // The workbook itself stays writable; only its folder is closed. Root ignores file
    // modes, so the save runs as an ordinary user in a child process.
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), ::geteuid() == 0 ? 0 : -1);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(book.c_str(), 65534, 65534), 0);
    }
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const int code = in_child([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 90;
        try {
            workbook::safe_replace(book, "new bytes");
            return 1;
        } catch (const workbook::SaveError& e) {
            return e.folder_refused && e.what() == dir_.string() ? 0 : 2;
        }
    });
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(book), before);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"book.xlsx", "config.json"}));
}

TEST_F(SafeSave, AFullDiskLeavesTheBookAsItWasAndNoTemporaryFile) {
    // A small file system of its own, in a mount namespace that dies with the child.
    const fs::path mnt = path("small");
    fs::create_directories(mnt);
    const int code = in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) return 77;
        const fs::path target = mnt / "book.xlsx";
        write_file(target, before);
        try {
            workbook::safe_replace(target, std::string(300 * 1024, 'x'));
            return 1;
        } catch (const workbook::SaveError&) {
        }
        if (read_file(target) != before) return 2;
        std::size_t entries = 0;
        for (auto it = fs::directory_iterator(mnt); it != fs::directory_iterator(); ++it) ++entries;
        return entries == 1 ? 0 : 3;
    });
    if (code == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(code, 0);
}

TEST_F(SafeSave, BytesThatFailMidwayLeaveTheBookAsItWasAndNoTemporaryFile) {
    // The new file is written in pieces as it is produced; a producer that fails after
    // the first piece must not leave half a file anywhere.
    const std::string big(3u << 20, 'x');  // more than one piece
    std::size_t calls = 0;
    const workbook::ByteReader failing = [&](char* dst, std::size_t cap) -> std::size_t {
        if (++calls > 1) throw std::runtime_error("zip buffer");
        const std::size_t n = std::min(cap, big.size());
        std::memcpy(dst, big.data(), n);
        return n;
    };
    EXPECT_THROW(workbook::safe_replace(book, failing), std::runtime_error);
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(read_file(book), before);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"book.xlsx", "config.json"}));

    // Read in pieces to the end, the same bytes arrive whole.
    std::size_t pos = 0;
    workbook::safe_replace(book, [&](char* dst, std::size_t cap) {
        const std::size_t n = std::min(cap, big.size() - pos);
        std::memcpy(dst, big.data() + pos, n);
        pos += n;
        return n;
    });
    EXPECT_EQ(read_file(book), big);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"book.xlsx", "config.json"}));
}

TEST_F(SafeSave, OtherProgramsLockFilesCountAsTheFileInUse) {
    const std::string locked =
        "Excel または OneDrive によりファイルがロックされています。\n\nExcel を閉じるか、同期が完了してから再度実行してください。\n\n";
    for (const std::string lock : {".~lock.book.xlsx#", "~$book.xlsx", "~$ok.xlsx"}) {
        write_file(path(lock), "someone");
        RecordingPort port;
        auto table = ids();
        EXPECT_FALSE(workbook::check_workbook_writable(port, book.string())) << lock;
        EXPECT_FALSE(workbook::save_excel(port, table, book.string())) << lock;
        ASSERT_EQ(port.shown.size(), 2u) << lock;
        for (const auto& s : port.shown) {
            EXPECT_EQ(s.title, "ファイルが使用中です");
            EXPECT_EQ(s.text, locked + book.string());
        }
        EXPECT_EQ(read_file(book), before) << lock;
        fs::remove(path(lock));
    }
    RecordingPort port;
    auto table = ids();
    EXPECT_TRUE(workbook::check_workbook_writable(port, book.string()));
    EXPECT_TRUE(workbook::save_excel(port, table, book.string()));
    EXPECT_TRUE(port.shown.empty());
    EXPECT_EQ(workbook::read_sheet_table(book, 0).cell(0, "ID"), "id-1");
}

TEST_F(SafeSave, AFileChangedAfterTheReadIsNotWritten) {
    const auto stamp = workbook::workbook_stamp(book.string());
    ASSERT_TRUE(stamp);
    // Another program inserts a row above the data and saves.
    Book changed;
    changed.sheets = {{"Sheet1", row(1, istr("A1", "タスク") + istr("B1", "ID")) + row(2, istr("A2", "挿入")) +
                                     row(3, istr("A3", "会議"))}};
    write_book(book, changed);
    const std::string theirs = read_file(book);
    RecordingPort port;
    auto table = ids();
    EXPECT_FALSE(workbook::check_workbook_writable(port, book.string(), &*stamp));
    EXPECT_FALSE(workbook::save_excel(port, table, book.string(), "Sheet1", std::nullopt, &*stamp));
    ASSERT_EQ(port.shown.size(), 2u);
    EXPECT_EQ(port.shown[1].title, "ファイルが変更されています");
    EXPECT_NE(port.shown[1].text.find(book.string()), std::string::npos);
    EXPECT_EQ(read_file(book), theirs);

    // The same file, unchanged since its stamp, is written.
    const auto now = workbook::workbook_stamp(book.string());
    RecordingPort ok;
    EXPECT_TRUE(workbook::save_excel(ok, table, book.string(), "Sheet1", std::nullopt, &*now));
    EXPECT_TRUE(ok.shown.empty());
}

TEST_F(SafeSave, TheRunLockRemovesLeftoversOfKilledSavesAndNothingElse) {
    for (const char* n : {".book.xlsx.~mirukare-a1B2c3.tmp", ".book.xlsx.~mirukare-ZZZZZZ.tmp"})
        write_file(path(n), "partial");
    // Names a user may pick (a backup, a version) and the copy an in-place save keeps.
    for (const char* n : {".other.xlsx.~mirukare-a1B2c3.tmp", ".book.xlsx.backup.xlsx", ".book.xlsx.2026v1.xlsx",
                          ".book.xlsx.~mirukare-backup-a1B2c3.xlsx"})
        write_file(path(n), "keep");
    std::optional<core::RunLock> lock;
    ASSERT_EQ(workbook::lock_workbook_run(book.string(), lock), core::RunLock::Outcome::Acquired);
    EXPECT_EQ(names_in(dir_),
              (std::vector<std::string>{".book.xlsx.2026v1.xlsx", ".book.xlsx.backup.xlsx", ".book.xlsx.mirukare-lock",
                                        ".book.xlsx.~mirukare-backup-a1B2c3.xlsx", ".other.xlsx.~mirukare-a1B2c3.tmp",
                                        "book.xlsx", "config.json"}));
    lock.reset();
    EXPECT_FALSE(fs::exists(path(".book.xlsx.mirukare-lock")));
}

TEST_F(SafeSave, ARunLockHeldByAnotherProcessIsBusyUntilThatProcessDies) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        std::optional<core::RunLock> lock;
        char c = workbook::lock_workbook_run(book.string(), lock) == core::RunLock::Outcome::Acquired ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    std::optional<core::RunLock> mine;
    EXPECT_EQ(workbook::lock_workbook_run(book.string(), mine), core::RunLock::Outcome::Busy);
    EXPECT_FALSE(mine);
    // Killed: the OS lets go of its lock, and the lock file it leaves behind holds nothing.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(workbook::lock_workbook_run(book.string(), mine), core::RunLock::Outcome::Acquired);
}

}  // namespace

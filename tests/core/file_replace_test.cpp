// Replacing a file on a machine where others write too: another program's save that
// lands while ours is being written, files owned by another user, ACLs and extended
// attributes, names of ours, FIFOs.
#include "core/file_replace.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace {

using namespace mirukare::core;
namespace fs = std::filesystem;

class FileReplace : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("mirukare_replace_test_" + std::to_string(rd()));
        fs::create_directories(dir_);
        file_ = dir_ / "book.xlsx";
        write(file_, "original");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static struct stat stat_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st;
    }
    // Runs `body` in a child (which may drop its privileges) and gives its exit status.
    static int in_child(const std::function<int()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(body());
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_, file_;
};

// Another program saves the workbook (a new file renamed over it, as Excel and sync
// clients do) at the moment our temporary file has appeared: its save stays, ours is
// refused as Changed, and nothing of ours is left behind. The other program is a thread
// that polls for our temporary file; our bytes wait for it, within a deadline.
TEST_F(FileReplace, AnotherProgramsSaveDuringOursIsKeptAndOursIsRefused) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::mutex m;
    std::condition_variable cv;
    bool theirs_saved = false;
    std::thread other([&] {
        for (bool seen = false; !seen && std::chrono::steady_clock::now() < deadline;) {
            for (const auto& e : fs::directory_iterator(dir_))
                seen = seen || is_our_temp_name(e.path().filename().string(), "book.xlsx");
            if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        write(dir_ / "their.tmp", "their save");
        fs::rename(dir_ / "their.tmp", file_);
        std::lock_guard lock(m);
        theirs_saved = true;
        cv.notify_all();
    });
    int calls = 0;
    const ByteReader ours = [&](char* dst, std::size_t cap) -> std::size_t {
        if (++calls == 2) {
            std::unique_lock lock(m);
            cv.wait_until(lock, deadline, [&] { return theirs_saved; });
            return 0;
        }
        if (calls > 2) return 0;
        const std::string part = "our save";
        std::memcpy(dst, part.data(), std::min(cap, part.size()));
        return std::min(cap, part.size());
    };
    try {
        replace_file(file_, ours);
        ADD_FAILURE() << "the save went through over another program's save";
    } catch (const ReplaceError& e) {
        EXPECT_EQ(e.kind, ReplaceError::Kind::Changed) << e.what();
    }
    other.join();
    ASSERT_TRUE(theirs_saved) << "the other program never saw our temporary file";
    EXPECT_EQ(read(file_), "their save");
    EXPECT_EQ(names(), std::vector<std::string>{"book.xlsx"});

    // Asked about the file as read, the same holds when the caller's own check says no.
    ReplaceOptions never;
    never.is_the_one_read = [](const fs::path&) { return false; };
    EXPECT_THROW(replace_file(file_, std::string("again"), never), ReplaceError);
    EXPECT_EQ(read(file_), "their save");
    EXPECT_EQ(names(), std::vector<std::string>{"book.xlsx"});
}

TEST_F(FileReplace, AFileChangedInPlaceSinceTheCallBeganIsNotReplaced) {
    // Rewritten in place (same file, new size and time) while our bytes are produced.
    int calls = 0;
    const ByteReader ours = [&](char* dst, std::size_t) -> std::size_t {
        if (++calls > 1) return 0;
        std::ofstream(file_, std::ios::binary | std::ios::app) << " and their addition";
        dst[0] = 'x';
        return 1;
    };
    EXPECT_THROW(replace_file(file_, ours), ReplaceError);
    EXPECT_EQ(read(file_), "original and their addition");
    EXPECT_EQ(names(), std::vector<std::string>{"book.xlsx"});
}

TEST_F(FileReplace, NonRegularFilesAreRefusedWithoutBlocking) {
    const fs::path fifo = dir_ / "fifo.xlsx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        fs::path path;
        const char* says;
    } cases[] = {{fifo, "FIFO"}, {dir_, "フォルダー"}, {"/dev/null", "デバイス"}};
    for (const auto& c : cases) {
        EXPECT_NE(non_regular_kind(c.path).value_or("").find(c.says), std::string::npos) << c.path;
        try {
            replace_file(c.path, std::string("x"));
            ADD_FAILURE() << c.path;
        } catch (const ReplaceError& e) {
            EXPECT_EQ(e.kind, ReplaceError::Kind::NotRegular) << c.path;
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(non_regular_kind(file_));
    EXPECT_FALSE(non_regular_kind(dir_ / "absent"));
}

TEST_F(FileReplace, TemporaryNamesAreOursAndNoUsersName) {
    struct Case {
        const char* name;
        bool ours;
    } cases[] = {
        {".book.xlsx.~mirukare-a1B2c3.tmp", true},
        {".book.xlsx.~mirukare-ZZZZZZ.tmp", true},
        {".book.xlsx.backup.xlsx", false},
        {".book.xlsx.2026v1.xlsx", false},
        {".book.xlsx.~mirukare-a1B2c.tmp", false},
        {".book.xlsx.~mirukare-a1B2c3d.tmp", false},
        {".book.xlsx.~mirukare-a1-2c3.tmp", false},
        {".book.xlsx.~mirukare-backup-a1B2c3.xlsx", false},  // may be the only good copy
        {".other.xlsx.~mirukare-a1B2c3.tmp", false},
        {"book.xlsx.~mirukare-a1B2c3.tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_our_temp_name(c.name, "book.xlsx"), c.ours) << c.name;
}

TEST_F(FileReplace, ANewFileGetsTheModeAskedForAndAnOldOneKeepsItsOwn) {
    const mode_t old_mask = ::umask(022);
    ReplaceOptions secret;
    secret.create_mode = 0600;
    replace_file(dir_ / "new.json", std::string("{}"), secret);
    replace_file(dir_ / "plain.json", std::string("{}"));
    ::umask(old_mask);
    EXPECT_EQ(stat_of(dir_ / "new.json").st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(dir_ / "plain.json").st_mode & 07777, 0644u);

    for (const mode_t mode : {0600u, 0640u, 0664u}) {
        ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
        replace_file(file_, std::string("new"), secret);
        EXPECT_EQ(stat_of(file_).st_mode & 07777, mode);
    }
}

// As root (run.sh runs so), a file that belongs to somebody else stays theirs, with its
// group, mode, ACL and extended attributes.
TEST_F(FileReplace, AsRootAnotherUsersFileKeepsOwnerGroupAclAndAttributes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    ASSERT_EQ(::chown(file_.c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    // user::rw- user:4321:rw- group::r-- mask::rw- other::---, in the kernel's xattr form.
    const std::uint32_t acl[] = {2, 0x00060001, 0xFFFFFFFFu, 0x00060002, 4321, 0x00040004, 0xFFFFFFFFu,
                                 0x00060010, 0xFFFFFFFFu, 0x00000020, 0xFFFFFFFFu};
    const bool has_acl = ::setxattr(file_.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
    const bool has_user_attr = ::setxattr(file_.c_str(), "user.origin", "cloud", 5, 0) == 0;
    const struct stat before = stat_of(file_);

    replace_file(file_, std::string("new content"));

    const struct stat after = stat_of(file_);
    EXPECT_EQ(read(file_), "new content");
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 2345u);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    char value[256];
    if (has_acl) {
        const ssize_t n = ::getxattr(file_.c_str(), "system.posix_acl_access", value, sizeof value);
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof acl));
        EXPECT_EQ(std::memcmp(value, acl, sizeof acl), 0);
    } else {
        std::cout << "(no POSIX ACLs on this file system: the ACL part was not checked)\n";
    }
    if (has_user_attr) {
        const ssize_t n = ::getxattr(file_.c_str(), "user.origin", value, sizeof value);
        EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "cloud");
    }
    EXPECT_EQ(names(), std::vector<std::string>{"book.xlsx"});
}

// A team member saves a colleague's 0660 file: a new file could not be the colleague's,
// so the new bytes go into the file itself, which keeps its owner and identity.
TEST_F(FileReplace, AGroupMemberSavingAColleaguesFileWritesItInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the colleague and the team";
    ASSERT_EQ(::chown(file_.c_str(), 1234, 4242), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0660), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    const struct stat before = stat_of(file_);
    const int code = in_child([&] {
        const gid_t team = 4242;
        if (::setgroups(1, &team) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
        try {
            replace_file(file_, std::string("the member's save, longer than before"));
            return 0;
        } catch (const ReplaceError& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    });
    ASSERT_EQ(code, 0);
    const struct stat after = stat_of(file_);
    EXPECT_EQ(read(file_), "the member's save, longer than before");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 4242u);
    EXPECT_EQ(after.st_mode & 07777, 0660u);
    EXPECT_EQ(names(), std::vector<std::string>{"book.xlsx"});  // the copy beside it is gone

    // Shorter again: nothing of the longer content stays at the end.
    EXPECT_EQ(in_child([&] {
                  const gid_t team = 4242;
                  if (::setgroups(1, &team) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
                  try {
                      replace_file(file_, std::string("short"));
                      return 0;
                  } catch (const ReplaceError&) {
                      return 1;
                  }
              }),
              0);
    EXPECT_EQ(read(file_), "short");
}

}  // namespace

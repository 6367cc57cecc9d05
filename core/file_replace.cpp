#include "core/file_replace.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "core/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace mirukare::core {

namespace fs = std::filesystem;

namespace {

// Saves write in pieces of this size, whatever the size of the file.
constexpr std::size_t CHUNK = 1u << 20;

std::string random_six() {
    static const char ALNUM[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 gen{std::random_device{}() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull)};
    std::string out;
    std::uint64_t v = gen();
    for (int k = 0; k < 6; ++k) {
        out += ALNUM[v % 62];
        v /= 62;
    }
    return out;
}

std::string file_name(const fs::path& p) { return utf8_from_path(p.filename()); }

fs::path sibling(const fs::path& dir, const std::string& name) { return dir / path_from_utf8(name); }

std::string temp_name(const std::string& target_name) {
    return "." + target_name + std::string(TEMP_MARKER) + random_six() + ".tmp";
}

}  // namespace

bool is_our_temp_name(std::string_view name, std::string_view target_name) {
    const std::size_t head = 1 + target_name.size() + TEMP_MARKER.size();
    if (name.size() != head + 6 + 4 || name[0] != '.' || name.substr(1, target_name.size()) != target_name ||
        name.substr(1 + target_name.size(), TEMP_MARKER.size()) != TEMP_MARKER || !name.ends_with(".tmp"))
        return false;
    for (char c : name.substr(head, 6))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

ByteReader reader_of(const std::string& bytes) {
    return [&bytes, pos = std::size_t{0}](char* dst, std::size_t cap) mutable {
        const std::size_t n = std::min(cap, bytes.size() - pos);
        std::memcpy(dst, bytes.data() + pos, n);
        pos += n;
        return n;
    };
}

void replace_file(const fs::path& target, const std::string& bytes, const ReplaceOptions& options) {
    replace_file(target, reader_of(bytes), options);
}

#ifdef _WIN32

namespace {

std::string system_text(DWORD e) { return std::system_category().message(static_cast<int>(e)); }

[[noreturn]] void fail(DWORD e) {
    const bool denied = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ||
                        e == ERROR_WRITE_PROTECT;
    throw ReplaceError(denied ? ReplaceError::Kind::Denied : ReplaceError::Kind::Failed, system_text(e));
}

// Removes the file on leaving unless kept.
struct TempFile {
    fs::path path;
    ~TempFile() {
        if (!path.empty()) DeleteFileW(path.c_str());
    }
};

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    FileIdentity id;
    id.device = info.dwVolumeSerialNumber;
    id.object = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    id.mtime_ns = static_cast<std::int64_t>(ticks) * 100;
    return id;
}

std::optional<std::string> non_regular_kind(const fs::path& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return "フォルダー";
    if (attrs & FILE_ATTRIBUTE_DEVICE) return "デバイス";
    return std::nullopt;
}

void replace_file(const fs::path& target_in, const ByteReader& read, const ReplaceOptions& options) {
    std::error_code ec;
    fs::path target = fs::weakly_canonical(target_in, ec);
    if (ec) target = target_in;
    const DWORD attrs = GetFileAttributesW(target.c_str());
    const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    if (auto kind = non_regular_kind(target)) throw ReplaceError(ReplaceError::Kind::NotRegular, *kind);
    if (exists && (attrs & FILE_ATTRIBUTE_READONLY)) throw ReplaceError(ReplaceError::Kind::Denied, "read-only");
    const std::optional<FileIdentity> found = exists ? file_identity(target) : std::nullopt;
    // Same size and time: ReplaceFileW may give the file moved aside a new file index.
    const auto one_read = [&](const fs::path& p) {
        if (options.is_the_one_read) return options.is_the_one_read(p);
        const auto now = file_identity(p);
        return now && found && now->size == found->size && now->mtime_ns == found->mtime_ns;
    };

    fs::path dir = target.parent_path();
    if (dir.empty()) dir = L".";
    const std::string name = file_name(target);
    TempFile tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int n = 0; n < 100 && h == INVALID_HANDLE_VALUE; ++n) {
        tmp.path = sibling(dir, temp_name(name));
        h = CreateFileW(tmp.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        tmp.path.clear();
        // Never write into the target itself: a crash there would leave no good copy.
        if (e == ERROR_ACCESS_DENIED) throw ReplaceError(ReplaceError::Kind::FolderRefused, utf8_from_path(dir));
        fail(e);
    }
    bool ok = true;
    try {
        std::vector<char> chunk(CHUNK);
        for (std::size_t n; ok && (n = read(chunk.data(), chunk.size())) > 0;) {
            DWORD written = 0;
            ok = WriteFile(h, chunk.data(), static_cast<DWORD>(n), &written, nullptr) && written == n;
        }
    } catch (...) {
        CloseHandle(h);
        throw;
    }
    ok = ok && FlushFileBuffers(h);
    const DWORD werr = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) fail(werr);

    if (!exists) {
        // Without MOVEFILE_REPLACE_EXISTING: a file that appeared meanwhile is somebody else's.
        if (!MoveFileExW(tmp.path.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const DWORD e = GetLastError();
            if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)
                throw ReplaceError(ReplaceError::Kind::Changed, utf8_from_path(target));
            fail(e);
        }
        tmp.path.clear();
        return;
    }
    // ReplaceFileW keeps the file's ACLs, attributes and streams and moves the old file
    // to `aside` in the same step; what lands there is checked, and put back if it is
    // not what was read.
    TempFile aside{sibling(dir, temp_name(name))};
    if (!ReplaceFileW(target.c_str(), tmp.path.c_str(), aside.path.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr)) {
        const DWORD e = GetLastError();
        // The old file was moved aside and the new one could not take its place: it goes
        // back, or stays beside the target rather than be removed.
        if (e == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            MoveFileExW(aside.path.c_str(), target.c_str(), 0);
            aside.path.clear();
        }
        fail(e == ERROR_UNABLE_TO_MOVE_REPLACEMENT || e == ERROR_UNABLE_TO_REMOVE_REPLACED ? ERROR_ACCESS_DENIED : e);
    }
    tmp.path.clear();
    if (!one_read(aside.path)) {
        // The other program's save goes back over ours; should that fail, it stays beside it.
        MoveFileExW(aside.path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        aside.path.clear();
        throw ReplaceError(ReplaceError::Kind::Changed, utf8_from_path(target));
    }
}

#else

namespace {

bool denied_errno(int e) { return e == EACCES || e == EPERM || e == EROFS; }

std::string backup_name(const fs::path& target) {
    return "." + file_name(target) + std::string(TEMP_MARKER) + "backup-" + random_six() +
           utf8_from_path(target.extension());
}

[[noreturn]] void fail(int e) {
    throw ReplaceError(denied_errno(e) ? ReplaceError::Kind::Denied : ReplaceError::Kind::Failed, std::strerror(e));
}

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.object = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

std::optional<std::string> kind_words(mode_t m) {
    if (S_ISREG(m)) return std::nullopt;
    if (S_ISFIFO(m)) return "名前付きパイプ（FIFO）";
    if (S_ISDIR(m)) return "フォルダー";
    if (S_ISCHR(m) || S_ISBLK(m)) return "デバイス";
    if (S_ISSOCK(m)) return "ソケット";
    return "特殊なファイル";
}

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// An open file of ours, removed on leaving unless kept.
struct TempFile {
    fs::path path;
    int fd = -1;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
    void close_or_throw() {
        const int f = fd;
        fd = -1;
        if (::close(f) != 0) fail(errno);
    }
};

// Opened O_EXCL under a name of ours; false with errno set.
bool create_in(const fs::path& dir, const std::function<std::string()>& name, mode_t mode, TempFile& out) {
    for (int n = 0; n < 100; ++n) {
        out.path = sibling(dir, name());
        out.fd = ::open(out.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (out.fd >= 0) return true;
        if (errno != EEXIST) break;
    }
    const int e = errno;
    out.path.clear();
    errno = e;
    return false;
}

bool write_all(int fd, const char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Copies `from` (read from its start) into `to` at its start.
bool copy_fd(int from, int to) {
    if (::lseek(from, 0, SEEK_SET) != 0 || ::lseek(to, 0, SEEK_SET) != 0) return false;
    std::vector<char> chunk(CHUNK);
    for (;;) {
        const ssize_t n = ::read(from, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!write_all(to, chunk.data(), static_cast<std::size_t>(n))) return false;
    }
}

void sync_dir(const fs::path& dir) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Gives `fd` the owner, group, mode and extended attributes (ACLs among them) of the
// file `from`. False when one of them could not be given.
bool copy_metadata(const fs::path& from, const struct stat& st, int fd) {
    bool kept = true;
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return false;
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) && ::fchown(fd, st.st_uid, st.st_gid) != 0)
        kept = false;
    // After the owner: a change of owner clears the set-id bits.
    if (::fchmod(fd, st.st_mode & 07777) != 0) kept = false;
    ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
    if (size < 0) return kept && (errno == ENOTSUP || errno == ENODATA);
    std::vector<char> names(static_cast<std::size_t>(size) + 1);
    size = ::listxattr(from.c_str(), names.data(), names.size());
    if (size < 0) return false;
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        std::vector<char> value(256);
        ssize_t n;
        while ((n = ::getxattr(from.c_str(), name.c_str(), value.data(), value.size())) < 0 && errno == ERANGE)
            value.resize(value.size() * 4);
        // The system's own security label is given to new files anyway.
        const bool optional = name.rfind("security.", 0) == 0;
        if (n < 0 || ::fsetxattr(fd, name.c_str(), value.data(), static_cast<std::size_t>(n), 0) != 0)
            kept = kept && optional;
    }
    return kept;
}

// The new bytes (in `fresh`) written into the target itself, for a file whose owner a
// new file could not have. A full copy of the old content stays beside it until the
// target is complete, and is copied back when the write fails.
void write_in_place(const fs::path& target, TempFile& fresh, const std::function<bool(const fs::path&)>& one_read) {
    const int tfd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (tfd < 0) fail(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{tfd};
    struct stat opened {}, at_path {}, fresh_st {};
    if (::fstat(tfd, &opened) != 0 || ::fstat(fresh.fd, &fresh_st) != 0) fail(errno);
    if (auto kind = kind_words(opened.st_mode)) throw ReplaceError(ReplaceError::Kind::NotRegular, *kind);
    if (::stat(target.c_str(), &at_path) != 0 || !same_object(opened, at_path) || !one_read(target))
        throw ReplaceError(ReplaceError::Kind::Changed, utf8_from_path(target));

    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    TempFile backup;
    if (!create_in(dir, [&] { return backup_name(target); }, 0600, backup)) {
        const int e = errno;
        if (denied_errno(e)) throw ReplaceError(ReplaceError::Kind::FolderRefused, utf8_from_path(dir));
        fail(e);
    }
    if (!copy_fd(tfd, backup.fd) || ::fsync(backup.fd) != 0) fail(errno);
    const off_t size = fresh_st.st_size;
    // Room first, so that a full disk stops us before the file is touched.
    if (size > opened.st_size && ::fallocate(tfd, 0, 0, size) != 0 && errno != EOPNOTSUPP) fail(errno);
    if (!copy_fd(fresh.fd, tfd) || ::ftruncate(tfd, size) != 0 || ::fsync(tfd) != 0) {
        const int e = errno;
        // Back to the old content; where even that fails, the copy stays beside the file.
        int back = ::open(backup.path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool restored = back >= 0 && copy_fd(back, tfd) && ::ftruncate(tfd, opened.st_size) == 0 &&
                              ::fsync(tfd) == 0;
        if (back >= 0) ::close(back);
        if (!restored) {
            const std::string kept = utf8_from_path(backup.path);
            backup.path.clear();
            throw ReplaceError(ReplaceError::Kind::Failed,
                               std::string(std::strerror(e)) + "（元の内容のコピー: " + kept + "）");
        }
        fail(e);
    }
    // Somebody renamed another file onto the path while we wrote: that one stands.
    if (::stat(target.c_str(), &at_path) != 0 || !same_object(opened, at_path))
        throw ReplaceError(ReplaceError::Kind::Changed, utf8_from_path(target));
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

std::optional<std::string> non_regular_kind(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return kind_words(st.st_mode);
}

void replace_file(const fs::path& target_in, const ByteReader& read, const ReplaceOptions& options) {
    std::error_code ec;
    fs::path target = fs::canonical(target_in, ec);
    if (ec) target = target_in;
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists) {
        if (auto kind = kind_words(st.st_mode)) throw ReplaceError(ReplaceError::Kind::NotRegular, *kind);
        // The read-only mark is the owner's wish, even for a user the system would let write.
        if ((st.st_mode & 0222) == 0) fail(EACCES);
        if (::access(target.c_str(), W_OK) != 0) fail(errno);
    }
    const FileIdentity found = exists ? identity_of(st) : FileIdentity{};
    const auto one_read = [&](const fs::path& p) {
        if (options.is_the_one_read) return options.is_the_one_read(p);
        const auto now = file_identity(p);
        return now && *now == found;
    };

    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const std::string name = file_name(target);
    TempFile tmp;
    if (!create_in(dir, [&] { return temp_name(name); }, exists ? 0600 : static_cast<mode_t>(options.create_mode),
                   tmp)) {
        const int e = errno;
        // Never write into the target itself: a crash or a full disk there would leave
        // no good copy anywhere.
        if (denied_errno(e)) throw ReplaceError(ReplaceError::Kind::FolderRefused, utf8_from_path(dir));
        fail(e);
    }
    {
        std::vector<char> chunk(CHUNK);
        for (std::size_t n; (n = read(chunk.data(), chunk.size())) > 0;)
            if (!write_all(tmp.fd, chunk.data(), n)) fail(errno);
    }
    if (::fsync(tmp.fd) != 0) fail(errno);
    if (exists && !copy_metadata(target, st, tmp.fd)) {
        write_in_place(target, tmp, one_read);
        return;
    }
    struct stat mine {};
    if (::fstat(tmp.fd, &mine) != 0) fail(errno);
    tmp.close_or_throw();

    if (!exists) {
        // A file that appeared meanwhile is somebody else's.
        if (::renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            const int e = errno;
            if (e == EEXIST) throw ReplaceError(ReplaceError::Kind::Changed, utf8_from_path(target));
            if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) fail(e);
            if (::rename(tmp.path.c_str(), target.c_str()) != 0) fail(errno);
        }
        tmp.path.clear();
        sync_dir(dir);
        return;
    }

    if (::renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        // tmp.path now names the file that stood at the target.
        struct stat now {};
        if (!one_read(tmp.path)) {
            // Another program's save: it goes back, ours goes.
            const bool back = ::renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
            if (!back || ::stat(tmp.path.c_str(), &now) != 0 || !same_object(now, mine)) tmp.path.clear();
            throw ReplaceError(ReplaceError::Kind::Changed, utf8_from_path(target));
        }
        // Replaced again after the swap: that later save stands, and ours is not in the file.
        if (::stat(target.c_str(), &now) != 0 || !same_object(now, mine))
            throw ReplaceError(ReplaceError::Kind::Changed, utf8_from_path(target));
        sync_dir(dir);
        return;  // the old file goes with tmp
    }
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) fail(e);
    // No swap on this file system: the check and the rename stay two steps.
    if (!one_read(target)) throw ReplaceError(ReplaceError::Kind::Changed, utf8_from_path(target));
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) fail(errno);
    tmp.path.clear();
    sync_dir(dir);
}

#endif

}  // namespace mirukare::core

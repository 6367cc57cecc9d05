/*
 * Allows one run at a time by holding an exclusive OS lock on a lock file. There is a Windows
 * version and a POSIX version of try_acquire and release. On Windows the file is opened
 * delete-on-close and its first byte is locked with LockFileEx. On POSIX it is locked with flock
 * and unlinked by release, so try_acquire checks that the file it locked is still the one at the
 * path. Moves and the destructor both go through release, and a handle of -1 marks a lock that
 * holds nothing.
 */
#include "core/run_lock.hpp"

#include <cerrno>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mirukare::core {

namespace fs = std::filesystem;

#ifdef _WIN32

RunLock::Outcome RunLock::try_acquire(const fs::path& file, std::optional<RunLock>& out) {
    // Deleted when the last handle closes, which the OS does for a killed process too.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // Only a sharing violation counts as Busy; any other failure to open is Unavailable.
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? Outcome::Busy : Outcome::Unavailable;
    OVERLAPPED ov{};
    // Locks one byte at offset 0 without waiting; a refusal is taken to mean another holder has
    // it.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        CloseHandle(h);
        return Outcome::Busy;
    }
    out.emplace(RunLock(file, reinterpret_cast<std::intptr_t>(h)));
    return Outcome::Acquired;
}

void RunLock::release() noexcept {
    if (handle_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

#else

RunLock::Outcome RunLock::try_acquire(const fs::path& file, std::optional<RunLock>& out) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return Outcome::Unavailable;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            // EINTR is reported as Busy, like a held lock; other errors are reported as
            // Unavailable.
            return e == EWOULDBLOCK || e == EINTR ? Outcome::Busy : Outcome::Unavailable;
        }
        // The holder before us removes the file as it lets go; a lock on that removed
        // file guards nothing, so take the one now at the path instead.
        struct stat held {}, now {};
        if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            out.emplace(RunLock(file, fd));
            return Outcome::Acquired;
        }
        ::close(fd);
    }
    // All eight attempts found the locked file replaced at the path, which is treated as
    // contention.
    return Outcome::Busy;
}

// Removes the file while still holding the lock, then closes it. A waiter that opened the old file
// gets the lock, sees the mismatch in try_acquire and retries.
void RunLock::release() noexcept {
    if (handle_ == -1) return;
    ::unlink(file_.c_str());
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

#endif

RunLock::RunLock(RunLock&& other) noexcept : file_(std::move(other.file_)), handle_(other.handle_) {
    other.handle_ = -1;
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

RunLock::~RunLock() { release(); }

}  // namespace mirukare::core

#include "workbook/file_ops.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/paths.hpp"

namespace mirukare::workbook {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return core::utf8_from_path(path); }

#ifdef _WIN32

ProbeResult lock_probe(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ? ProbeResult::Locked : ProbeResult::Denied;
    }
    OVERLAPPED ov{};
    bool ok = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov);
    if (ok) UnlockFileEx(h, 0, 1, 0, &ov);
    CloseHandle(h);
    return ok ? ProbeResult::Free : ProbeResult::Locked;
}

void safe_replace(const fs::path& target_in, const std::string& bytes) {
    std::error_code ec;
    fs::path target = fs::weakly_canonical(target_in, ec);
    if (ec) target = target_in;
    DWORD attrs = GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
        throw SaveError(true, "read-only");
    auto write_to = [&](const fs::path& dir, fs::path& tmp) -> DWORD {
        for (int n = 0; n < 100; ++n) {
            tmp = dir / (L"." + target.filename().wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                         std::to_wstring(GetTickCount() + n) + L".xlsx");
            HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                DWORD e = GetLastError();
                if (e == ERROR_FILE_EXISTS) continue;
                return e;
            }
            DWORD written = 0;
            bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                      written == bytes.size() && FlushFileBuffers(h);
            DWORD e = ok ? 0 : GetLastError();
            CloseHandle(h);
            if (!ok) {
                DeleteFileW(tmp.c_str());
                throw SaveError(e == ERROR_ACCESS_DENIED, std::system_category().message(static_cast<int>(e)));
            }
            return 0;
        }
        return ERROR_FILE_EXISTS;
    };
    fs::path tmp;
    DWORD e = write_to(target.parent_path(), tmp);
    if (e == 0) {
        if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            DWORD me = GetLastError();
            DeleteFileW(tmp.c_str());
            throw SaveError(me == ERROR_ACCESS_DENIED || me == ERROR_SHARING_VIOLATION,
                            std::system_category().message(static_cast<int>(me)));
        }
        return;
    }
    if (e != ERROR_ACCESS_DENIED) throw SaveError(false, std::system_category().message(static_cast<int>(e)));
    e = write_to(fs::temp_directory_path(), tmp);
    if (e != 0) throw SaveError(e == ERROR_ACCESS_DENIED, std::system_category().message(static_cast<int>(e)));
    bool ok = CopyFileW(tmp.c_str(), target.c_str(), FALSE);
    DWORD ce = ok ? 0 : GetLastError();
    DeleteFileW(tmp.c_str());
    if (!ok) throw SaveError(ce == ERROR_ACCESS_DENIED || ce == ERROR_SHARING_VIOLATION,
                             std::system_category().message(static_cast<int>(ce)));
}

#else

namespace {

bool denied_errno(int e) { return e == EACCES || e == EPERM || e == EROFS; }

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates a uniquely named file in `dir`; -1 with errno set on failure.
int make_temp(const fs::path& dir, const fs::path& target, std::string& tmp) {
    std::string name = ".";
    name += target.filename().string();
    name += ".XXXXXX.xlsx";
    tmp = (dir / name).string();
    return ::mkstemps(tmp.data(), 5);
}

}  // namespace

ProbeResult lock_probe(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) return ProbeResult::Denied;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return denied_errno(errno) ? ProbeResult::Denied : ProbeResult::Locked;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
#ifdef F_OFD_SETLK
    // Open-file-description locks also see locks held through other descriptors of
    // this same process.
    int rc = ::fcntl(fd, F_OFD_SETLK, &fl);
#else
    int rc = ::fcntl(fd, F_SETLK, &fl);
#endif
    if (rc == 0) {
        fl.l_type = F_UNLCK;
#ifdef F_OFD_SETLK
        ::fcntl(fd, F_OFD_SETLK, &fl);
#else
        ::fcntl(fd, F_SETLK, &fl);
#endif
    }
    ::close(fd);
    return rc == 0 ? ProbeResult::Free : ProbeResult::Locked;
}

void safe_replace(const fs::path& target_in, const std::string& bytes) {
    std::error_code ec;
    fs::path target = fs::canonical(target_in, ec);
    if (ec) target = target_in;
    struct stat st {};
    bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && (st.st_mode & 0222) == 0) throw SaveError(true, std::strerror(EACCES));
    if (exists && ::access(target.c_str(), W_OK) != 0) throw SaveError(true, std::strerror(errno));

    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmp;
    int fd = make_temp(dir, target, tmp);
    bool fallback = false;
    if (fd < 0) {
        int e = errno;
        if (!denied_errno(e)) throw SaveError(false, std::strerror(e));
        fallback = true;
        fd = make_temp(fs::temp_directory_path(), target, tmp);
        if (fd < 0) {
            e = errno;
            throw SaveError(denied_errno(e), std::strerror(e));
        }
    }
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw SaveError(denied_errno(e), std::strerror(e));
    };
    if (!write_all(fd, bytes)) fail(errno);
    if (::fsync(fd) != 0) fail(errno);
    if (exists) ::fchmod(fd, st.st_mode & 07777);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw SaveError(denied_errno(e), std::strerror(e));
    }
    if (!fallback) {
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            int e = errno;
            ::unlink(tmp.c_str());
            throw SaveError(denied_errno(e), std::strerror(e));
        }
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return;
    }
    // The directory refuses new files: write the content into the target itself.
    int out = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw SaveError(denied_errno(e), std::strerror(e));
    }
    bool ok = write_all(out, bytes) && ::fsync(out) == 0;
    int e = errno;
    ::close(out);
    ::unlink(tmp.c_str());
    if (!ok) throw SaveError(denied_errno(e), std::strerror(e));
}

#endif

}  // namespace mirukare::workbook

#include "workbook/file_ops.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "workbook/zip_gateway.hpp"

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

// Saves write in pieces of this size, whatever the size of the file.
constexpr std::size_t CHUNK = 1u << 20;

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

void safe_replace(const fs::path& target_in, const ByteReader& read) {
    std::error_code ec;
    fs::path target = fs::weakly_canonical(target_in, ec);
    if (ec) target = target_in;
    DWORD attrs = GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
        throw SaveError(true, "read-only");
    // ".NAME.XXXXXX.xlsx", six characters as on other systems, so that the stale-file
    // cleanup finds what a killed save left.
    const std::uint32_t seed = (GetCurrentProcessId() * 2654435761u) ^ GetTickCount();
    auto write_to = [&](const fs::path& dir, fs::path& tmp) -> DWORD {
        for (std::uint32_t n = 0; n < 100; ++n) {
            static const wchar_t HEX[] = L"0123456789abcdef";
            const std::uint32_t v = seed + n * 0x9E3779B9u;
            std::wstring six;
            for (int k = 0; k < 6; ++k) six += HEX[(v >> (4 * k)) & 15];
            tmp = dir / (L"." + target.filename().wstring() + L"." + six + L".xlsx");
            HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                DWORD e = GetLastError();
                if (e == ERROR_FILE_EXISTS) continue;
                return e;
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
                DeleteFileW(tmp.c_str());
                throw;
            }
            ok = ok && FlushFileBuffers(h);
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
    // Never write into the target itself: a crash there would leave no good copy.
    throw SaveError(false, path_text(target.parent_path()), true);
}

bool folder_accepts_files(const fs::path& dir_in) {
    fs::path dir = dir_in.empty() ? fs::path(L".") : dir_in;
    for (int n = 0; n < 100; ++n) {
        fs::path probe = dir / (L".mirukare-probe." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(GetTickCount() + n));
        HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
}

#else

namespace {

bool denied_errno(int e) { return e == EACCES || e == EPERM || e == EROFS; }

bool write_all(int fd, const char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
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

void safe_replace(const fs::path& target_in, const ByteReader& read) {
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
    if (fd < 0) {
        int e = errno;
        // Never write into the target itself: a crash or a full disk there would leave
        // no good copy anywhere.
        if (denied_errno(e)) throw SaveError(false, path_text(dir), true);
        throw SaveError(false, std::strerror(e));
    }
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw SaveError(denied_errno(e), std::strerror(e));
    };
    try {
        std::vector<char> chunk(CHUNK);
        for (std::size_t n; (n = read(chunk.data(), chunk.size())) > 0;)
            if (!write_all(fd, chunk.data(), n)) fail(errno);
    } catch (const SaveError&) {
        throw;
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::fsync(fd) != 0) fail(errno);
    if (exists) ::fchmod(fd, st.st_mode & 07777);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw SaveError(denied_errno(e), std::strerror(e));
    }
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
}

bool folder_accepts_files(const fs::path& dir_in) {
    fs::path dir = dir_in.empty() ? fs::path(".") : dir_in;
    std::string tmp = (dir / ".mirukare-probe.XXXXXX").string();
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(tmp.c_str());
    return true;
}

#endif

void safe_replace(const fs::path& target, const std::string& bytes) {
    std::size_t pos = 0;
    safe_replace(target, [&](char* dst, std::size_t cap) {
        const std::size_t n = std::min(cap, bytes.size() - pos);
        std::memcpy(dst, bytes.data() + pos, n);
        pos += n;
        return n;
    });
}

namespace {

std::string file_name_text(const fs::path& p) { return path_text(p.filename()); }

fs::path sibling(const fs::path& workbook, const std::string& name) {
    return workbook.parent_path() / fs::path(std::u8string(name.begin(), name.end()));
}

}  // namespace

std::optional<fs::path> foreign_lock_file(const fs::path& workbook) {
    const std::string name = file_name_text(workbook);
    std::vector<std::string> candidates{".~lock." + name + "#", "~$" + name};
    if (name.size() > 2) {
        // Excel drops two characters, not two bytes: skip whole UTF-8 sequences.
        std::size_t cut = 0;
        for (int k = 0; k < 2 && cut < name.size(); ++k) {
            ++cut;
            while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) ++cut;
        }
        candidates.push_back("~$" + name.substr(cut));
    }
    std::error_code ec;
    for (const auto& c : candidates) {
        fs::path p = sibling(workbook, c);
        if (fs::exists(p, ec)) return p;
    }
    return std::nullopt;
}

fs::path run_lock_file(const fs::path& workbook) {
    std::string name = ".";
    name += file_name_text(workbook);
    name += ".mirukare-lock";
    return sibling(workbook, name);
}

void remove_stale_temps(const fs::path& workbook) {
    // The save's temporary files are ".NAME.XXXXXX.xlsx" (six random characters).
    std::string prefix = ".";
    prefix += file_name_text(workbook);
    prefix += '.';
    fs::path dir = workbook.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    std::vector<fs::path> stale;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string n = file_name_text(it->path());
        if (n.size() == prefix.size() + 6 + 5 && n.starts_with(prefix) && n.ends_with(".xlsx") &&
            it->is_regular_file(ec))
            stale.push_back(it->path());
    }
    for (const auto& p : stale) fs::remove(p, ec);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
    std::error_code ec;
    FileStamp st;
    st.size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    st.mtime = static_cast<std::int64_t>(fs::last_write_time(path, ec).time_since_epoch().count());
    if (ec) return std::nullopt;
    try {
        ZipArchive zip = ZipArchive::open(path);
        std::uint64_t h = 1469598103934665603ull;
        auto mix = [&h](std::uint64_t v) {
            for (int i = 0; i < 8; ++i) {
                h ^= (v >> (8 * i)) & 0xFF;
                h *= 1099511628211ull;
            }
        };
        for (const auto& e : zip.entries()) {
            for (char c : e.name) mix(static_cast<unsigned char>(c));
            mix(e.crc);
            mix(e.size);
        }
        st.parts = h;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return st;
}

}  // namespace mirukare::workbook

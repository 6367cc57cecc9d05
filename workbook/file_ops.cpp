/*
 * File-system helpers for the workbook writers. file_stamp records, at read time, the file's
 * identity plus a hash over its zip entries. is_the_one_read later compares a file against that
 * stamp, and safe_replace hands that check to core::replace_file, turning its ReplaceError into
 * SaveError flags. The remaining functions probe whether a workbook or its folder can be written,
 * find lock files other programs keep beside it, name the run's own lock file, and clear
 * temporaries of killed saves.
 */
#include "workbook/file_ops.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/file_replace.hpp"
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

std::string path_text(const fs::path& path) { return core::utf8_from_path(path); }

#ifdef _WIN32

// Sharing read and write lets the open succeed unless another holder refuses sharing. A sharing or
// lock violation means Locked, and any other open failure means Denied. A one-byte exclusive lock
// is then tried and released at once.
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

bool folder_accepts_files(const fs::path& dir_in) {
    fs::path dir = dir_in.empty() ? fs::path(L".") : dir_in;
    // The probe name is built from the process id and tick count plus n, so a name clash tries the
    // next one, up to 100 times. Any error other than "exists" gives false. Delete-on-close
    // removes the probe when the handle closes.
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

}  // namespace

ProbeResult lock_probe(const fs::path& path) {
    struct stat st {};
    // No write bit for anyone counts as Denied before opening, even for a user such as root whom
    // the system would let write.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) return ProbeResult::Denied;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Only EACCES, EPERM and EROFS mean Denied; every other errno is reported as Locked.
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
    // Releasing the lock just taken means a Free probe leaves no lock behind.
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

bool folder_accepts_files(const fs::path& dir_in) {
    fs::path dir = dir_in.empty() ? fs::path(".") : dir_in;
    std::string tmp = (dir / ".mirukare-probe.XXXXXX").string();
    // mkstemp swaps the XXXXXX for unique characters and creates the file exclusively, so an
    // existing probe is never reused.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(tmp.c_str());
    return true;
}

#endif

void safe_replace(const fs::path& target, const ByteReader& read, const FileStamp* expected) {
    core::ReplaceOptions options;
    // The lambda keeps the pointer, not a copy, which works because replace_file runs before this
    // function returns.
    if (expected)
        options.is_the_one_read = [expected](const fs::path& file) { return is_the_one_read(file, *expected); };
    try {
        core::replace_file(target, read, options);
    } catch (const core::ReplaceError& e) {
        using Kind = core::ReplaceError::Kind;
        // Denied sets access_denied and FolderRefused sets folder_refused. Changed and NotRegular
        // set their own flags. Any other kind leaves every flag false and keeps only the text.
        SaveError error(e.kind == Kind::Denied, e.what(), e.kind == Kind::FolderRefused);
        error.changed = e.kind == Kind::Changed;
        error.not_regular = e.kind == Kind::NotRegular;
        throw error;
    }
}

void safe_replace(const fs::path& target, const std::string& bytes, const FileStamp* expected) {
    safe_replace(target, core::reader_of(bytes), expected);
}

namespace {

std::string file_name_text(const fs::path& p) { return path_text(p.filename()); }

fs::path sibling(const fs::path& workbook, const std::string& name) {
    // The name is UTF-8 text; passing it as u8string makes fs::path read it as UTF-8 on every
    // platform.
    return workbook.parent_path() / fs::path(std::u8string(name.begin(), name.end()));
}

}  // namespace

std::optional<fs::path> foreign_lock_file(const fs::path& workbook) {
    const std::string name = file_name_text(workbook);
    // The first candidate that exists wins, in the order LibreOffice, Excel full name, Excel
    // shortened name. An fs::exists error counts as absent.
    std::vector<std::string> candidates{".~lock." + name + "#", "~$" + name};
    if (name.size() > 2) {
        // Excel drops two characters, not two bytes: skip whole UTF-8 sequences.
        std::size_t cut = 0;
        // For "日本.xlsx" (three bytes per kanji), cut skips continuation bytes to 3, then to 6,
        // giving "~$.xlsx".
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
    const std::string name = file_name_text(workbook);
    fs::path dir = workbook.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    // A directory read error ends the scan quietly. Paths are collected first and removed
    // afterwards, so the directory is not changed while it is iterated.
    fs::directory_iterator it(dir, ec), end;
    std::vector<fs::path> stale;
    for (; !ec && it != end; it.increment(ec))
        if (core::is_our_temp_name(file_name_text(it->path()), name) && it->is_regular_file(ec))
            stale.push_back(it->path());
    // Removal failures are ignored, so a temporary that cannot be deleted stays.
    for (const auto& p : stale) fs::remove(p, ec);
}

namespace {

std::optional<std::uint64_t> parts_of(const fs::path& path) {
    try {
        ZipArchive zip = ZipArchive::open(path);
        // Each entry's name bytes, CRC and size are folded into h byte by byte with an xor then a
        // multiply. Any exception while opening or listing gives none.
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
        return h;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
    const auto file = core::file_identity(path);
    if (!file) return std::nullopt;
    const auto parts = parts_of(path);
    if (!parts) return std::nullopt;
    return FileStamp{*file, *parts};
}

bool is_the_one_read(const fs::path& path, const FileStamp& read) {
    // The file itself, untouched: no need to open it.
    const auto file = core::file_identity(path);
    if (!file) return false;
    if (*file == read.file) return true;
    // Or the same bytes under another identity (a sync client writing back what it read).
    return file->size == read.file.size && parts_of(path) == read.parts;
}

}  // namespace mirukare::workbook

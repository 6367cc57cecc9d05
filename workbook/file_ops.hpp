#pragma once
// The file-system side of the writers: the lock probe and the safe save.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/file_replace.hpp"

namespace mirukare::workbook {

enum class ProbeResult { Free, Denied, Locked };

// Opens the file for reading and writing and takes, then releases, a non-blocking lock
// on its first byte. A file without any write permission counts as denied even for a
// user the system would let write (the read-only mark is the owner's wish).
ProbeResult lock_probe(const std::filesystem::path& path);

struct SaveError : std::runtime_error {
    SaveError(bool denied, const std::string& text, bool folder = false)
        : std::runtime_error(text), access_denied(denied), folder_refused(folder) {}
    bool access_denied;
    bool folder_refused;       // no temporary file beside the target; what() names the folder
    bool changed = false;      // another program saved the file meanwhile; its save is kept
    bool not_regular = false;  // a FIFO, a folder, a device...; what() says which
};

struct FileStamp;

// Replaces `target` with `bytes`: a temporary file in the target's own directory,
// flushed to disk and swapped with the target, so a crash leaves the old or the new
// file. Where its directory refuses the temporary file the save is refused (SaveError
// with `folder_refused`) and the target stays byte for byte as it was. The target
// keeps its owner, group, permissions, ACLs and extended attributes; a link is
// followed, not replaced. With `expected`, a file that is no longer the one stamped
// (checked on the file the swap moved aside, and swapped back) is left as it is
// (`changed`). A failed save removes its temporary file.
void safe_replace(const std::filesystem::path& target, const std::string& bytes, const FileStamp* expected = nullptr);
// The same with the bytes pulled from `read` (the next bytes up to the given count; 0 at
// the end), so that they need not be held in one piece.
using ByteReader = std::function<std::size_t(char* dst, std::size_t cap)>;
void safe_replace(const std::filesystem::path& target, const ByteReader& read, const FileStamp* expected = nullptr);

// Whether the directory lets us create (and remove) a file, as a save will need.
bool folder_accepts_files(const std::filesystem::path& dir);

// A lock file another program keeps beside a workbook it has open: LibreOffice's
// ".~lock.NAME#" or Excel's "~$NAME" (Excel drops the first two characters of longer
// names). None when neither is there.
std::optional<std::filesystem::path> foreign_lock_file(const std::filesystem::path& workbook);

// Our own lock file for runs on this workbook, beside it and hidden.
std::filesystem::path run_lock_file(const std::filesystem::path& workbook);

// Removes temporary files a killed save of this workbook left beside it. Call only
// while holding the workbook's run lock: then no running save owns any of them.
void remove_stale_temps(const std::filesystem::path& workbook);

// What identifies the file a run read: the file on disk with its size and time, and
// the parts' CRCs from the zip directory (the sheet part among them).
struct FileStamp {
    core::FileIdentity file;
    std::uint64_t parts = 0;
    bool operator==(const FileStamp&) const = default;
};
// None when the file cannot be read as a zip.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// Whether the file at `path` is the one stamped: the same file untouched, or the same
// parts under another identity.
bool is_the_one_read(const std::filesystem::path& path, const FileStamp& read);

// UTF-8 text of a path, for messages.
std::string path_text(const std::filesystem::path& path);

}  // namespace mirukare::workbook

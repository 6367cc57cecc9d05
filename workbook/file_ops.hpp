#pragma once
// The file-system side of the writers: the lock probe and the safe save.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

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
    bool folder_refused;  // no temporary file beside the target; what() names the folder
};

// Replaces `target` with `bytes`: a temporary file in the target's own directory,
// flushed to disk and renamed over the target, so a crash leaves the old or the new
// file. The target itself is never opened for writing: where its directory refuses the
// temporary file the save is refused (SaveError with `folder_refused`) and the target
// stays byte for byte as it was. The target keeps its permissions; a link is followed,
// not replaced. A failed save removes its temporary file.
void safe_replace(const std::filesystem::path& target, const std::string& bytes);
// The same with the bytes pulled from `read` (the next bytes up to the given count; 0 at
// the end), so that they need not be held in one piece.
using ByteReader = std::function<std::size_t(char* dst, std::size_t cap)>;
void safe_replace(const std::filesystem::path& target, const ByteReader& read);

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

// What identifies the file a run read: size, modification time and the parts' CRCs
// from the zip directory (the sheet part among them).
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t parts = 0;
    bool operator==(const FileStamp&) const = default;
};
// None when the file cannot be read as a zip.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// UTF-8 text of a path, for messages.
std::string path_text(const std::filesystem::path& path);

}  // namespace mirukare::workbook

#pragma once
// The file-system side of the writers: the lock probe and the safe save.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace mirukare::workbook {

enum class ProbeResult { Free, Denied, Locked };

// Opens the file for reading and writing and takes, then releases, a non-blocking lock
// on its first byte. A file without any write permission counts as denied even for a
// user the system would let write (the read-only mark is the owner's wish).
ProbeResult lock_probe(const std::filesystem::path& path);

struct SaveError : std::runtime_error {
    SaveError(bool denied, const std::string& text) : std::runtime_error(text), access_denied(denied) {}
    bool access_denied;
};

// Replaces `target` with `bytes`: a temporary file in the target's own directory,
// flushed to disk and renamed over the target, so a crash leaves the old or the new
// file. Only where that directory cannot be written does the temporary file go to the
// system's temporary directory and its content get copied over the target. The target
// keeps its permissions; a link is followed, not replaced. A failed save removes its
// temporary file and leaves the target as it was.
void safe_replace(const std::filesystem::path& target, const std::string& bytes);

// UTF-8 text of a path, for messages.
std::string path_text(const std::filesystem::path& path);

}  // namespace mirukare::workbook

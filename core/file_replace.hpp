#pragma once
// Replacing a file that other programs may write at the same time: the workbook, the
// calendar store's files and config.json. The new content goes into a temporary file
// beside the target; the swap then either keeps what the other program saved or is
// undone, and the file keeps its owner, group, mode, ACLs and extended attributes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirukare::core {

// The same file on disk (device and inode, or volume and file index) with the same
// size and modification time.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t object = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
// None when nothing is there or it cannot be examined. Links are followed.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Words for what sits at `path` when it is not a regular file ("名前付きパイプ（FIFO）",
// "フォルダー", ...); none for a regular file or nothing at all.
std::optional<std::string> non_regular_kind(const std::filesystem::path& path);

struct ReplaceError : std::runtime_error {
    enum class Kind {
        Denied,        // no permission on the file
        FolderRefused, // no temporary file beside the target; what() names the folder
        Changed,       // another program replaced or rewrote the file; it is kept as it is
        NotRegular,    // the target is a FIFO, a folder, a device...; what() says which
        Failed,        // any other failure; what() holds the system's text
    };
    ReplaceError(Kind k, const std::string& text) : std::runtime_error(text), kind(k) {}
    Kind kind;
};

// The next bytes of the new content, up to `cap`; 0 at the end.
using ByteReader = std::function<std::size_t(char* dst, std::size_t cap)>;

struct ReplaceOptions {
    // Whether the file found at the target is still the one the caller read. Asked of
    // the file moved aside by the swap, or, where the system cannot swap, of the target
    // just before the rename. By default: the file found when the call began.
    std::function<bool(const std::filesystem::path& file)> is_the_one_read;
    // Permissions of a file that does not exist yet (the umask applies).
    unsigned create_mode = 0666;
};

// Replaces `target` (following links) with the bytes from `read`. A crash leaves the
// old or the new file, never a part. Throws ReplaceError; the target is then unchanged.
// Where the owner or group cannot be given to the new file (a colleague's file in a
// shared folder), the new bytes are written into the file itself, after a full copy of
// it beside it that is removed once the file is complete.
// Hands out `bytes` in turn; the string must outlive the reader.
ByteReader reader_of(const std::string& bytes);

void replace_file(const std::filesystem::path& target, const ByteReader& read, const ReplaceOptions& options = {});
void replace_file(const std::filesystem::path& target, const std::string& bytes, const ReplaceOptions& options = {});

// Our temporary files beside `target_name`: ".NAME.~mirukare-XXXXXX.tmp" (six letters
// or digits). Backups of the in-place write are ".NAME.~mirukare-backup-XXXXXX" plus
// the target's extension and are never matched: they may be the only good copy.
inline constexpr std::string_view TEMP_MARKER = ".~mirukare-";
bool is_our_temp_name(std::string_view name, std::string_view target_name);

}  // namespace mirukare::core

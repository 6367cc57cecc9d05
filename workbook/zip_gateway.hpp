#pragma once
// The one door to libzip: reading entries (whole or in chunks, with a size cap)
// and writing a new package that copies untouched entries raw.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct zip;
struct zip_file;
struct zip_source;

namespace mirukare::workbook {

// No part of a workbook we read may inflate past this; larger entries are refused
// before anything is allocated for them.
inline constexpr std::uint64_t MAX_PART_SIZE = 512ull * 1024 * 1024;

struct ZipEntry {
    std::string name;
    std::uint64_t size = 0;       // uncompressed, as declared
    std::uint64_t comp_size = 0;
    std::uint32_t crc = 0;
    std::uint16_t comp_method = 0;
    bool encrypted = false;
};

class ZipArchive;

// Pull-style reading of one inflated entry, bounded by its declared size and a cap.
class EntryReader {
public:
    EntryReader(const ZipArchive& archive, std::size_t index, std::uint64_t limit = MAX_PART_SIZE);
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;
    ~EntryReader();
    // Up to `cap` bytes into `dst`; 0 at the end of the entry.
    std::size_t read(char* dst, std::size_t cap);
    std::uint64_t size() const { return size_; }

private:
    ::zip_file* file_ = nullptr;
    std::string name_;
    std::uint64_t size_ = 0;
    std::uint64_t total_ = 0;
};

// The same, with the inflating done on a worker thread a few chunks ahead of the
// reader, so that inflating and parsing overlap. The archive must not be used by
// anything else while it runs.
class PrefetchingReader {
public:
    PrefetchingReader(const ZipArchive& archive, std::size_t index, std::uint64_t limit = MAX_PART_SIZE);
    PrefetchingReader(const PrefetchingReader&) = delete;
    PrefetchingReader& operator=(const PrefetchingReader&) = delete;
    ~PrefetchingReader();
    std::size_t read(char* dst, std::size_t cap);

private:
    struct State;
    std::unique_ptr<State> state_;
};

class ZipArchive {
public:
    // Opens read-only; throws WorkbookError with the cause (missing, denied, not a zip,
    // encrypted, truncated, corrupt).
    static ZipArchive open(const std::filesystem::path& path);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    const std::vector<ZipEntry>& entries() const { return entries_; }
    // Entry index by name; part names compare without regard to ASCII case.
    std::optional<std::size_t> find(std::string_view name) const;

    // The inflated entry; refused when it would exceed `limit`.
    std::string read(std::size_t index, std::uint64_t limit = MAX_PART_SIZE) const;
    // Inflates in chunks; `sink` returns false to stop early.
    void stream(std::size_t index, const std::function<bool(const char*, std::size_t)>& sink,
                std::uint64_t limit = MAX_PART_SIZE) const;
    // The stored (compressed) bytes of an entry, for comparisons.
    std::string read_raw(std::size_t index) const;

    zip* handle() const { return za_; }

    // A new archive in memory holding one deflated entry whose bytes `produce` gives,
    // chunk by chunk (0 at the end), so the entry is never held inflated.
    static ZipArchive single_entry(const std::string& name, std::int64_t mtime,
                                   const std::function<std::size_t(char*, std::size_t)>& produce);

private:
    ZipArchive() = default;
    zip* za_ = nullptr;
    std::vector<ZipEntry> entries_;
    std::map<std::string, std::size_t> by_name_;  // lower-cased names
};

// Builds a new package from `source`: entries in `replaced` get the new bytes (deflated),
// entries in `removed` are left out, `added` are appended; every other entry is copied
// raw, with its compressed bytes, CRC and time unchanged. Entries in `copied` take the
// stored bytes of an entry of another archive, raw as well. Returns the zip file's bytes.
using CopiedEntries = std::map<std::string, std::pair<const ZipArchive*, std::size_t>>;
std::string write_package(const ZipArchive& source,
                          const std::map<std::string, std::string>& replaced,
                          const std::set<std::string>& removed,
                          const std::vector<std::pair<std::string, std::string>>& added,
                          const CopiedEntries& copied = {});

// A built package's bytes, kept where libzip wrote them and read out once, in order, so
// that a save does not hold a second copy of the file.
class PackageBytes {
public:
    explicit PackageBytes(zip_source* opened);
    PackageBytes(PackageBytes&& other) noexcept;
    PackageBytes& operator=(PackageBytes&& other) noexcept;
    PackageBytes(const PackageBytes&) = delete;
    PackageBytes& operator=(const PackageBytes&) = delete;
    ~PackageBytes();

    // The next bytes, up to `cap`; 0 at the end.
    std::size_t read(char* dst, std::size_t cap);
    std::string to_string();

private:
    zip_source* src_ = nullptr;
};

// The same as write_package, with the bytes left in libzip's buffer.
PackageBytes write_package_bytes(const ZipArchive& source,
                                 const std::map<std::string, std::string>& replaced,
                                 const std::set<std::string>& removed,
                                 const std::vector<std::pair<std::string, std::string>>& added,
                                 const CopiedEntries& copied = {});

}  // namespace mirukare::workbook

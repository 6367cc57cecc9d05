/*
 * Wraps libzip to read a workbook package and to write a changed copy of it. ZipArchive::open
 * opens only a regular file, maps libzip's failures to workbook causes and indexes entries by
 * lower-cased name. EntryReader, PrefetchingReader, stream and read then inflate one entry,
 * holding it to its declared size and a caller's limit. write_package_bytes builds a new archive
 * in memory from the source entries, replacing, dropping, adding or copying them from other
 * archives, and hands the result back as PackageBytes. single_entry builds and reopens an
 * in-memory archive of one entry filled from a producer.
 */
#include "workbook/zip_gateway.hpp"

#include <zip.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/file_replace.hpp"
#include "workbook/errors.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mirukare::workbook {

namespace {

// ASCII-only lowering: bytes outside A to Z, UTF-8 ones included, stay as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

std::string zip_error_text(zip_error_t* err) { return zip_error_strerror(err); }

// Only a regular file is opened: a FIFO would block the program for good.
std::FILE* open_file(const std::filesystem::path& path, int& error) {
#ifdef _WIN32
    // On Windows the kind is checked by path before the file is opened.
    if (auto kind = core::non_regular_kind(path)) throw WorkbookError(Cause::NotRegular, *kind);
    std::FILE* fp = _wfopen(path.c_str(), L"rb");
    error = fp ? 0 : errno;
    return fp;
#else
    // O_NONBLOCK lets open return at once even on a FIFO with no writer; the type is then checked
    // on the descriptor itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // The descriptor is closed before throwing.
        throw WorkbookError(Cause::NotRegular, core::non_regular_kind(path).value_or("特殊なファイル"));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // O_NONBLOCK was cleared just before, so reads block as usual. From here the FILE owns the
    // descriptor, and only a failed fdopen leaves it to close here.
    std::FILE* fp = ::fdopen(fd, "rb");
    error = fp ? 0 : errno;
    if (!fp) ::close(fd);
    return fp;
#endif
}

// Tells what a file that libzip calls "not a zip" really is.
Cause classify_non_zip(const std::filesystem::path& path) {
    int error = 0;
    std::FILE* fp = open_file(path, error);
    // A file that cannot be opened again stays NotZip.
    if (!fp) return Cause::NotZip;
    unsigned char head[8] = {};
    std::size_t n = std::fread(head, 1, sizeof head, fp);
    std::fclose(fp);
    static const unsigned char cfb[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // A file opening with the cfb signature is reported as Encrypted. One that opens like a zip
    // entry ('P', 'K', 3, 4) but that libzip refused is taken as Truncated.
    if (n == 8 && std::memcmp(head, cfb, 8) == 0) return Cause::Encrypted;
    if (n >= 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4) return Cause::Truncated;
    return Cause::NotZip;
}

struct FileCloser {
    void operator()(zip_file_t* f) const {
        if (f) zip_fclose(f);
    }
};

}  // namespace

// The existence check comes first, so a missing path is FileMissing; ENOENT below covers a file
// that vanishes before the open.
ZipArchive ZipArchive::open(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw WorkbookError(Cause::FileMissing);
    int open_error = 0;
    std::FILE* fp = open_file(path, open_error);
    if (!fp) {
        if (open_error == EACCES || open_error == EPERM) throw WorkbookError(Cause::AccessDenied);
        if (open_error == ENOENT) throw WorkbookError(Cause::FileMissing);
        throw WorkbookError(Cause::Io, std::strerror(open_error));
    }
    zip_error_t err;
    zip_error_init(&err);
    // The source reads fp from offset 0 to its end (-1) and takes it over; only a failed creation
    // leaves fp to be closed here.
    zip_source_t* src = zip_source_filep_create(fp, 0, -1, &err);
    if (!src) {
        std::fclose(fp);
        std::string text = zip_error_text(&err);
        zip_error_fini(&err);
        throw WorkbookError(Cause::Io, text);
    }
    // ZIP_CHECKCONS makes libzip run its stricter consistency checks on open.
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) {
        int code = zip_error_code_zip(&err);
        std::string text = zip_error_text(&err);
        zip_error_fini(&err);
        // A failed open did not take the source, so it is freed here, which also closes fp.
        zip_source_free(src);
        // libzip's "not a zip" is refined by looking at the file's first bytes.
        if (code == ZIP_ER_NOZIP) throw WorkbookError(classify_non_zip(path));
        if (code == ZIP_ER_INCONS || code == ZIP_ER_CRC || code == ZIP_ER_EOF ||
            code == ZIP_ER_COMPRESSED_DATA)
            throw WorkbookError(Cause::Corrupt, text);
        if (code == ZIP_ER_MULTIDISK) throw WorkbookError(Cause::Corrupt, text);
        if (code == ZIP_ER_EXISTS) throw WorkbookError(Cause::DuplicatePart);
        throw WorkbookError(Cause::Io, text);
    }
    zip_error_fini(&err);

    ZipArchive archive;
    // The handle belongs to the archive before the loop, so a throw below still discards it
    // through the destructor.
    archive.za_ = za;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name)
            throw WorkbookError(Cause::Corrupt, zip_strerror(za));
        ZipEntry e;
        e.name = st.name;
        e.size = st.size;
        e.comp_size = st.comp_size;
        e.crc = st.crc;
        e.comp_method = st.comp_method;
        // Encryption counts only when the stat marks its method field as valid.
        e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
        // Part names ignore ASCII case: two spellings of one name are two copies of a part.
        if (!archive.by_name_.emplace(lower(e.name), archive.entries_.size()).second)
            throw WorkbookError(Cause::DuplicatePart, e.name);
        // Entries are pushed in libzip index order, so the index stored in by_name_ is also the
        // libzip index.
        archive.entries_.push_back(std::move(e));
    }
    return archive;
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : za_(other.za_), entries_(std::move(other.entries_)), by_name_(std::move(other.by_name_)) {
    // The moved-from archive owns nothing afterwards, so its destructor does not discard the
    // handle again.
    other.za_ = nullptr;
}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
        // The handle held before is discarded first.
        if (za_) zip_discard(za_);
        za_ = other.za_;
        other.za_ = nullptr;
        entries_ = std::move(other.entries_);
        by_name_ = std::move(other.by_name_);
    }
    return *this;
}

ZipArchive::~ZipArchive() {
    if (za_) zip_discard(za_);
}

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
    // Lookup ignores ASCII case like the index: "XL/Workbook.xml" finds "xl/workbook.xml".
    auto it = by_name_.find(lower(name));
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

// file_ reads through the archive's handle, so the archive must stay open while the reader is
// used.
EntryReader::EntryReader(const ZipArchive& archive, std::size_t index, std::uint64_t limit) {
    const ZipEntry& e = archive.entries().at(index);
    name_ = e.name;
    size_ = e.size;
    if (e.encrypted) throw WorkbookError(Cause::Encrypted, e.name);
    // Refused on the declared size, before anything is allocated for it.
    if (e.size > limit) throw WorkbookError(Cause::PartTooLarge, e.name);
    file_ = zip_fopen_index(archive.handle(), index, 0);
    if (!file_) throw WorkbookError(Cause::Corrupt, e.name + ": " + zip_strerror(archive.handle()));
}

EntryReader::~EntryReader() {
    if (file_) zip_fclose(file_);
}

// Example: for a declared size of 1000, data inflating to 1200 bytes throws once the total passes
// 1000, and data ending at 900 throws on the read that returns 0.
std::size_t EntryReader::read(char* dst, std::size_t cap) {
    // A zero cap returns 0 without reading, which callers would take as the end.
    if (cap == 0) return 0;
    zip_int64_t n = zip_fread(file_, dst, cap);
    if (n < 0) throw WorkbookError(Cause::Corrupt, name_ + ": " + zip_file_strerror(file_));
    total_ += static_cast<std::uint64_t>(n);
    // The declared size bounds what we accept, whatever the data inflates to.
    if (total_ > size_) throw WorkbookError(Cause::Corrupt, name_);
    if (n == 0 && total_ != size_) throw WorkbookError(Cause::Corrupt, name_);
    return static_cast<std::size_t>(n);
}

// Shared by the consumer and the worker thread under `mutex`. BUFFERS buffers circulate between
// spare (free for the worker), full (read, in order) and current (handed out from `offset`), and
// `changed` wakes either side.
struct PrefetchingReader::State {
    static constexpr std::size_t CHUNK = 1 << 20;
    static constexpr std::size_t BUFFERS = 4;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<char>> full;
    std::vector<std::vector<char>> spare;
    std::vector<char> current;
    std::size_t offset = 0;
    bool done = false, stop = false;
    std::exception_ptr error;
    std::thread worker;
};

PrefetchingReader::PrefetchingReader(const ZipArchive& archive, std::size_t index, std::uint64_t limit)
    : state_(std::make_unique<State>()) {
    // Opening happens here, so that its failures reach the caller directly.
    auto reader = std::make_shared<EntryReader>(archive, index, limit);
    // The worker captures the reader by shared_ptr and State by raw pointer; the destructor joins
    // the thread before state_ is freed.
    State* st = state_.get();
    // Empty vectors: each is sized only when the worker fills it.
    for (std::size_t i = 0; i < State::BUFFERS; ++i) st->spare.emplace_back();
    st->worker = std::thread([st, reader] {
        try {
            for (;;) {
                std::vector<char> buf;
                {
                    std::unique_lock lock(st->mutex);
                    // Waiting for a free buffer bounds the read-ahead to BUFFERS chunks of at most
                    // 1 MiB.
                    st->changed.wait(lock, [&] { return st->stop || !st->spare.empty(); });
                    if (st->stop) return;
                    buf = std::move(st->spare.back());
                    st->spare.pop_back();
                }
                // A small part needs no megabyte of zeroed memory.
                buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(State::CHUNK, reader->size() + 1)));
                // Read outside the lock, so the consumer can take finished chunks meanwhile.
                std::size_t n = reader->read(buf.data(), buf.size());
                buf.resize(n);
                std::lock_guard lock(st->mutex);
                // A zero read is the end; done lets read() return 0 once `full` is drained.
                if (n == 0) {
                    st->done = true;
                    st->changed.notify_all();
                    return;
                }
                st->full.push_back(std::move(buf));
                st->changed.notify_all();
            }
        } catch (...) {
            // The failure is stored for the consumer, who sees it only after the chunks read
            // before it.
            std::lock_guard lock(st->mutex);
            st->error = std::current_exception();
            st->done = true;
            st->changed.notify_all();
        }
    });
}

// stop wakes a worker that is waiting for a buffer; a worker in the middle of a read finishes it
// and returns at its next wait.
PrefetchingReader::~PrefetchingReader() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->changed.notify_all();
    if (state_->worker.joinable()) state_->worker.join();
}

std::size_t PrefetchingReader::read(char* dst, std::size_t cap) {
    State& st = *state_;
    if (st.offset == st.current.size()) {
        std::unique_lock lock(st.mutex);
        // Only a chunk taken from `full` goes back to spare; the empty vector held at the start or
        // after a hand-back does not, so exactly BUFFERS buffers circulate.
        if (!st.current.empty() || st.current.capacity()) {
            st.spare.push_back(std::move(st.current));
            st.current = std::vector<char>();
            st.changed.notify_all();
        }
        st.offset = 0;
        // Waits for the next chunk or for the worker to finish.
        st.changed.wait(lock, [&] { return !st.full.empty() || st.done; });
        if (st.full.empty()) {
            // Chunks read before a failure are delivered first; the failure is thrown only once
            // `full` is empty.
            if (st.error) std::rethrow_exception(st.error);
            return 0;
        }
        st.current = std::move(st.full.front());
        st.full.pop_front();
    }
    // A call returns at most the rest of the current chunk, so a short count does not mean the
    // end; only 0 does.
    std::size_t n = std::min(cap, st.current.size() - st.offset);
    std::memcpy(dst, st.current.data() + st.offset, n);
    st.offset += n;
    return n;
}

void ZipArchive::stream(std::size_t index, const std::function<bool(const char*, std::size_t)>& sink,
                        std::uint64_t limit) const {
    EntryReader reader(*this, index, limit);
    // At most 256 KiB, less for a small part; the +1 keeps the size above zero so the read after
    // the last byte returns 0.
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(1 << 18, entries_.at(index).size + 1)));
    for (;;) {
        std::size_t n = reader.read(buf.data(), buf.size());
        if (n == 0) break;
        // A false from the sink stops early, and the rest of the entry is then not read or checked
        // against its size.
        if (!sink(buf.data(), n)) return;
    }
}

std::string ZipArchive::read(std::size_t index, std::uint64_t limit) const {
    const ZipEntry& e = entries_.at(index);
    // Checked before the reserve, so an entry declaring a huge size gets no allocation.
    if (e.size > limit) throw WorkbookError(Cause::PartTooLarge, e.name);
    std::string out;
    // An entry that passes EntryReader's checks yields exactly its declared size, so the string
    // does not regrow.
    out.reserve(static_cast<std::size_t>(e.size));
    stream(index, [&](const char* p, std::size_t n) {
        out.append(p, n);
        return true;
    }, limit);
    return out;
}

std::string ZipArchive::read_raw(std::size_t index) const {
    const ZipEntry& e = entries_.at(index);
    // ZIP_FL_COMPRESSED reads the stored bytes without inflating them; the result must be exactly
    // comp_size long.
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za_, index, ZIP_FL_COMPRESSED));
    if (!f) throw WorkbookError(Cause::Corrupt, e.name);
    std::string out(static_cast<std::size_t>(e.comp_size), '\0');
    zip_int64_t n = zip_fread(f.get(), out.data(), out.size());
    if (n < 0 || static_cast<std::uint64_t>(n) != e.comp_size) throw WorkbookError(Cause::Corrupt, e.name);
    return out;
}

namespace {

void check(int rc, zip_t* za) {
    // Only a negative code counts as failure.
    if (rc < 0) throw WorkbookError(Cause::Io, zip_strerror(za));
}

}  // namespace

namespace {

// Feeds libzip from a producer; a failure inside is kept and thrown again afterwards.
struct ProducerSource {
    // Points at the caller's producer, which zip_close calls and which must outlive it.
    const std::function<std::size_t(char*, std::size_t)>* produce = nullptr;
    std::int64_t mtime = 0;
    std::exception_ptr error;
    // The error that libzip asks for through ZIP_SOURCE_ERROR.
    zip_error_t zerr;
};

// The libzip source callback for a producer. It serves reads, stat and its last error, and refuses
// every other command.
zip_int64_t producer_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* p = static_cast<ProducerSource*>(userdata);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            // Nothing to open or release here; the producer and this state belong to the caller.
            return 0;
        case ZIP_SOURCE_READ:
            try {
                // One call asks the producer for at most 1 GiB in total.
                std::size_t cap = static_cast<std::size_t>(std::min<zip_uint64_t>(len, 1u << 30));
                std::size_t got = 0;
                // libzip takes a short read for the end, so fill what was asked for.
                while (got < cap) {
                    std::size_t n = (*p->produce)(static_cast<char*>(data) + got, cap - got);
                    // The producer's 0 is its end; the short total then tells libzip the data is
                    // over.
                    if (n == 0) break;
                    got += n;
                }
                return static_cast<zip_int64_t>(got);
            } catch (...) {
                p->error = std::current_exception();
                zip_error_set(&p->zerr, ZIP_ER_READ, 0);
                return -1;
            }
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat_t)) return -1;
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            // A zero mtime leaves the time unset in the stat.
            if (p->mtime) {
                st->mtime = static_cast<time_t>(p->mtime);
                st->valid |= ZIP_STAT_MTIME;
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&p->zerr, data, len);
        case ZIP_SOURCE_SUPPORTS:
            // Advertises the commands handled above; -1 ends the list.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&p->zerr, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

}  // namespace

// Deflates the producer's bytes into one entry named `name` in a memory buffer and returns that
// buffer reopened read-only, read like a file on disk.
ZipArchive ZipArchive::single_entry(const std::string& name, std::int64_t mtime,
                                    const std::function<std::size_t(char*, std::size_t)>& produce) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!out) {
        std::string text = zip_error_text(&err);
        zip_error_fini(&err);
        throw WorkbookError(Cause::Io, text);
    }
    // A second reference keeps the buffer alive after zip_close releases the writer, so it can be
    // reopened below.
    zip_source_keep(out);
    zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
    if (!za) {
        std::string text = zip_error_text(&err);
        zip_error_fini(&err);
        zip_source_free(out);
        zip_source_free(out);
        throw WorkbookError(Cause::Io, text);
    }
    // Lives on this stack frame; zip_close below pulls every byte through the callback before the
    // frame ends.
    ProducerSource ps;
    ps.produce = &produce;
    ps.mtime = mtime;
    zip_error_init(&ps.zerr);
    // A producer's own exception is thrown in preference to libzip's message.
    auto fail = [&](const std::string& text) {
        zip_discard(za);
        zip_source_free(out);
        zip_error_fini(&ps.zerr);
        zip_error_fini(&err);
        if (ps.error) std::rethrow_exception(ps.error);
        throw WorkbookError(Cause::Io, text);
    };
    zip_source_t* s = zip_source_function(za, producer_callback, &ps);
    if (!s) fail(zip_strerror(za));
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        // A failed zip_file_add does not take the source, so it is freed here.
        zip_source_free(s);
        fail(zip_strerror(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6) < 0) fail(zip_strerror(za));
    // All reading and compressing happens inside zip_close.
    if (zip_close(za) != 0) fail(zip_strerror(za));
    zip_error_fini(&ps.zerr);
    // On success the read-only archive takes over the kept reference.
    zip_t* back = zip_open_from_source(out, ZIP_RDONLY, &err);
    if (!back) {
        std::string text = zip_error_text(&err);
        zip_error_fini(&err);
        zip_source_free(out);
        throw WorkbookError(Cause::Io, text);
    }
    zip_error_fini(&err);
    ZipArchive archive;
    // Owned from here, so a throw below discards it through the destructor.
    archive.za_ = back;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(back, 0, 0, &st) != 0 || !st.name) throw WorkbookError(Cause::Io, zip_strerror(back));
    ZipEntry e;
    e.name = st.name;
    e.size = st.size;
    e.comp_size = st.comp_size;
    e.crc = st.crc;
    e.comp_method = st.comp_method;
    // A single entry cannot collide, so the emplace result is not checked.
    archive.by_name_.emplace(lower(e.name), 0);
    archive.entries_.push_back(std::move(e));
    return archive;
}

// Takes a source that is already open and owns it from here.
PackageBytes::PackageBytes(zip_source* opened) : src_(opened) {}

PackageBytes::PackageBytes(PackageBytes&& other) noexcept : src_(other.src_) { other.src_ = nullptr; }

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
    if (this != &other) {
        // The source held before is closed and freed first.
        this->~PackageBytes();
        src_ = other.src_;
        other.src_ = nullptr;
    }
    return *this;
}

// Close before free: write_package_bytes hands the source over open.
PackageBytes::~PackageBytes() {
    if (!src_) return;
    zip_source_close(src_);
    zip_source_free(src_);
    src_ = nullptr;
}

std::size_t PackageBytes::read(char* dst, std::size_t cap) {
    // A moved-from object reads as empty.
    if (!src_ || cap == 0) return 0;
    const zip_int64_t n = zip_source_read(src_, dst, static_cast<zip_uint64_t>(cap));
    if (n < 0) throw WorkbookError(Cause::Io, "zip buffer");
    return static_cast<std::size_t>(n);
}

std::string PackageBytes::to_string() {
    std::string out;
    char chunk[1 << 16];
    // Drains the rest in 64 KiB steps; bytes already taken through read() are not repeated.
    for (std::size_t n; (n = read(chunk, sizeof chunk)) > 0;) out.append(chunk, n);
    return out;
}

std::string write_package(const ZipArchive& source,
                          const std::map<std::string, std::string>& replaced,
                          const std::set<std::string>& removed,
                          const std::vector<std::pair<std::string, std::string>>& added,
                          const CopiedEntries& copied) {
    // The whole new package as one string.
    return write_package_bytes(source, replaced, removed, added, copied).to_string();
}

// `removed`, `replaced` and `copied` match the exact entry name, not case-insensitively as find()
// does. Entries keep the source's order, and `added` come after them. The source archive and every
// archive in `copied` must stay open until this returns, since zip_close reads their data.
PackageBytes write_package_bytes(const ZipArchive& source,
                                 const std::map<std::string, std::string>& replaced,
                                 const std::set<std::string>& removed,
                                 const std::vector<std::pair<std::string, std::string>>& added,
                                 const CopiedEntries& copied) {
    zip_error_t err;
    zip_error_init(&err);
    // An empty memory buffer receives the new archive.
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!out) {
        std::string text = zip_error_text(&err);
        zip_error_fini(&err);
        throw WorkbookError(Cause::Io, text);
    }
    // The extra reference keeps the buffer after zip_close releases the archive, so its bytes can
    // be read back.
    zip_source_keep(out);
    zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
    if (!za) {
        std::string text = zip_error_text(&err);
        zip_error_fini(&err);
        zip_source_free(out);
        throw WorkbookError(Cause::Io, text);
    }
    zip_error_fini(&err);

    // New content lives in these strings until zip_close has deflated it.
    auto add_bytes = [&](const std::string& name, const std::string& bytes, time_t mtime) {
        zip_source_t* s = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        if (!s) throw WorkbookError(Cause::Io, zip_strerror(za));
        zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(s);
            throw WorkbookError(Cause::Io, zip_strerror(za));
        }
        // Level 6, as Excel saves; libzip's default is the far slower level 9.
        check(zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6), za);
        // A zero mtime, as passed for added parts, is not set.
        if (mtime) check(zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), mtime, 0), za);
    };

    try {
        zip_t* src = source.handle();
        for (std::size_t i = 0; i < source.entries().size(); ++i) {
            const ZipEntry& e = source.entries()[i];
            // Removal is checked first, so a name that is both removed and replaced is dropped.
            if (removed.count(e.name)) continue;
            zip_stat_t st;
            zip_stat_init(&st);
            time_t mtime = 0;
            // The source entry's time is kept when its stat has one, else it stays 0.
            if (zip_stat_index(src, i, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME)) mtime = st.mtime;
            auto rep = replaced.find(e.name);
            // A replaced entry gets the new bytes, deflated afresh, under its old name and
            // position.
            if (rep != replaced.end()) {
                add_bytes(e.name, rep->second, mtime);
                continue;
            }
            // A copied entry takes the compressed bytes of entry k of another archive, at this
            // entry's name and position.
            if (auto cp = copied.find(e.name); cp != copied.end()) {
                const ZipArchive& from = *cp->second.first;
                const std::size_t k = cp->second.second;
                zip_source_t* s = zip_source_zip(za, from.handle(), k, ZIP_FL_COMPRESSED, 0, -1);
                if (!s) throw WorkbookError(Cause::Io, zip_strerror(za));
                zip_int64_t idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_RAW);
                if (idx < 0) {
                    zip_source_free(s);
                    throw WorkbookError(Cause::Io, zip_strerror(za));
                }
                // That entry's own method, so its bytes are written as they are.
                check(zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), from.entries()[k].comp_method, 0),
                      za);
                if (mtime) check(zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), mtime, 0), za);
                continue;
            }
            // Every other entry is carried over in compressed form, without inflating.
            zip_source_t* s = zip_source_zip(za, src, i, ZIP_FL_COMPRESSED, 0, -1);
            if (!s) throw WorkbookError(Cause::Io, zip_strerror(za));
            zip_int64_t idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_RAW);
            if (idx < 0) {
                zip_source_free(s);
                throw WorkbookError(Cause::Io, zip_strerror(za));
            }
            // The same method as the source, or libzip would deflate stored entries.
            check(zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.comp_method, 0), za);
            if (mtime) check(zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), mtime, 0), za);
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            // External attributes, such as file permissions, follow when the source has them.
            if (zip_file_get_external_attributes(src, i, 0, &opsys, &attributes) == 0)
                check(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, opsys, attributes), za);
        }
        // Added parts go last, with no time set.
        for (const auto& [name, bytes] : added) add_bytes(name, bytes, 0);
        int comment_len = 0;
        // The archive comment, if there is one, is carried over byte for byte.
        const char* comment = zip_get_archive_comment(src, &comment_len, ZIP_FL_ENC_RAW);
        if (comment && comment_len > 0)
            check(zip_set_archive_comment(za, comment, static_cast<zip_uint16_t>(comment_len)), za);
    } catch (...) {
        // Any failure before zip_close releases the half-built archive and the buffer's kept
        // reference.
        zip_discard(za);
        zip_source_free(out);
        throw;
    }
    // The archive is written into the buffer here, reading every source entry.
    if (zip_close(za) != 0) {
        std::string text = zip_strerror(za);
        // A failed zip_close leaves the archive open, so it is discarded.
        zip_discard(za);
        zip_source_free(out);
        throw WorkbookError(Cause::Io, text);
    }

    // Opened for reading from its first byte; PackageBytes later closes and frees it.
    if (zip_source_open(out) != 0) {
        zip_source_free(out);
        throw WorkbookError(Cause::Io, "zip buffer");
    }
    return PackageBytes(out);
}

}  // namespace mirukare::workbook

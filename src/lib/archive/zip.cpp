#include "archive/zip.hpp"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/disk_sink.hpp"
#include "archive/placement.hpp"
#include "base/path.hpp"
#include "base/sync.hpp"
#include "fs/file_io.hpp"

namespace vx {

namespace {

constexpr size_t kCopyBufferSize = size_t{32} * 1024;
// Archives with fewer file members are unpacked on the calling thread alone.
constexpr size_t kParallelZipFrom = 16;

}  // namespace

namespace {

struct ZipDeleter {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileDeleter {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

constexpr uint8_t kHostDOS = 0;
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostNTFS = 11;
constexpr uint8_t kHostVFAT = 14;
constexpr uint8_t kHostMacOS = 19;

bool isDOSHost(uint8_t host) {
    return host == kHostDOS || host == kHostNTFS || host == kHostVFAT;
}
bool isUnixHost(uint8_t host) {
    return host == kHostUnix || host == kHostMacOS;
}

struct ZipEntryKind {
    bool directory = false;
    mode_t mode = 0;
};

ZipEntryKind zipEntryKind(std::string_view name, uint8_t host, uint32_t attributes) {
    ZipEntryKind kind;
    const auto unixMode = static_cast<mode_t>(attributes >> 16);
    kind.directory = (!name.empty() && name.back() == '/') ||
                     (isDOSHost(host) && (attributes & 0x10) != 0) ||
                     (isUnixHost(host) && S_ISDIR(unixMode));
    if (isUnixHost(host)) {
        kind.mode = unixMode & 07777;
    } else if (isDOSHost(host)) {
        kind.mode = (attributes & 0x01) != 0 ? 0444 : 0666;
    }
    return kind;
}

}  // namespace

namespace {

using ZipHandle = std::unique_ptr<zip_t, ZipDeleter>;

// The archive as libzip reads it: positioned reads through a window of its own. libzip's own
// file source reads through a 4 KiB stdio buffer and seeks before every read, which costs two
// system calls per 4 KiB of the archive.
class PreadZipSource {
  public:
    static zip_source_t* create(UniqueFd file, uint64_t size, zip_error_t* error) {
        auto* source = new PreadZipSource(std::move(file), size);
        zip_source_t* created =
            zip_source_function_create(&PreadZipSource::callback, source, error);
        if (created == nullptr) delete source;
        return created;
    }

  private:
    static constexpr size_t kWindowBytes = size_t{256} * 1024;

    PreadZipSource(UniqueFd file, uint64_t size) : file_(std::move(file)), size_(size) {
        zip_error_init(&error_);
    }
    ~PreadZipSource() { zip_error_fini(&error_); }
    PreadZipSource(const PreadZipSource&) = delete;
    PreadZipSource& operator=(const PreadZipSource&) = delete;

    static zip_int64_t callback(void* self, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        return static_cast<PreadZipSource*>(self)->handle(data, length, command);
    }

    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
            case ZIP_SOURCE_OPEN:
                offset_ = 0;
                return 0;
            case ZIP_SOURCE_READ:
                return read(static_cast<char*>(data), length);
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* stat = static_cast<zip_stat_t*>(data);
                zip_stat_init(stat);
                stat->size = size_;
                stat->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, length);
            case ZIP_SOURCE_FREE:
                delete this;
                return 0;
            case ZIP_SOURCE_SEEK: {
                const zip_int64_t target =
                    zip_source_seek_compute_offset(offset_, size_, data, length, &error_);
                if (target < 0) return -1;
                offset_ = static_cast<uint64_t>(target);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(offset_);
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                    ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                    ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    zip_int64_t read(char* into, uint64_t length) {
        length = std::min(length, size_ - std::min(offset_, size_));
        uint64_t copied = 0;
        while (copied < length) {
            if (offset_ < windowStart_ || offset_ >= windowStart_ + window_.size()) {
                if (!fillWindow()) return -1;
                if (window_.empty()) break;
            }
            const uint64_t from = offset_ - windowStart_;
            const uint64_t take = std::min<uint64_t>(length - copied, window_.size() - from);
            std::memcpy(into + copied, window_.data() + from, take);
            copied += take;
            offset_ += take;
        }
        return static_cast<zip_int64_t>(copied);
    }

    bool fillWindow() {
        window_.resize(kWindowBytes);
        for (;;) {
            const ssize_t got =
                ::pread(file_.get(), window_.data(), window_.size(), static_cast<off_t>(offset_));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                zip_error_set(&error_, ZIP_ER_READ, errno);
                window_.clear();
                return false;
            }
            window_.resize(static_cast<size_t>(got));
            windowStart_ = offset_;
            return true;
        }
    }

    UniqueFd file_;
    uint64_t size_;
    uint64_t offset_ = 0;
    std::vector<char> window_;
    uint64_t windowStart_ = 0;
    zip_error_t error_;
};

// A handle of its own on an open archive (each inflating thread needs one).
Result<ZipHandle> openZipFile(int archive, const std::string& name) {
    zip_error_t error;
    zip_error_init(&error);
    const auto failWith = [&] {
        const std::string text = fmt::format("zip: {}: {}", name, zip_error_strerror(&error));
        zip_error_fini(&error);
        return fail(text);
    };
    UniqueFd file(::fcntl(archive, F_DUPFD_CLOEXEC, 0));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        zip_error_set(&error, ZIP_ER_OPEN, 0);
        return failWith();
    }
    zip_source_t* source =
        PreadZipSource::create(std::move(file), static_cast<uint64_t>(info.st_size), &error);
    if (source == nullptr) return failWith();
    ZipHandle zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (zip) return zip;
    zip_source_free(source);
    return failWith();
}

Result<UniqueFd> openZipPath(const std::string& archive) {
    UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) return file;
    // libzip's own opening names every such failure as it always has.
    int openError = 0;
    ZipHandle zip(zip_open(archive.c_str(), ZIP_RDONLY, &openError));
    zip_error_t error;
    zip_error_init_with_code(&error, openError);
    const std::string text = fmt::format("zip: {}: {}", archive, zip_error_strerror(&error));
    zip_error_fini(&error);
    return fail(text);
}

struct ZipPlanEntry {
    zip_uint64_t index = 0;
    std::string name;
    std::string joined;
    ZipEntryKind kind;
    uint64_t size = 0;
    uint16_t method = ZIP_CM_STORE;
    // A plain deflate member with a known CRC-32, which ISA-L may inflate.
    bool plainDeflate = false;
    uint32_t crc = 0;
};

// Every entry's name, target and kind, all checked before anything is written.
Result<std::vector<ZipPlanEntry>> planZip(zip_t* zip, const std::string& destination) {
    std::vector<ZipPlanEntry> plan;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        ZipPlanEntry& entry = plan.emplace_back();
        entry.index = static_cast<zip_uint64_t>(index);
        const char* rawName = zip_get_name(zip, entry.index, ZIP_FL_ENC_RAW);
        if (rawName == nullptr) return fail(fmt::format("zip: {}", zip_strerror(zip)));
        entry.name = rawName;
        entry.joined = TRY(safeJoin(destination, entry.name));
        zip_uint8_t host = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip, entry.index, 0, &host, &attributes);
        entry.kind = zipEntryKind(entry.name, host, attributes);
        if (entry.kind.directory) continue;
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip, entry.index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
            return fail(fmt::format("zip: {}: {}", entry.name, zip_strerror(zip)));
        }
        entry.size = stat.size;
        entry.method = (stat.valid & ZIP_STAT_COMP_METHOD) != 0 ? stat.comp_method : ZIP_CM_STORE;
        entry.plainDeflate = entry.method == ZIP_CM_DEFLATE && (stat.valid & ZIP_STAT_CRC) != 0 &&
                             (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                             stat.encryption_method == ZIP_EM_NONE;
        entry.crc = stat.crc;
    }
    return plan;
}

using PieceSink = std::function<Status(std::string_view)>;

// Inflates one entry piece by piece into `sink` through libzip; data beyond the declared size is
// not this entry's content.
Status inflateEntry(zip_t* zip, const ZipPlanEntry& entry, const PieceSink& sink) {
    // Members are stored or deflated; libzip would also read bzip2, xz and zstd, which the
    // makers' tools never write and other readers refuse.
    if (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE) {
        return fail(fmt::format("zip: {}: unsupported compression algorithm", entry.name));
    }
    std::unique_ptr<zip_file_t, ZipFileDeleter> data(zip_fopen_index(zip, entry.index, 0));
    if (!data) return fail(fmt::format("zip: {}: {}", entry.name, zip_strerror(zip)));
    std::array<char, kCopyBufferSize> buffer{};
    uint64_t inflated = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(data.get(), buffer.data(), buffer.size());
        if (n < 0) {
            return fail(fmt::format("zip: {}: {}", entry.name, zip_file_strerror(data.get())));
        }
        if (n == 0) return {};
        inflated += static_cast<uint64_t>(n);
        if (inflated > entry.size) {
            return fail(fmt::format("zip: {}: not a valid zip file", entry.name));
        }
        TRY(sink(std::string_view(buffer.data(), static_cast<size_t>(n))));
    }
}

// How far ISA-L came with a member: all of it, checked, or not far enough to say.
enum class FastInflate { Done, Undecided };

// Inflates a plain deflate member with ISA-L from its compressed bytes. Anything short of a
// clean end (damage, bytes left over, a size or CRC-32 other than the directory's, a read that
// fails) is Undecided: the caller drops what was written and libzip does the member again, so
// every failure keeps libzip's words and stopping point.
Result<FastInflate> inflateWithIsal(zip_t* zip, const ZipPlanEntry& entry, const PieceSink& sink) {
    std::unique_ptr<zip_file_t, ZipFileDeleter> raw(
        zip_fopen_index(zip, entry.index, ZIP_FL_COMPRESSED));
    if (!raw) return FastInflate::Undecided;
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, with the CRC-32 zip uses
    std::vector<uint8_t> input(kCopyBufferSize);
    std::vector<uint8_t> output(kCopyBufferSize);
    bool inputEnded = false;
    uint64_t inflated = 0;
    while (state->block_state != ISAL_BLOCK_FINISH) {
        if (state->avail_in == 0) {
            if (inputEnded) return FastInflate::Undecided;  // cut short
            const zip_int64_t n = zip_fread(raw.get(), input.data(), input.size());
            if (n < 0) return FastInflate::Undecided;
            inputEnded = n == 0;
            state->next_in = input.data();
            state->avail_in = static_cast<uint32_t>(n);
        }
        state->next_out = output.data();
        state->avail_out = static_cast<uint32_t>(output.size());
        if (isal_inflate(state.get()) < 0) return FastInflate::Undecided;
        const auto produced = static_cast<size_t>(state->next_out - output.data());
        inflated += produced;
        if (inflated > entry.size) return FastInflate::Undecided;
        if (produced > 0) {
            TRY(sink(std::string_view(reinterpret_cast<const char*>(output.data()), produced)));
        }
    }
    if (state->avail_in > 0 || inflated != entry.size || state->crc != entry.crc) {
        return FastInflate::Undecided;
    }
    return FastInflate::Done;
}

// Inflates a member into a file staged in the destination's root, not yet in place.
// `keepGoing` is asked before each piece is written: false ends the member at once.
Result<std::unique_ptr<EntryWriter>> stageMember(zip_t* zip, const ZipPlanEntry& entry,
                                                 const std::string& root, UnpackSink& sink,
                                                 InflateEngine engine,
                                                 const std::function<bool()>& keepGoing) {
    std::unique_ptr<EntryWriter> staged;
    const auto write = [&](std::string_view piece) -> Status {
        if (keepGoing && !keepGoing()) return fail("zip: stopped after an earlier failure");
        return staged->write(piece);
    };
    staged = TRY(sink.stageFile(root, entry.joined, entry.kind.mode));
    if (engine == InflateEngine::Isal && entry.plainDeflate) {
        if (TRY(inflateWithIsal(zip, entry, write)) == FastInflate::Done) return staged;
        staged = TRY(sink.stageFile(root, entry.joined, entry.kind.mode));
    }
    TRY(inflateEntry(zip, entry, write));
    return staged;
}

// One member as the inflating threads left it: staged, failed, or a folder for the writer.
struct InflatedEntry {
    bool ready = false;
    std::unique_ptr<EntryWriter> staged;
    std::optional<Error> error;
};

InflatedEntry inflateMember(zip_t* zip, const ZipPlanEntry& entry, const std::string& root,
                            UnpackSink& sink, InflateEngine engine,
                            const std::function<bool()>& keepGoing = {}) {
    InflatedEntry result;
    result.ready = true;
    if (entry.kind.directory) return result;
    auto staged = stageMember(zip, entry, root, sink, engine, keepGoing);
    if (staged) {
        result.staged = std::move(*staged);
    } else {
        result.error = staged.error();
    }
    return result;
}

// Inflates members into staged files on threads of their own, ahead of the writer but within a
// window of members, each thread with its own handle on the archive (a zip_t is not shared by
// threads). The writer puts them in place in the archive's order.
class ZipInflaters {
  public:
    static constexpr size_t kWindowEntries = 64;

    ZipInflaters(const std::vector<ZipPlanEntry>& plan, std::string root, UnpackSink& sink,
                 InflateEngine engine, std::vector<ZipHandle> handles)
        : plan_(plan),
          root_(std::move(root)),
          sink_(sink),
          engine_(engine),
          handles_(std::move(handles)),
          window_(plan.size()) {
        for (auto& handle : handles_) {
            threads_.emplace_back([this, zip = handle.get()] { inflateLoop(zip); });
        }
    }
    ZipInflaters(const ZipInflaters&) = delete;
    ZipInflaters& operator=(const ZipInflaters&) = delete;
    // Members still inflating stop at their next piece, and every staged file (finished or
    // not) is removed before this returns.
    ~ZipInflaters() {
        window_.with([](Window& window) { window.stopping = true; });
        abandoned_.store(true);
        for (auto& thread : threads_) thread.join();
    }

    // Waits for member `index` (members are taken in order) and hands it over.
    InflatedEntry take(size_t index) {
        return window_.when([index](const Window& window) { return window.results[index].ready; },
                            [index](Window& window) {
                                window.nextToWrite = index + 1;
                                return std::move(window.results[index]);
                            });
    }

  private:
    // What the writer and the inflating threads share.
    struct Window {
        explicit Window(size_t members) : results(members) {}
        std::vector<InflatedEntry> results;
        size_t nextToInflate = 0;
        size_t nextToWrite = 0;
        bool stopping = false;
    };

    void inflateLoop(zip_t* zip) {
        const size_t members = plan_.size();
        for (;;) {
            const std::optional<size_t> next = window_.when(
                [members](const Window& window) {
                    return window.stopping || window.nextToInflate == members ||
                           window.nextToInflate - window.nextToWrite < kWindowEntries;
                },
                [members](Window& window) -> std::optional<size_t> {
                    if (window.stopping || window.nextToInflate == members) return std::nullopt;
                    return window.nextToInflate++;
                });
            if (!next) return;
            const size_t index = *next;
            // A member after one that failed would never be placed: it stops at once.
            const auto keepGoing = [this, index] {
                return !abandoned_.load() && index < firstFailure_.load();
            };
            InflatedEntry result =
                inflateMember(zip, plan_[index], root_, sink_, engine_, keepGoing);
            if (result.error) {
                size_t earliest = firstFailure_.load();
                while (index < earliest && !firstFailure_.compare_exchange_weak(earliest, index)) {
                }
            }
            window_.with([&](Window& window) { window.results[index] = std::move(result); });
        }
    }

    const std::vector<ZipPlanEntry>& plan_;
    const std::string root_;
    UnpackSink& sink_;
    const InflateEngine engine_;
    std::vector<ZipHandle> handles_;
    Guarded<Window> window_;
    std::atomic<bool> abandoned_{false};
    std::atomic<size_t> firstFailure_{SIZE_MAX};  // the lowest index of a failed member
    std::vector<std::thread> threads_;
};

Status placeZipEntry(UnpackSink& sink, const ZipPlanEntry& entry, InflatedEntry inflated) {
    if (entry.kind.directory) return sink.makeDirectories(entry.joined);
    if (inflated.error) return fail(*inflated.error);
    return inflated.staged->place();
}

}  // namespace

Status unzip(const std::string& archive, const std::string& destination) {
    const UniqueFd file = TRY(openZipPath(archive));
    return unzipFrom(file.get(), archive, destination);
}

Status unzipFrom(int archive, const std::string& name, const std::string& destination) {
    DiskSink disk;
    return unzipFrom(archive, name, destination, disk);
}

Status unzipFrom(int archive, const std::string& name, const std::string& destination,
                 UnpackSink& sink, InflateEngine engine) {
    ZipHandle zip = TRY(openZipFile(archive, name));
    const std::vector<ZipPlanEntry> plan = TRY(planZip(zip.get(), destination));
    // Members are inflated and written on two threads while this one puts them in place in the
    // archive's order, so the tree and every failure are those of a sequential run: nothing
    // after a failed member reaches the tree.
    const auto files = static_cast<size_t>(std::count_if(
        plan.begin(), plan.end(), [](const ZipPlanEntry& entry) { return !entry.kind.directory; }));
    // Staged files wait in the destination's root, on the file system of their targets.
    std::string root;
    if (files > 0) {
        root = TRY(absolutePath(destination));
        TRY(sink.makeDirectories(root));
    }
    if (files < kParallelZipFrom) {
        for (const ZipPlanEntry& entry : plan) {
            TRY(placeZipEntry(sink, entry, inflateMember(zip.get(), entry, root, sink, engine)));
        }
        return {};
    }
    constexpr size_t kInflatingThreads = 2;
    std::vector<ZipHandle> handles;
    handles.reserve(kInflatingThreads);
    for (size_t i = 0; i < kInflatingThreads; ++i) {
        handles.push_back(TRY(openZipFile(archive, name)));
    }
    ZipInflaters inflaters(plan, root, sink, engine, std::move(handles));
    for (size_t index = 0; index < plan.size(); ++index) {
        TRY(placeZipEntry(sink, plan[index], inflaters.take(index)));
    }
    return {};
}

}  // namespace vx

#include "archive/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/tar_reader.hpp"
#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "fs/file_io.hpp"

namespace vx {

namespace {

constexpr size_t kCopyBufferSize = size_t{32} * 1024;
// Archives below these sizes are unpacked on the calling thread alone.
constexpr uintmax_t kReadAheadFrom = uintmax_t{1} << 20;
constexpr size_t kParallelZipFrom = 16;  // file members

}  // namespace

Status writeReader(const std::string& path, const ChunkReader& read, mode_t mode) {
    TRY(makeDirectories(parentDirectory(path)));
    // A full disk or a bad entry never leaves a half-written file at the target.
    AtomicFile output = TRY(AtomicFile::create(path, mode));
    std::array<char, kCopyBufferSize> buffer{};
    for (;;) {
        const size_t count = TRY(read(buffer.data(), buffer.size()));
        if (count == 0) break;
        TRY(writeAll(output.fd(), std::string_view(buffer.data(), count), path));
    }
    return output.commit(/*durable=*/false);
}

Status installFile(const std::string& source, const std::string& target) {
    const UniqueFd input = TRY(openForReading(source));
    return installFileFrom(input.get(), source, target);
}

Status installFileFrom(int source, std::string_view name, const std::string& target) {
    TRY(makeDirectories(parentDirectory(target)));
    off_t offset = 0;
    return writeReader(
        target,
        [&](char* buffer, size_t capacity) -> Result<size_t> {
            const size_t count = TRY(readSomeAt(source, buffer, capacity, offset, name));
            offset += static_cast<off_t>(count);
            return count;
        },
        0755);
}

Status applyArtifact(const std::string& staged, const std::string& destination) {
    if (endsWithFoldASCII(staged, ".zip")) return unzip(staged, destination);
    if (endsWithFoldASCII(staged, ".tar.gz") || endsWithFoldASCII(staged, ".tgz")) {
        return untargz(staged, destination);
    }
    return installFile(staged, joinPath({destination, basename(staged)}));
}

Status applyArtifactFrom(int staged, const std::string& name, const std::string& destination) {
    if (endsWithFoldASCII(name, ".zip")) return unzipFrom(staged, name, destination);
    if (endsWithFoldASCII(name, ".tar.gz") || endsWithFoldASCII(name, ".tgz")) {
        return untargzFrom(staged, name, destination);
    }
    return installFileFrom(staged, name, joinPath({destination, basename(name)}));
}

Result<std::string> safeJoin(std::string_view root, std::string_view name) {
    std::string slashed(name);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::string cleaned = cleanPath(slashed);
    const auto refuse = [&] { return fail(fmt::format("压缩包包含非法路径：{}", name)); };
    if (cleaned == "." || cleaned.front() == '/' || cleaned == ".." ||
        cleaned.rfind("../", 0) == 0) {
        return refuse();
    }
    const std::string absoluteRoot = TRY(absolutePath(root));
    const std::string joined = cleanPath(absoluteRoot + "/" + cleaned);
    if (!isWithin(absoluteRoot, joined) || joined == absoluteRoot) return refuse();
    return joined;
}

// ---------------------------------------------------------------------------------------------
// zip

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
    }
    return plan;
}

// Inflates one entry piece by piece into `sink`; data beyond the declared size is not this
// entry's content.
Status inflateEntry(zip_t* zip, const ZipPlanEntry& entry,
                    const std::function<Status(std::string_view)>& sink) {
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

// A member inflated into a temporary file in the destination's root, not yet in place.
class StagedMember {
  public:
    StagedMember() = default;
    StagedMember(StagedMember&& other) noexcept
        : file_(std::move(other.file_)), temporary_(std::exchange(other.temporary_, {})) {}
    StagedMember& operator=(StagedMember&& other) noexcept {
        std::swap(file_, other.file_);
        std::swap(temporary_, other.temporary_);
        return *this;
    }
    StagedMember(const StagedMember&) = delete;
    StagedMember& operator=(const StagedMember&) = delete;
    ~StagedMember() {
        file_.reset();
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
    }

    // `keepGoing` is asked before each piece is written: false ends the member at once.
    static Result<StagedMember> inflate(zip_t* zip, const ZipPlanEntry& entry,
                                        const std::string& root,
                                        const std::function<bool()>& keepGoing) {
        StagedMember staged;
        for (int attempt = 0; !staged.file_; ++attempt) {
            staged.temporary_ = fmt::format("{}/.vx-unzip-{}", root, randomNonce(12));
            staged.file_ =
                UniqueFd(::open(staged.temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                entry.kind.mode));
            if (staged.file_) break;
            const int openErrno = errno;
            staged.temporary_.clear();
            if (openErrno != EEXIST || attempt == 8) {
                return fail(errnoError("open", entry.joined, openErrno));
            }
        }
        TRY(inflateEntry(zip, entry, [&](std::string_view piece) -> Status {
            if (keepGoing && !keepGoing()) return fail("zip: stopped after an earlier failure");
            return writeAll(staged.file_.get(), piece, entry.joined);
        }));
        return staged;
    }

    // Moves the member to its place, as writing it there would: an existing file keeps its
    // mode, a folder in the way is an error.
    Status place(const ZipPlanEntry& entry) {
        TRY(makeDirectories(parentDirectory(entry.joined)));
        struct stat existing {};
        if (::stat(entry.joined.c_str(), &existing) == 0) {
            if (S_ISDIR(existing.st_mode)) return fail(errnoError("open", entry.joined, EISDIR));
            if (::fchmod(file_.get(), existing.st_mode & 07777) != 0) {
                return fail(errnoError("chmod", entry.joined, errno));
            }
        }
        TRY(file_.close(entry.joined));
        if (::rename(temporary_.c_str(), entry.joined.c_str()) != 0) {
            return fail(errnoError("rename", entry.joined, errno));
        }
        temporary_.clear();
        return {};
    }

  private:
    UniqueFd file_;
    std::string temporary_;
};

// One member as the inflating threads left it: staged, failed, or a folder for the writer.
struct InflatedEntry {
    bool ready = false;
    std::optional<StagedMember> staged;
    std::optional<Error> error;
};

InflatedEntry inflateMember(zip_t* zip, const ZipPlanEntry& entry, const std::string& root,
                            const std::function<bool()>& keepGoing = {}) {
    InflatedEntry result;
    result.ready = true;
    if (entry.kind.directory) return result;
    auto staged = StagedMember::inflate(zip, entry, root, keepGoing);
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

    ZipInflaters(const std::vector<ZipPlanEntry>& plan, std::string root,
                 std::vector<ZipHandle> handles)
        : plan_(plan), root_(std::move(root)), results_(plan.size()), handles_(std::move(handles)) {
        for (auto& handle : handles_) {
            threads_.emplace_back([this, zip = handle.get()] { inflateLoop(zip); });
        }
    }
    ZipInflaters(const ZipInflaters&) = delete;
    ZipInflaters& operator=(const ZipInflaters&) = delete;
    // Members still inflating stop at their next piece, and every staged file (finished or
    // not) is removed before this returns.
    ~ZipInflaters() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        abandoned_.store(true);
        changed_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    // Waits for member `index` (members are taken in order) and hands it over.
    InflatedEntry take(size_t index) {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return results_[index].ready; });
        InflatedEntry taken = std::move(results_[index]);
        nextToWrite_ = index + 1;
        changed_.notify_all();
        return taken;
    }

  private:
    void inflateLoop(zip_t* zip) {
        for (;;) {
            size_t index = 0;
            {
                std::unique_lock lock(mu_);
                changed_.wait(lock, [this] {
                    return stopping_ || nextToInflate_ == plan_.size() ||
                           nextToInflate_ - nextToWrite_ < kWindowEntries;
                });
                if (stopping_ || nextToInflate_ == plan_.size()) return;
                index = nextToInflate_++;
            }
            // A member after one that failed would never be placed: it stops at once.
            const auto keepGoing = [this, index] {
                return !abandoned_.load() && index < firstFailure_.load();
            };
            InflatedEntry result = inflateMember(zip, plan_[index], root_, keepGoing);
            if (result.error) {
                size_t earliest = firstFailure_.load();
                while (index < earliest && !firstFailure_.compare_exchange_weak(earliest, index)) {
                }
            }
            std::lock_guard lock(mu_);
            results_[index] = std::move(result);
            changed_.notify_all();
        }
    }

    const std::vector<ZipPlanEntry>& plan_;
    const std::string root_;
    std::vector<InflatedEntry> results_;  // guarded by mu_
    std::vector<ZipHandle> handles_;
    std::mutex mu_;
    std::condition_variable changed_;
    size_t nextToInflate_ = 0;
    size_t nextToWrite_ = 0;
    bool stopping_ = false;
    std::atomic<bool> abandoned_{false};
    std::atomic<size_t> firstFailure_{SIZE_MAX};  // the lowest index of a failed member
    std::vector<std::thread> threads_;
};

Status placeZipEntry(const ZipPlanEntry& entry, InflatedEntry inflated) {
    if (entry.kind.directory) return makeDirectories(entry.joined);
    if (inflated.error) return fail(*inflated.error);
    return inflated.staged->place(entry);
}

}  // namespace

Status unzip(const std::string& archive, const std::string& destination) {
    const UniqueFd file = TRY(openZipPath(archive));
    return unzipFrom(file.get(), archive, destination);
}

Status unzipFrom(int archive, const std::string& name, const std::string& destination) {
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
        TRY(makeDirectories(root));
    }
    if (files < kParallelZipFrom) {
        for (const ZipPlanEntry& entry : plan) {
            TRY(placeZipEntry(entry, inflateMember(zip.get(), entry, root)));
        }
        return {};
    }
    constexpr size_t kInflatingThreads = 2;
    std::vector<ZipHandle> handles;
    handles.reserve(kInflatingThreads);
    for (size_t i = 0; i < kInflatingThreads; ++i) {
        handles.push_back(TRY(openZipFile(archive, name)));
    }
    ZipInflaters inflaters(plan, root, std::move(handles));
    for (size_t index = 0; index < plan.size(); ++index) {
        TRY(placeZipEntry(plan[index], inflaters.take(index)));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// tar.gz

namespace {

// Reads a source ahead on a thread of its own into a few reused blocks, so that inflating the
// stream overlaps parsing and writing what it yields. Bytes and a failure arrive in the same
// order as from the source itself.
class ReadAhead {
  public:
    explicit ReadAhead(ChunkReader source) : source_(std::move(source)) {
        thread_ = std::thread([this] { fillLoop(); });
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    Result<size_t> read(char* buffer, size_t capacity) {
        while (current_.used == current_.size) {
            if (current_.error) return fail(*current_.error);
            if (current_.end) return 0;
            std::unique_lock lock(mu_);
            if (current_.bytes) free_.push_back(std::move(current_.bytes));
            changed_.notify_all();
            changed_.wait(lock, [this] { return !ready_.empty(); });
            current_ = std::move(ready_.front());
            ready_.pop_front();
        }
        const size_t count = std::min(capacity, current_.size - current_.used);
        std::copy_n(current_.bytes.get() + current_.used, count, buffer);
        current_.used += count;
        return count;
    }

  private:
    static constexpr size_t kBlockBytes = size_t{1} << 20;
    static constexpr size_t kBlocks = 4;

    struct Block {
        std::unique_ptr<char[]> bytes;  // kBlockBytes, left uninitialised
        size_t size = 0;
        size_t used = 0;
        std::optional<Error> error;  // after the bytes
        bool end = false;            // after the bytes
    };

    // A free block, or a new one while fewer than kBlocks exist; nothing once stopping.
    std::unique_ptr<char[]> takeFreeBlock() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return stopping_ || !free_.empty() || allocated_ < kBlocks; });
        if (stopping_) return nullptr;
        if (free_.empty()) {
            ++allocated_;
            return std::make_unique_for_overwrite<char[]>(kBlockBytes);
        }
        auto bytes = std::move(free_.back());
        free_.pop_back();
        return bytes;
    }

    void fillLoop() {
        for (;;) {
            Block block;
            block.bytes = takeFreeBlock();
            if (!block.bytes) return;
            while (block.size < kBlockBytes) {
                auto got = source_(block.bytes.get() + block.size, kBlockBytes - block.size);
                if (!got) {
                    block.error = got.error();
                    break;
                }
                if (*got == 0) {
                    block.end = true;
                    break;
                }
                block.size += *got;
            }
            const bool last = block.error || block.end;
            std::lock_guard lock(mu_);
            ready_.push_back(std::move(block));
            changed_.notify_all();
            if (last) return;
        }
    }

    ChunkReader source_;
    Block current_;  // the reading thread's own
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Block> ready_;
    std::vector<std::unique_ptr<char[]>> free_;
    size_t allocated_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

Status untargz(const std::string& archivePath, const std::string& destination) {
    const UniqueFd file = TRY(openForReading(archivePath));
    return untargzFrom(file.get(), archivePath, destination);
}

Status untargzFrom(int archive, const std::string& name, const std::string& destination) {
    UniqueFd file(::fcntl(archive, F_DUPFD_CLOEXEC, 0));
    if (!file) return fail(errnoError("open", name, errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(errnoError("stat", name, errno));
    // The duplicate shares the offset: the archive is read from its start.
    if (::lseek(file.get(), 0, SEEK_SET) < 0 && errno != ESPIPE) {
        return fail(errnoError("seek", name, errno));
    }
    const auto gzip = TRY(GzipReader::open(std::move(file), name));
    const ChunkReader inflate = [&](char* buffer, size_t capacity) {
        return gzip->read(buffer, capacity);
    };
    // A small archive is unpacked before a second thread would have paid for itself.
    const bool large =
        S_ISREG(info.st_mode) && static_cast<uintmax_t>(info.st_size) >= kReadAheadFrom;
    std::optional<ReadAhead> ahead;
    if (large) ahead.emplace(inflate);
    TarReader tar([&](char* buffer, size_t capacity) {
        return ahead ? ahead->read(buffer, capacity) : inflate(buffer, capacity);
    });
    for (;;) {
        const std::optional<TarHeader> header = TRY(tar.next());
        if (!header) return {};
        // Every name is tested, also of entries that are then skipped.
        const std::string joined = TRY(safeJoin(destination, header->name));
        if (header->type == '5') {
            TRY(makeDirectories(joined));
            continue;
        }
        if (header->type != '0') continue;
        TRY(writeReader(
            joined, [&](char* buffer, size_t capacity) { return tar.read(buffer, capacity); },
            header->mode & 0777));
    }
}

}  // namespace vx

#include "net/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "fs/file_io.hpp"
#include "net/http_client.hpp"

namespace vx {

void downloadProgress::Write(size_t length) {
    loaded_ += static_cast<int64_t>(length);
    const auto now = std::chrono::steady_clock::now();
    if (loaded_ != total_ && lastEmit_ && now - *lastEmit_ < kInterval) return;
    if (report_) report_(loaded_, total_);
    lastEmit_ = now;
}

namespace {

// Receives into large buffers and writes each full one from the receiving thread, then hands it
// to a thread of its own for the SHA-256, so that hashing, the slowest part, overlaps receiving
// and writing. A few buffers circulate between the two threads through two queues and are
// reused: memory stays flat and is never given back to the system mid-download. A failed write
// ends the transfer at once, on the receiving thread.
class PipelinedWriter {
  public:
    PipelinedWriter(int fd, std::string path, Sha256& digest)
        : fd_(fd), path_(std::move(path)), digest_(digest) {
        for (size_t i = 0; i + 1 < kBuffers; ++i) {
            std::string buffer;
            buffer.reserve(kBufferBytes);
            (void)free_.push(std::move(buffer));
        }
        filling_.reserve(kBufferBytes);
        hasher_ = std::thread([this] { hashLoop(); });
    }
    PipelinedWriter(const PipelinedWriter&) = delete;
    PipelinedWriter& operator=(const PipelinedWriter&) = delete;
    ~PipelinedWriter() { (void)finish(); }

    // Takes the bytes in; a failed write ends the transfer.
    Status append(std::string_view data) {
        while (!data.empty()) {
            const size_t take = std::min(data.size(), kBufferBytes - filling_.size());
            filling_.append(data.substr(0, take));
            data.remove_prefix(take);
            if (filling_.size() == kBufferBytes) TRY(handOver());
        }
        return {};
    }

    // Writes what is still buffered and waits until everything is hashed.
    Status finish() {
        if (!hasher_.joinable()) return {};
        Status written = filling_.empty() ? Status{} : handOver();
        full_.close();
        hasher_.join();
        return written;
    }

  private:
    static constexpr size_t kBufferBytes = size_t{1} << 20;
    static constexpr size_t kBuffers = 4;

    // Writes the filled buffer, queues it for hashing and takes a free one.
    Status handOver() {
        TRY(writeAll(fd_, filling_, path_));
        (void)full_.push(std::move(filling_));
        // Every buffer comes back once hashed; the queue is only closed by finish().
        filling_ = std::move(free_.pop()).value_or(std::string());
        filling_.clear();
        return {};
    }

    void hashLoop() {
        while (auto buffer = full_.pop()) {
            digest_.update(*buffer);
            (void)free_.push(std::move(*buffer));
        }
    }

    int fd_;
    std::string path_;
    Sha256& digest_;                            // the hashing thread's while it runs
    std::string filling_;                       // the receiving thread's own
    BoundedQueue<std::string> full_{kBuffers};  // written, waiting to be hashed
    BoundedQueue<std::string> free_{kBuffers};  // hashed, ready to be filled again
    std::thread hasher_;
};

}  // namespace

namespace {

// The range of a 206 answer: "bytes FIRST-LAST/TOTAL".
struct ContentRange {
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = 0;
};

// A count of bytes: digits only.
std::optional<int64_t> parseCount(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    return parseDecimalInt(text);
}

std::optional<ContentRange> parseContentRange(std::string_view text) {
    constexpr std::string_view kUnit = "bytes ";
    if (!text.starts_with(kUnit)) return std::nullopt;
    text.remove_prefix(kUnit.size());
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const auto first = parseCount(text.substr(0, dash));
    const auto last = parseCount(text.substr(dash + 1, slash - dash - 1));
    const auto total = parseCount(text.substr(slash + 1));
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

bool isIdentity(const ResponseHead& head) {
    return head.contentEncoding.empty() || lowerASCII(head.contentEncoding) == "identity";
}

std::string validatorOf(const ResponseHead& head) {
    return !head.etag.empty() ? head.etag : head.lastModified;
}

// The partial file a resumed download continues: a plain file with a single link (never one
// reached through a link, never a file that is also somewhere else), at least `offset` bytes
// long, cut back to `offset` and positioned there.
Result<UniqueFd> openForResume(const std::string& destination, int64_t offset) {
    UniqueFd file(::open(destination.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return fail(errnoError("open", destination, errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(errnoError("stat", destination, errno));
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_size < offset) {
        return fail(Error("not a partial download: " + destination));
    }
    if (::ftruncate(file.get(), offset) != 0 || ::lseek(file.get(), offset, SEEK_SET) != offset) {
        return fail(errnoError("truncate", destination, errno));
    }
    return file;
}

Status hashPrefix(int fd, int64_t length, Sha256& digest, std::string_view path) {
    std::vector<char> buffer(size_t{1} << 20);
    for (int64_t offset = 0; offset < length;) {
        const size_t wanted = static_cast<size_t>(
            std::min<int64_t>(length - offset, static_cast<int64_t>(buffer.size())));
        const size_t count = TRY(readSomeAt(fd, buffer.data(), wanted, offset, path));
        if (count == 0)
            return fail(Error("the kept part of " + std::string(path) + " ended early"));
        digest.update(std::string_view(buffer.data(), count));
        offset += static_cast<int64_t>(count);
    }
    return {};
}

// One GET. With `resumable` (the open partial file), the rest is asked for; nothing comes back
// when the answer cannot continue the file, and the caller starts afresh.
Result<std::optional<DownloadOutcome>> transfer(HttpClient& client, const std::string& url,
                                                const std::string& destination,
                                                const CancelToken& cancel,
                                                const DownloadOptions& options,
                                                UniqueFd* resumable) {
    std::optional<Error> localError;
    std::optional<AtomicFile> output;
    Sha256 digest;
    std::optional<PipelinedWriter> writer;
    std::optional<downloadProgress> progress;
    DownloadOutcome outcome;
    bool unfit = false;

    HttpHeaders headers;
    if (resumable != nullptr) {
        headers.emplace_back("Range", "bytes=" + std::to_string(options.resume->offset) + "-");
        if (!options.resume->validator.empty()) {
            headers.emplace_back("If-Range", options.resume->validator);
        }
    }

    // Starts the body: where it goes, what it is told, what the caller hears.
    const auto begin = [&](int64_t kept, int64_t total, const std::string& validator) {
        if (options.beforeWriting) {
            if (auto allowed = options.beforeWriting(total < 0 ? -1 : total - kept); !allowed) {
                localError = allowed.error();
                return false;
            }
        }
        if (options.onAnswer) options.onAnswer(DownloadAnswer{total, validator, kept});
        if (options.onProgress) options.onProgress(kept, total);
        int fd = -1;
        if (kept > 0) {
            if (auto hashed = hashPrefix(resumable->get(), kept, digest, destination); !hashed) {
                localError = hashed.error();
                return false;
            }
            fd = resumable->get();
        } else {
            auto opened = AtomicFile::create(destination, 0755);
            if (!opened) {
                localError = opened.error();
                return false;
            }
            output.emplace(std::move(*opened));
            fd = output->fd();
        }
        outcome.resumedFrom = kept;
        writer.emplace(fd, destination, digest);
        progress.emplace(options.onProgress, total, kept);
        return true;
    };
    const auto onHead = [&](const ResponseHead& head) {
        outcome.status = head.status;
        // Decompressed bytes are counted, so a compressed size announces nothing.
        const int64_t length = isIdentity(head) ? head.contentLength : -1;
        if (head.status == 200) return begin(0, length, validatorOf(head));
        if (resumable == nullptr || head.status != 206) {
            unfit = resumable != nullptr;
            return false;
        }
        const auto range = parseContentRange(head.contentRange);
        const std::string& validator = options.resume->validator;
        const bool fits = range && isIdentity(head) && range->first == options.resume->offset &&
                          range->last == range->total - 1 &&
                          (validator.empty() || validatorOf(head) == validator);
        if (!fits) {
            unfit = true;
            return false;
        }
        outcome.status = 200;  // the whole file, as a plain answer would have brought it
        return begin(range->first, range->total, validatorOf(head));
    };
    const auto onBody = [&](std::string_view chunk) {
        if (auto written = writer->append(chunk); !written) {
            localError = written.error();
            return false;
        }
        progress->Write(chunk.size());
        return true;
    };

    auto fetched = client.get(url, headers, onHead, onBody, &cancel);
    // Whatever ended the transfer, what was received is written: a partial file stays whole.
    if (writer) {
        if (auto written = writer->finish(); !written && !localError) localError = written.error();
    }
    if (output) {
        auto kept = output->commitKeepingFile();
        if (!kept && !localError) localError = kept.error();
        if (kept) outcome.file = std::move(*kept);
    } else if (writer) {
        outcome.file = std::move(*resumable);
    }
    if (localError) return fail(*localError);
    if (unfit) return std::optional<DownloadOutcome>();
    if (!fetched) return fail(fetched.error());
    if (outcome.status != 200) return std::optional<DownloadOutcome>(std::move(outcome));
    outcome.sha256 = digest.hex();
    return std::optional<DownloadOutcome>(std::move(outcome));
}

}  // namespace

Result<DownloadOutcome> downloadToFile(HttpClient& client, const std::string& url,
                                       const std::string& destination, const CancelToken& cancel,
                                       const DownloadOptions& options) {
    if (options.resume && options.resume->offset > 0) {
        if (auto resumable = openForResume(destination, options.resume->offset)) {
            auto resumed = TRY(transfer(client, url, destination, cancel, options, &*resumable));
            if (resumed) return std::move(*resumed);
        }
    }
    return std::move(*TRY(transfer(client, url, destination, cancel, options, nullptr)));
}

}  // namespace vx

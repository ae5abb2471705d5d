#include "net/download.hpp"

#include <algorithm>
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

Result<DownloadOutcome> downloadToFile(HttpClient& client, const std::string& url,
                                       const std::string& destination,
                                       const ProgressReport& onProgress, const CancelToken& cancel,
                                       const std::function<Status(int64_t)>& beforeWriting) {
    std::optional<Error> localError;
    std::optional<AtomicFile> output;
    Sha256 digest;
    std::optional<PipelinedWriter> writer;
    std::optional<downloadProgress> progress;
    DownloadOutcome outcome;

    const auto onHead = [&](const ResponseHead& head) {
        outcome.status = head.status;
        if (head.status != 200) return false;
        // Decompressed bytes are counted, so a compressed size announces nothing.
        const bool compressed =
            !head.contentEncoding.empty() && lowerASCII(head.contentEncoding) != "identity";
        const int64_t total = compressed ? -1 : head.contentLength;
        if (beforeWriting) {
            if (auto allowed = beforeWriting(total); !allowed) {
                localError = allowed.error();
                return false;
            }
        }
        if (onProgress) onProgress(0, total);
        auto opened = AtomicFile::create(destination, 0755);
        if (!opened) {
            localError = opened.error();
            return false;
        }
        output.emplace(std::move(*opened));
        writer.emplace(output->fd(), destination, digest);
        progress.emplace(onProgress, total);
        return true;
    };
    const auto onBody = [&](std::string_view chunk) {
        if (auto written = writer->append(chunk); !written) {
            localError = written.error();
            return false;
        }
        progress->Write(chunk.size());
        return true;
    };

    auto fetched = client.get(url, {}, onHead, onBody, &cancel);
    // Whatever ended the transfer, what was received is written: a partial file stays whole.
    if (writer) {
        if (auto written = writer->finish(); !written && !localError) localError = written.error();
    }
    if (output) {
        auto kept = output->commitKeepingFile();
        if (!kept && !localError) localError = kept.error();
        if (kept) outcome.file = std::move(*kept);
    }
    if (localError) return fail(*localError);
    if (!fetched) return fail(fetched.error());
    if (outcome.status != 200) return outcome;
    outcome.sha256 = digest.hex();
    return outcome;
}

}  // namespace vx

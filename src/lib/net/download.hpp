#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "fs/file_io.hpp"

namespace vx {

class HttpClient;

// Reports the progress of one transfer: bytes so far and the announced size (-1 when unknown).
using ProgressReport = std::function<void(int64_t loaded, int64_t total)>;

// Counts the bytes of one download and reports at most every 200 ms, plus once when the
// announced size is reached. A resumed download counts from the bytes it kept.
class downloadProgress {
  public:
    downloadProgress(ProgressReport report, int64_t total, int64_t kept = 0)
        : report_(std::move(report)), loaded_(kept), total_(total) {}

    void Write(size_t length);

    static constexpr auto kInterval = std::chrono::milliseconds(200);

  private:
    ProgressReport report_;
    int64_t loaded_ = 0;
    int64_t total_ = -1;
    std::optional<std::chrono::steady_clock::time_point> lastEmit_;
};

// A partial file an earlier attempt left at the destination, and what the rest is asked with.
struct ResumePoint {
    int64_t offset = 0;     // bytes of the file to keep
    std::string validator;  // the ETag or Last-Modified they came with; may be empty
};

// What a download learns from the answer before its body: enough to ask for the rest later.
struct DownloadAnswer {
    int64_t total = -1;       // the whole file's length; -1 when unknown, or when compressed
    std::string validator;    // the ETag, else the Last-Modified; empty when neither was given
    int64_t resumedFrom = 0;  // bytes kept from an earlier attempt; 0 when it starts afresh
};

struct DownloadOptions {
    // Hears (kept, total) once the answer is in, then the throttled progress of the body.
    ProgressReport onProgress;
    // Hears the size still to come (-1: unknown) before anything is written; its error ends the
    // transfer with nothing written (a disk too small for the file, say).
    std::function<Status(int64_t)> beforeWriting;
    // Continues the partial file at the destination: the rest is asked for with Range (and
    // If-Range with the validator). Only a 206 whose Content-Range starts at the offset, runs
    // to the end and comes with the same validator continues it; any other answer, or a
    // destination that is not a plain file of at least `offset` bytes, starts from zero.
    std::optional<ResumePoint> resume;
    // Hears the answer's length and validator before any body bytes are written.
    std::function<void(const DownloadAnswer&)> onAnswer;
};

// What a download ended with: the final HTTP status and, for a 200 (or a resumed 206), the
// SHA-256 of the whole file in lower-case hexadecimal and the file, still open: the bytes that
// were hashed.
struct DownloadOutcome {
    long status = 0;
    std::string sha256;
    UniqueFd file;
    int64_t resumedFrom = 0;  // bytes kept from an earlier attempt
};

// Streams the body of a GET into a new file beside `destination` (mode 0755) while hashing it,
// and renames it over `destination`: whatever stood there (a file, a link, never followed) is
// replaced, never written through. Only a 200 answer creates the file; any other status comes
// back in the outcome with nothing written. A failed write or a cancelled token stops the
// transfer at once; what was received still replaces `destination`, so a later attempt can
// resume it. A resumed download appends to the file at `destination` instead (a plain file with
// one link, opened without following links) after hashing what it keeps.
Result<DownloadOutcome> downloadToFile(HttpClient& client, const std::string& url,
                                       const std::string& destination, const CancelToken& cancel,
                                       const DownloadOptions& options = {});

}  // namespace vx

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
// announced size is reached.
class downloadProgress {
  public:
    downloadProgress(ProgressReport report, int64_t total)
        : report_(std::move(report)), total_(total) {}

    void Write(size_t length);

    static constexpr auto kInterval = std::chrono::milliseconds(200);

  private:
    ProgressReport report_;
    int64_t loaded_ = 0;
    int64_t total_ = -1;
    std::optional<std::chrono::steady_clock::time_point> lastEmit_;
};

// What a download ended with: the final HTTP status and, for a 200, the SHA-256 of the body
// in lower-case hexadecimal and the written file, still open: the bytes that were hashed.
struct DownloadOutcome {
    long status = 0;
    std::string sha256;
    UniqueFd file;
};

// Streams the body of a GET into a new file beside `destination` (mode 0755) while hashing it,
// and renames it over `destination`: whatever stood there (a file, a link, never followed) is
// replaced, never written through. Only a 200 answer creates the file; any other status comes
// back in the outcome with nothing written. `onProgress` hears (0, total) once the answer is in,
// then the throttled progress of the body. A failed write or a cancelled token stops the
// transfer at once; what was received still replaces `destination`.
// `beforeWriting`, when set, hears the announced size (-1: unknown) before the file is created;
// its error ends the transfer with nothing written (a disk too small for the file, say).
Result<DownloadOutcome> downloadToFile(HttpClient& client, const std::string& url,
                                       const std::string& destination,
                                       const ProgressReport& onProgress, const CancelToken& cancel,
                                       const std::function<Status(int64_t)>& beforeWriting = {});

}  // namespace vx

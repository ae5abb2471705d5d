/*
 * Streams an HTTP GET into a file while hashing the body with SHA-256 and reporting progress.
 * onHead decides from the response head whether the body is wanted: only status 200 opens the
 * destination and sets up progress. onBody writes each chunk, feeds the digest and counts the
 * chunk's bytes. The callbacks stop the transfer by returning false, so their own error, kept in
 * localError, takes precedence over the client's.
 */
#include "download.hpp"

#include "digest.hpp"
#include "file_io.hpp"
#include "http_client.hpp"
#include "text.hpp"

// Reports at most once per kInterval, but always when the count reaches the total, so the final
// figure is never swallowed. The first write always reports because lastEmit_ is still empty. With
// an unknown total (-1) the count never equals it, so only the interval applies.
void downloadProgress::Write(size_t length) {
    loaded_ += static_cast<int64_t>(length);
    const auto now = std::chrono::steady_clock::now();
    if (loaded_ != total_ && lastEmit_ && now - *lastEmit_ < kInterval) return;
    if (report_) report_(loaded_, total_);
    lastEmit_ = now;
}

Result<DownloadOutcome> downloadToFile(HttpClient& client, const std::string& url,
                                       const std::string& destination,
                                       const ProgressReport& onProgress,
                                       const CancelToken& cancel) {
    std::optional<Error> localError;
    UniqueFd output;
    Sha256 digest;
    std::optional<downloadProgress> progress;
    DownloadOutcome outcome;

    const auto onHead = [&](const ResponseHead& head) {
        outcome.status = head.status;
        if (head.status != 200) return false;
        // Decompressed bytes are counted, so a compressed size announces nothing.
        const bool compressed =
            !head.contentEncoding.empty() && lowerASCII(head.contentEncoding) != "identity";
        // -1 tells the progress callback that the size is unknown.
        const int64_t total = compressed ? -1 : head.contentLength;
        if (onProgress) onProgress(0, total);
        auto opened = openForWriting(destination, 0755);
        if (!opened) {
            localError = opened.error();
            return false;
        }
        output = std::move(*opened);
        progress.emplace(onProgress, total);
        return true;
    };
    const auto onBody = [&](std::string_view chunk) {
        if (auto written = writeAll(output.get(), chunk, destination); !written) {
            localError = written.error();
            return false;
        }
        digest.update(chunk);
        progress->Write(chunk.size());
        return true;
    };

    auto fetched = client.get(url, {}, onHead, onBody, &cancel);
    if (localError) return fail(*localError);
    if (!fetched) return fail(fetched.error());
    // Any other status returns with no sha256 and nothing written; the caller reads
    // outcome.status.
    if (outcome.status != 200) return outcome;
    // Closing can reveal a delayed write error, so the digest is reported only after the file
    // closed cleanly.
    TRY(output.close(destination));
    outcome.sha256 = digest.hex();
    return outcome;
}

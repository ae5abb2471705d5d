#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "error.hpp"

class Installer;

// The request URL of a download: the query re-encoded in name order with "sha256" (when a digest
// is expected) and "t" (the current time in nanoseconds) set, so that no cache answers with a
// stale copy. A URL that does not parse is returned unchanged.
std::string cacheBustedURL(std::string_view url, std::string_view expectedDigest);
std::string cacheBustedURL(std::string_view url, std::string_view expectedDigest,
                           int64_t nowNanoseconds);

// The label as a double-quoted string with backslash escapes for what is not printable.
std::string quoteLabel(std::string_view label);

// The detail of a "download" notification.
std::string downloadProgressJSON(std::string_view label, int64_t loaded, int64_t total);

// Counts the bytes of one download and notifies at most every 200 ms, plus once when the
// announced size is reached.
class downloadProgress {
  public:
    downloadProgress(const Installer& installer, std::string label, int64_t total)
        : installer_(installer), label_(std::move(label)), total_(total) {}

    void Write(size_t length);

    static constexpr auto kInterval = std::chrono::milliseconds(200);

  private:
    const Installer& installer_;
    std::string label_;
    int64_t loaded_ = 0;
    int64_t total_ = -1;
    std::optional<std::chrono::steady_clock::time_point> lastEmit_;
};

// The staged file name of a manifest file: from its URL's path, its Path or its Name.
std::string artifactFilename(const File& file);

// Copies one file; a missing target is created with mode 0755, an existing one keeps its mode.
Status installFile(const std::string& source, const std::string& target);

// Unpacks zip and tar.gz archives into the destination; copies anything else into it.
Status applyArtifact(const std::string& staged, const std::string& destination);

Status unzip(const std::string& archive, const std::string& destination);
Status untargz(const std::string& archive, const std::string& destination);

// The absolute path of an archive entry below `root`, or the refusal of a name that would
// lead outside it.
Result<std::string> safeJoin(std::string_view root, std::string_view name);

// Writes one unpacked entry from a reader that fills a buffer and returns the byte count, 0 at
// the end, or an error.
using ChunkReader = std::function<Result<size_t>(char* buffer, size_t capacity)>;
Status writeReader(const std::string& path, const ChunkReader& read, mode_t mode);

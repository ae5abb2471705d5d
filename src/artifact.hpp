#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api.hpp"

namespace vx {

// The request URL of a download: the query re-encoded in name order with "sha256" (when a digest
// is expected) and "t" (the current time in nanoseconds) set, so that no cache answers with a
// stale copy. A URL that does not parse is returned unchanged.
std::string cacheBustedURL(std::string_view url, std::string_view expectedDigest);
std::string cacheBustedURL(std::string_view url, std::string_view expectedDigest,
                           int64_t nowNanoseconds);

// The label as a double-quoted string with backslash escapes for what is not printable.
std::string quoteLabel(std::string_view label);

// The detail of a "download" notification; `note` says why a file was not downloaded.
std::string downloadProgressJSON(std::string_view label, int64_t loaded, int64_t total,
                                 std::string_view note = {});

// The staged file name of a manifest file: from its URL's path, its Path or its Name.
std::string artifactFilename(const File& file);

}  // namespace vx

#pragma once

#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "config.hpp"
#include "installer.hpp"
#include "net/http_client.hpp"

namespace vx {

struct ReleaseExport {
    std::string releaseFile;   // the file to write
    Config config;             // the release-service settings seeded in the installation directory
    HttpClientOptions client;  // a CA bundle in tests
};

// Fetches the manifest with the signed request of a run, downloads every file it names with the
// run's verification, and writes the release file beside its place, renamed into it only when
// whole. The installation directory is not touched: the downloads wait in a folder beside the
// release file, removed at the end. Returns the release file's SHA-256.
Result<std::string> exportRelease(const ReleaseExport& request, const Notify& notify,
                                  const CancelToken& cancel);

}  // namespace vx

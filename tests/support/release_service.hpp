#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archives.hpp"
#include "test_certs.hpp"
#include "test_support.hpp"

namespace httplib {
class Server;
}

namespace vx {

namespace testing_support {

// One file the fixture serves, and how it misbehaves.
struct ServedFile {
    std::string content;
    std::string contentType = "application/octet-stream";
    int status = 200;
    bool announceLength = true;  // Content-Length header, else chunked
    bool gzip = false;           // sent with Content-Encoding: gzip
    // Stop after this many bytes although more were announced (then the connection closes).
    size_t truncateAfter = std::string::npos;
    size_t chunkSize = 64 * 1024;
    std::chrono::milliseconds delayPerChunk{0};
    std::string redirectTo;  // answer 302 to this path instead
};

struct RecordedRequest {
    std::string path;
    std::string query;  // raw query string, without "?"
    std::map<std::string, std::string> headers;
    std::string rejection;  // why the signature check failed; empty when it passed
};

struct ReleaseServiceOptions {
    bool https = false;
    std::vector<std::string> certificateHosts = {"127.0.0.1", "localhost"};
    bool onlyTLS11 = false;
    std::string accessKey = "ak-test";
    std::string secretKey = "sk-test";
    std::string appID = "com.velmora.qmz";
    int fixedPort = 0;  // 0: any free port
    // Pause between 64 KiB chunks of files read from the file directory (slow networks).
    std::chrono::milliseconds fileDelay{0};
    // When set, files from the file directory are held back until this file exists (at most
    // two minutes): a run that lasts exactly as long as its caller needs.
    std::string holdFilesUntil;
    // When set, the path of every request other than the manifest's is appended to this file,
    // a line each, as it arrives (for tests that drive the fixture as a separate program).
    std::string requestLog;
    // Range requests answered with 206 (with If-Range against the file's ETag); false: every
    // file goes out whole with 200, as from a server that ignores Range.
    bool honourRanges = true;
};

// Checks the six signed headers of a release-service request the way the maker's service does:
// identity, a fresh timestamp, a 16-character nonce never seen before, and the HMAC-SHA-256 of
// the canonical text. Returns why the request is refused, or empty text when it is accepted.
std::string checkSignedRequest(const std::map<std::string, std::string>& headers,
                               const ReleaseServiceOptions& expected,
                               std::set<std::string>& seenNonces);

// The release service and file server of the tests: real HTTP or HTTPS on loopback.
class ReleaseService {
  public:
    explicit ReleaseService(ReleaseServiceOptions options = {});
    ~ReleaseService();
    ReleaseService(const ReleaseService&) = delete;
    ReleaseService& operator=(const ReleaseService&) = delete;

    std::string baseURL() const;
    int port() const { return port_; }
    // The test CA's bundle for clients of an HTTPS fixture.
    std::string caPath() const { return certificates_.caPath; }

    // The answer to the signed manifest request; any path ending in /api/license/install.
    void setManifest(std::string body, std::string contentType = "application/json",
                     int status = 200);
    void serveFile(const std::string& path, ServedFile file);

    // The manifest read afresh for every request; "${BASE_URL}" becomes baseURL().
    void setManifestFile(std::string path);
    // Paths below "/files/" that were not registered are read from this directory per request.
    void setFileDirectory(std::string directory);

    std::vector<RecordedRequest> requests() const;

  private:
    std::string currentManifest() const;  // with mu_ held

    ReleaseServiceOptions options_;
    TempDir scratch_;
    TestCertificates certificates_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mu_;
    std::string manifestBody_ = "{}";
    std::string manifestType_ = "application/json";
    int manifestStatus_ = 200;
    std::map<std::string, ServedFile> files_;
    std::string manifestFile_;
    std::string fileDirectory_;
    std::vector<RecordedRequest> requests_;
    std::set<std::string> seenNonces_;
};

}  // namespace testing_support

}  // namespace vx

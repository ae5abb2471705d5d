/*
 * Runs an HTTP or HTTPS server on loopback that plays the release service in tests. It answers a
 * signed manifest request from a settable body or a file on disk, and serves files either from
 * memory with scripted misbehaviour or streamed from a directory. The constructor builds the
 * server, installs one GET handler for every path, binds, and starts a listening thread; the
 * destructor stops and joins it. The handler records each request under mu_. It checks the six
 * signed headers on any path ending in /api/license/install, and otherwise looks the path up among
 * registered files before the directory. The setters and requests() take the same mutex as the
 * handler, so tests can change answers while the server runs.
 */
#include "release_service.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "api.hpp"
#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "fs/file_io.hpp"

namespace vx {

namespace testing_support {

namespace {

// Largest gap, in seconds and in either direction, allowed between a request's timestamp and this
// machine's clock.
constexpr long kAllowedClockSkewSeconds = 300;

// Compares the lengths first, then the bytes with CRYPTO_memcmp, whose running time does not
// depend on where the first difference lies; used for the signature.
bool constantTimeEqual(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Looks the name up in lowercase, so the map must hold lowercased keys, as the handler's recorded
// headers do; a missing header reads as empty text, which checkSignedRequest treats as absent.
std::string header(const std::map<std::string, std::string>& headers, const std::string& name) {
    const auto found = headers.find(lowerASCII(name));
    return found == headers.end() ? std::string() : found->second;
}

// Chooses plain HTTP, HTTPS from the test certificate and key files, or HTTPS built through an
// SSL_CTX callback when only old protocol versions are wanted.
std::unique_ptr<httplib::Server> newServer(const ReleaseServiceOptions& options,
                                           const TestCertificates& certificates) {
    if (!options.https) return std::make_unique<httplib::Server>();
    if (!options.onlyTLS11) {
        return std::make_unique<httplib::SSLServer>(certificates.certPath.c_str(),
                                                    certificates.keyPath.c_str());
    }
    // The callback copies the certificates by value and reports whether both the chain and the PEM
    // key loaded.
    return std::make_unique<httplib::SSLServer>([certificates](SSL_CTX& context) {
        // An old server: TLS 1.1 at most, which needs the lowest OpenSSL security level.
        SSL_CTX_set_security_level(&context, 0);
        // TLS1_VERSION as the minimum and TLS1_1_VERSION as the maximum allow TLS 1.0 and 1.1
        // only.
        SSL_CTX_set_min_proto_version(&context, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(&context, TLS1_1_VERSION);
        return SSL_CTX_use_certificate_chain_file(&context, certificates.certPath.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(&context, certificates.keyPath.c_str(),
                                           SSL_FILETYPE_PEM) == 1;
    });
}

// Whether a Range request is answered with the part asked for: only when ranges are honoured,
// the file goes out with its length and uncompressed, and If-Range (when sent) names its ETag.
// Otherwise the library is told there was no Range, and the whole file goes out with 200.
bool honourRange(const httplib::Request& request, bool honourRanges, bool rangeable,
                 const std::string& etag) {
    // Without a Range header there is nothing to decide and nothing to clear.
    if (request.ranges.empty()) return false;
    const std::string ifRange = request.get_header_value("If-Range");
    // An If-Range that differs from the current ETag means the client's earlier copy is stale, so
    // the client gets the whole file.
    if (honourRanges && rangeable && (ifRange.empty() || ifRange == etag)) return true;
    // The request object is the server's own, not const; only this handler's view is.
    const_cast<httplib::Request&>(request).ranges.clear();
    return false;
}

// A quoted ETag made from the first 16 hex digits of the content's SHA-256, so registering
// different content gives a different tag and a stale If-Range.
std::string memoryETag(const ServedFile& file) {
    return "\"" + sha256Hex(file.content).substr(0, 16) + "\"";
}

// Turns a ServedFile into the response: its status (200 becomes 206 when a range is honoured), a
// 302 redirect, gzip encoding, and a body streamed by a provider that can pace itself and stop
// short of what it announced.
void sendFile(const ServedFile& file, httplib::Response& response, bool partial) {
    response.status = partial && file.status == 200 ? 206 : file.status;
    if (!file.redirectTo.empty()) {
        // A redirect overrides whatever status was set above and sends no body.
        response.status = 302;
        response.set_header("Location", file.redirectTo);
        return;
    }
    // The body is compressed once and shared by every copy of the providers below; truncateAfter
    // and the announced length therefore count compressed bytes.
    auto body =
        std::make_shared<std::string>(file.gzip ? gzipCompress(file.content) : file.content);
    if (file.gzip) response.set_header("Content-Encoding", "gzip");
    // Empty content with a length goes out as a plain zero-length body rather than through a
    // provider.
    if (body->empty() && file.announceLength) {
        response.set_content("", file.contentType);
        return;
    }
    // limit is where sending stops; with truncateAfter left at npos it is the full size.
    const size_t limit = std::min(file.truncateAfter, body->size());
    // Only the pacing travels with the provider: the content is shared through `body`, and the
    // provider is copied more than once on its way into the library.
    struct Pacing {
        size_t chunkSize;
        std::chrono::milliseconds delayPerChunk;
    };
    const Pacing settings{file.chunkSize, file.delayPerChunk};
    auto provide = [body, limit, settings](size_t offset, httplib::DataSink& sink) {
        // Example: a 100-byte body, truncateAfter 40, chunkSize 64. The call at offset 0 writes 40
        // bytes, and the call at offset 40 returns false because 40 < 100. Without truncation the
        // end offset equals the size, and true ends the body normally.
        if (offset >= limit) {
            // Announced more than it sends: hang up mid-body.
            return offset >= body->size();
        }
        if (settings.delayPerChunk.count() > 0) {
            std::this_thread::sleep_for(settings.delayPerChunk);
            // After the pause, a client that has gone away ends the transfer instead of being
            // written to.
            if (!sink.is_writable()) return false;
        }
        // Each call writes at most one chunk; the library calls again with the advanced offset.
        const size_t length = std::min(settings.chunkSize, limit - offset);
        return sink.write(body->data() + offset, length);
    };
    if (file.announceLength) {
        // The announced length is the full body size, even when truncateAfter stops sending
        // earlier.
        response.set_content_provider(body->size(), file.contentType,
                                      [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                          return provide(offset, sink);
                                      });
        return;
    }
    // The chunked provider's offset argument is ignored; this shared counter, kept across calls
    // and copies of the lambda, tracks the position instead.
    auto sent = std::make_shared<size_t>(0);
    response.set_chunked_content_provider(
        file.contentType, [provide, sent, limit, body](size_t, httplib::DataSink& sink) {
            // Everything is sent, so done() ends the chunked body.
            if (*sent >= body->size()) {
                sink.done();
                return true;
            }
            // Truncated: returning false drops the connection without a final chunk.
            if (*sent >= limit) return false;
            const size_t before = *sent;
            *sent = std::min(limit, before + 64 * 1024);
            // Each call moves the counter up to 64 KiB past its previous value, capped at limit,
            // and hands the old position to provide.
            return provide(before, sink);
        });
}

// Streams a file of the served directory from disk, so that files of a gigabyte cost neither the
// fixture's memory nor a wait before the first byte. False when there is no such file.
bool sendFileFromDisk(const std::string& path, std::chrono::milliseconds delayPerChunk,
                      const httplib::Request& request, bool honourRanges,
                      httplib::Response& response) {
    // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    // Directories and other non-regular files count as missing, so the caller falls through to
    // 404.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    // The ETag changes with the size or the modification time; for example a 5-byte file modified
    // at 10 s and 20 ns gets "5-10.20".
    const std::string etag =
        fmt::format("\"{}-{}.{}\"", info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    response.set_header("ETag", etag);
    // Only the status is set here; the provider reads whatever offset and length the library asks
    // for, so a range needs no extra handling.
    if (honourRange(request, honourRanges, true, etag)) response.status = 206;
    // The descriptor closes with the last copy of the provider.
    const std::shared_ptr<void> file(nullptr, [fd](void*) { ::close(fd); });
    // Paced files go out in the same 64 KiB pieces as files held in memory.
    const size_t piece = delayPerChunk.count() > 0 ? size_t{64} * 1024 : size_t{256} * 1024;
    response.set_content_provider(
        static_cast<size_t>(info.st_size), "application/octet-stream",
        [fd, file, delayPerChunk, piece](size_t offset, size_t length, httplib::DataSink& sink) {
            if (delayPerChunk.count() > 0) {
                std::this_thread::sleep_for(delayPerChunk);
                if (!sink.is_writable()) return false;
            }
            // Reads at most one piece per call at the requested offset with pread, which shares no
            // file position between calls; a read of zero bytes or an error ends the transfer.
            std::string bytes(std::min(length, piece), '\0');
            const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
            return got > 0 && sink.write(bytes.data(), static_cast<size_t>(got));
        });
    return true;
}

}  // namespace

// Runs the checks in a fixed order and returns the first failure, so a request missing several
// things reports only the first.
std::string checkSignedRequest(const std::map<std::string, std::string>& headers,
                               const ReleaseServiceOptions& expected,
                               std::set<std::string>& seenNonces) {
    // All six headers must be present before any value is compared.
    for (const char* name : {"X-App-ID", "X-App-Version", "X-Access-Key", "X-Request-Nonce",
                             "X-Request-Signature", "X-Request-Timestamp"}) {
        if (header(headers, name).empty()) return std::string("missing header ") + name;
    }
    if (header(headers, "X-App-ID") != expected.appID) return "unknown application";
    const std::string accessKey = header(headers, "X-Access-Key");
    if (accessKey != expected.accessKey) return "unknown access key";
    const std::string nonce = header(headers, "X-Request-Nonce");
    // The nonce must be exactly 16 characters, each an ASCII letter or digit.
    if (nonce.size() != 16 || !std::all_of(nonce.begin(), nonce.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c));
        })) {
        return "malformed nonce";
    }
    const std::string timestamp = header(headers, "X-Request-Timestamp");
    // Only decimal digits, at most 12 of them; emptiness was already ruled out by the presence
    // check, so std::stol always gets a number.
    if (!std::all_of(timestamp.begin(), timestamp.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        timestamp.size() > 12) {
        return "malformed timestamp";
    }
    // Example: with the clock at 1000, timestamps 700 through 1300 pass and 1301 is stale.
    if (std::labs(std::stol(timestamp) - static_cast<long>(std::time(nullptr))) >
        kAllowedClockSkewSeconds) {
        return "stale timestamp";
    }
    // The signed text covers the access key, app version, nonce and timestamp; the app ID is only
    // compared for equality above.
    const std::string canonical =
        canonicalParameters(accessKey, header(headers, "X-App-Version"), nonce, timestamp);
    if (!constantTimeEqual(hmacSHA256Hex(expected.secretKey, canonical),
                           header(headers, "X-Request-Signature"))) {
        return "signature mismatch";
    }
    // The nonce is remembered only after the signature matched, so a refused request does not use
    // it up; a second accepted use of the same nonce is refused.
    if (!seenNonces.insert(nonce).second) return "nonce replayed";
    return {};
}

// Certificates are created in the scratch directory for HTTPS only; otherwise certificates_ stays
// default-constructed.
ReleaseService::ReleaseService(ReleaseServiceOptions options) : options_(std::move(options)) {
    if (options_.https) {
        certificates_ = makeTestCertificates(scratch_.path().string(), options_.certificateHosts);
    }
    server_ = newServer(options_, certificates_);
    if (!server_->is_valid()) throw std::runtime_error("release service fixture: invalid server");
    // Sixteen worker threads let paced or held downloads run beside other requests, up to that
    // count.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // A client that stops reading for a few seconds is not a failed download: real release
    // services wait about a minute (nginx's send_timeout), and an installer under a sanitizer
    // on a busy machine pauses that long.
    server_->set_write_timeout(std::chrono::seconds(60));

    // One handler for every GET path. mu_ guards the shared state while it decides, and the
    // content providers it installs run after it returns.
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded;
        recorded.path = request.path;
        const size_t question = request.target.find('?');
        if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
        // Header names are lowercased for header() and checkSignedRequest; for a name sent more
        // than once, the value met last is kept.
        for (const auto& [name, value] : request.headers)
            recorded.headers[lowerASCII(name)] = value;

        const std::string manifestPath = "/api/license/install";
        // Suffix match: any path ending in /api/license/install is the manifest, whatever comes
        // before it.
        const bool isManifest = request.path.size() >= manifestPath.size() &&
                                request.path.compare(request.path.size() - manifestPath.size(),
                                                     manifestPath.size(), manifestPath) == 0;
        std::lock_guard lock(mu_);
        if (isManifest) {
            // Manifest requests are recorded with their verdict, accepted or not, and are never
            // written to the request log.
            recorded.rejection = checkSignedRequest(recorded.headers, options_, seenNonces_);
            requests_.push_back(recorded);
            if (!recorded.rejection.empty()) {
                response.status = 401;
                response.set_content(R"({"message":"签名校验失败","detail":")" +
                                         recorded.rejection + R"(","error":"unauthorized"})",
                                     "application/json");
                return;
            }
            response.status = manifestStatus_;
            response.set_content(currentManifest(), manifestType_);
            return;
        }
        requests_.push_back(recorded);
        if (!options_.requestLog.empty()) {
            std::ofstream(options_.requestLog, std::ios::app) << request.path << "\n";
        }
        // Registered files win over the directory; the directory is tried only under /files/ and
        // never for paths containing "..".
        auto found = files_.find(request.path);
        if (found == files_.end() && !fileDirectory_.empty() &&
            request.path.rfind("/files/", 0) == 0 && request.path.find("..") == std::string::npos) {
            const auto heldUntil = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            // Polls every 50 ms until holdFilesUntil exists; after two minutes the file is served
            // anyway.
            while (!options_.holdFilesUntil.empty() &&
                   !std::filesystem::exists(options_.holdFilesUntil) &&
                   std::chrono::steady_clock::now() < heldUntil) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // substr(7) drops "/files/", so /files/big.bin becomes the directory plus /big.bin.
            const std::string path = fileDirectory_ + "/" + request.path.substr(7);
            if (sendFileFromDisk(path, options_.fileDelay, request, options_.honourRanges,
                                 response)) {
                return;
            }
        }
        // Also reached when the directory had no such regular file.
        if (found == files_.end()) {
            response.status = 404;
            response.set_content("404 page not found\n", "text/plain; charset=utf-8");
            return;
        }
        const ServedFile& file = found->second;
        const std::string etag = memoryETag(file);
        if (file.status == 200) response.set_header("ETag", etag);
        // Only plain 200 bodies with an announced length, without gzip and without a redirect, can
        // be cut into ranges.
        const bool rangeable =
            file.status == 200 && file.announceLength && !file.gzip && file.redirectTo.empty();
        sendFile(file, response, honourRange(request, options_.honourRanges, rangeable, etag));
    });

    // A fixed port that cannot be bound becomes -1 and fails below; bind_to_any_port returns the
    // port it chose.
    if (options_.fixedPort > 0) {
        port_ = server_->bind_to_port("127.0.0.1", options_.fixedPort) ? options_.fixedPort : -1;
    } else {
        port_ = server_->bind_to_any_port("127.0.0.1");
    }
    if (port_ <= 0) throw std::runtime_error("release service fixture: bind failed");
    // Binding before the thread starts means port() and baseURL() are valid as soon as the
    // constructor returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ReleaseService::~ReleaseService() {
    // stop() makes listen_after_bind return, so the join finishes.
    server_->stop();
    thread_.join();
}

std::string ReleaseService::baseURL() const {
    // Always the loopback address, which is one of the default certificate hosts.
    return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Takes effect from the next manifest request; once setManifestFile has set a path, that file is
// served instead of this body.
void ReleaseService::setManifest(std::string body, std::string contentType, int status) {
    std::lock_guard lock(mu_);
    manifestBody_ = std::move(body);
    manifestType_ = std::move(contentType);
    manifestStatus_ = status;
}

void ReleaseService::serveFile(const std::string& path, ServedFile file) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(file);
}

void ReleaseService::setManifestFile(std::string path) {
    std::lock_guard lock(mu_);
    manifestFile_ = std::move(path);
}

void ReleaseService::setFileDirectory(std::string directory) {
    std::lock_guard lock(mu_);
    fileDirectory_ = std::move(directory);
}

std::string ReleaseService::currentManifest() const {
    // Reads the file on each call, so edits show up without a restart; an unreadable file gives an
    // empty body.
    if (manifestFile_.empty()) return manifestBody_;
    std::ifstream in(manifestFile_, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    const std::string placeholder = "${BASE_URL}";
    // The next search starts where the URL was inserted; the URL holds no placeholder, so each
    // placeholder is replaced once.
    for (size_t pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos)) {
        text.replace(pos, placeholder.size(), baseURL());
    }
    return text;
}

std::vector<RecordedRequest> ReleaseService::requests() const {
    // Returns a copy taken under the lock, which later requests do not change.
    std::lock_guard lock(mu_);
    return requests_;
}

}  // namespace testing_support

}  // namespace vx

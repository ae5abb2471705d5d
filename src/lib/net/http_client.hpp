#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "net/http_parse.hpp"

namespace vx {

// What is known of a response before its body: the final status after redirects.
struct ResponseHead {
    long status = 0;
    std::string contentType;
    int64_t contentLength = -1;   // -1 when the server did not say
    std::string contentEncoding;  // the transfer compression the client undid, if any
    std::string contentRange;     // of a 206 answer: "bytes FIRST-LAST/TOTAL"
    std::string etag;
    std::string lastModified;
};

struct HttpClientOptions {
    // Limit for the whole exchange, body included; zero means none.
    std::chrono::milliseconds overallLimit{0};
    // Largest piece handed to OnBody at once.
    long bufferSize = 512L * 1024;
    // A CA bundle used instead of the system's certificate authorities (tests only).
    std::optional<std::string> caBundlePath;
};

// Where the system keeps its certificate authorities: SSL_CERT_FILE and SSL_CERT_DIR when set
// (OpenSSL's own convention), else the first bundle that exists among the usual places of
// Debian/Ubuntu/Alpine, RHEL/Fedora, SUSE and others. Empty when none is found: then the TLS
// library's built-in default applies.
struct TrustStore {
    std::string file;
    std::string directory;
};
inline constexpr const char* kTrustStoreCandidates[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 8 and later
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/etc/ssl/cert.pem",                                  // Alpine, macOS-like layouts
};
TrustStore findTrustStore(const std::function<const char*(const char*)>& environment,
                          const std::vector<std::string>& candidates);
// The trust store of this process's environment and this system.
TrustStore systemTrustStore();

// A GET-only HTTP(S) client over libcurl with the installer's transport rules: TLS 1.2 at least,
// verified certificates and host names, proxies from the environment (upper- and lower-case
// names), redirects, 30 s connect limit, 10 s TLS handshake limit, keep-alive probes every 30 s, a
// pool of idle connections, HTTP/2 when offered and transparent gzip/deflate decoding. One request
// at a time.
class HttpClient {
  public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Called once with the head of the final response before any body bytes; returning false
    // stops the transfer without an error (the caller decides what the head means).
    using OnHead = std::function<bool(const ResponseHead&)>;
    // Called with each piece of the decoded body; returning false aborts the transfer.
    using OnBody = std::function<bool(std::string_view)>;

    // Performs one GET. Transport failures come back with the HTTP client's own text; a
    // cancelled token ends the transfer with ErrorKind::Cancelled.
    Result<ResponseHead> get(const std::string& url, const HttpHeaders& headers,
                             const OnHead& onHead, const OnBody& onBody,
                             const CancelToken* cancel = nullptr);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vx

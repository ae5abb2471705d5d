#include "net/http_client.hpp"

#include <unistd.h>

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/cancel.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace vx {

namespace {

constexpr long kConnectLimitSeconds = 30;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxIdleConnections = 100;
constexpr long kMaxRedirects = 10;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    const HttpClient::OnHead* onHead = nullptr;
    const HttpClient::OnBody* onBody = nullptr;
    const CancelToken* cancel = nullptr;
    bool headDelivered = false;
    bool stoppedByHead = false;
    bool stoppedByBody = false;
    bool cancelled = false;
    bool https = false;
    bool handshakeDone = false;
    bool handshakeTimedOut = false;
    curl_socket_t socket = CURL_SOCKET_BAD;  // the newest socket libcurl opened for this transfer
    std::optional<std::chrono::steady_clock::time_point> connectedAt;
    ResponseHead head;

    void readHead() {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
        char* contentType = nullptr;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &contentType);
        head.contentType = contentType != nullptr ? contentType : "";
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        head.contentLength = length;
        head.contentEncoding = lastHeader("Content-Encoding");
        head.contentRange = lastHeader("Content-Range");
        head.etag = lastHeader("ETag");
        head.lastModified = lastHeader("Last-Modified");
    }

    // A header of the final response, empty when it has none.
    std::string lastHeader(const char* name) const {
        curl_header* found = nullptr;
        if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK ||
            found == nullptr) {
            return {};
        }
        return found->value;
    }

    // Delivers the head once; false when the receiver wants no body.
    bool deliverHead() {
        if (headDelivered) return !stoppedByHead;
        headDelivered = true;
        readHead();
        if (*onHead && !(*onHead)(head)) stoppedByHead = true;
        return !stoppedByHead;
    }
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (!transfer->deliverHead()) return CURL_WRITEFUNC_ERROR;
    if (transfer->cancel && transfer->cancel->cancelled()) {
        transfer->cancelled = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (*transfer->onBody && !(*transfer->onBody)(std::string_view(data, bytes))) {
        transfer->stoppedByBody = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

int onSocket(void* user, curl_socket_t socket, curlsocktype) {
    static_cast<Transfer*>(user)->socket = socket;
    return CURL_SOCKOPT_OK;
}

// Whether the TLS handshake on a new connection has taken longer than it may. libcurl notes the
// time of the TCP connection only once TLS is done too, so the socket itself tells when the
// handshake began: it has a peer from then on.
bool handshakeTooSlow(Transfer& transfer) {
    if (!transfer.https || transfer.handshakeDone || transfer.socket == CURL_SOCKET_BAD) {
        return false;
    }
    curl_off_t secured = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_APPCONNECT_TIME_T, &secured);
    if (secured > 0) {
        transfer.handshakeDone = true;
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!transfer.connectedAt) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(transfer.socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
            return false;
        }
        transfer.connectedAt = now;
    }
    return now - *transfer.connectedAt > kHandshakeLimit;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->cancel && transfer->cancel->cancelled()) {
        transfer->cancelled = true;
        return 1;
    }
    if (handshakeTooSlow(*transfer)) {
        transfer->handshakeTimedOut = true;
        return 1;
    }
    return 0;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// libcurl reads http_proxy but not HTTP_PROXY, which other programs honour as well. The upper
// case name is left alone in a CGI program, where a client's "Proxy:" request header arrives
// as HTTP_PROXY.
void useUpperCaseHTTPProxy(CURL* curl, const std::string& url) {
    const bool plainHTTP =
        url.size() >= 7 && equalFoldASCII(std::string_view(url).substr(0, 7), "http://");
    if (!plainHTTP || !environment("http_proxy").empty()) return;
    if (!environment("REQUEST_METHOD").empty()) return;
    const std::string proxy = environment("HTTP_PROXY");
    if (proxy.empty()) return;
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    std::string noProxy = environment("no_proxy");
    if (noProxy.empty()) noProxy = environment("NO_PROXY");
    if (!noProxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
}

// A header whose name or value could end the header line early would let the text that follows
// become a header of its own.
Status checkHeader(const std::string& url, const std::string& name, const std::string& value) {
    const bool nameValid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f && c != ':' && c != ';';
    });
    if (!nameValid) {
        return fail(fmt::format("Get \"{}\": net/http: invalid header field name \"{}\"",
                                redactUserInfo(url), name));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return fail(fmt::format("Get \"{}\": net/http: invalid header field value for \"{}\"",
                                redactUserInfo(url), name));
    }
    return {};
}

struct CurlMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Drives one transfer on the multi interface, which hands control back between socket events:
// the transfer's limits are checked even while libcurl is still connecting, which its own
// progress callback does not reach. The multi handle keeps the pool of idle connections.
CURLcode perform(CURLM* multi, CURL* easy, Transfer& transfer) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (int running = 1; running > 0;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) break;
        if (onProgress(&transfer, 0, 0, 0, 0) != 0) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            result = message->data.result;
        }
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

}  // namespace

TrustStore findTrustStore(const std::function<const char*(const char*)>& environment,
                          const std::vector<std::string>& candidates) {
    TrustStore store;
    const auto named = [&environment](const char* name) {
        const char* value = environment(name);
        return value != nullptr ? std::string(value) : std::string();
    };
    store.file = named("SSL_CERT_FILE");
    store.directory = named("SSL_CERT_DIR");
    if (!store.file.empty() || !store.directory.empty()) return store;
    for (const std::string& candidate : candidates) {
        if (::access(candidate.c_str(), R_OK) == 0) {
            store.file = candidate;
            break;
        }
    }
    return store;
}

TrustStore systemTrustStore() {
    return findTrustStore([](const char* name) { return std::getenv(name); },
                          {std::begin(kTrustStoreCandidates), std::end(kTrustStoreCandidates)});
}

struct HttpClient::Impl {
    HttpClientOptions options;
    TrustStore trust;  // of the system, when no bundle of the options replaces it
    std::unique_ptr<CURLM, CurlMultiDeleter> multi;
    std::unique_ptr<CURL, CurlEasyDeleter> handle;
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
    initCurlOnce();
    impl_->options = std::move(options);
    // The program may run with libraries built for another distribution (the self-contained
    // bundle), whose compiled-in CA path need not exist here.
    if (!impl_->options.caBundlePath) impl_->trust = systemTrustStore();
    impl_->multi.reset(curl_multi_init());
    impl_->handle.reset(curl_easy_init());
}

HttpClient::~HttpClient() {
    // The easy handle goes first: its connections return to the multi handle's pool.
    impl_->handle.reset();
}

Result<ResponseHead> HttpClient::get(const std::string& url, const HttpHeaders& headers,
                                     const OnHead& onHead, const OnBody& onBody,
                                     const CancelToken* cancel) {
    CURL* curl = impl_->handle.get();
    if (curl == nullptr || impl_->multi == nullptr) return fail("curl: cannot create a handle");
    if (cancel && cancel->cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
    // The handle keeps its connection pool across requests; every other setting starts afresh.
    curl_easy_reset(curl);

    CurlList headerList;
    for (const auto& [name, value] : headers) {
        TRY(checkHeader(url, name, value));
        // curl drops a header written as "Name:" without a value; "Name;" sends it empty.
        std::string line = name;
        line += value.empty() ? ";" : ": ";
        line += value;
        curl_slist* appended = curl_slist_append(headerList.get(), line.c_str());
        if (appended == nullptr) return fail("curl: out of memory");
        // The appended list starts with the old one; own it through the new head only.
        (void)headerList.release();
        headerList.reset(appended);
    }

    Transfer transfer;
    transfer.handle = curl;
    transfer.onHead = &onHead;
    transfer.onBody = &onBody;
    transfer.cancel = cancel;
    transfer.https =
        url.size() >= 8 && equalFoldASCII(std::string_view(url).substr(0, 8), "https://");
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Manifest URLs come from outside: never let them reach file://, ftp:// or the like.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (impl_->options.caBundlePath) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, impl_->options.caBundlePath->c_str());
    } else {
        if (!impl_->trust.file.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, impl_->trust.file.c_str());
        }
        if (!impl_->trust.directory.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAPATH, impl_->trust.directory.c_str());
            if (impl_->trust.file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        }
    }
    useUpperCaseHTTPProxy(curl, url);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectLimitSeconds);
    if (impl_->options.overallLimit.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(impl_->options.overallLimit.count()));
    }
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, impl_->options.bufferSize);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);

    const CURLcode code = perform(impl_->multi.get(), curl, transfer);
    if (transfer.cancelled) return fail(kCancelledMessage, ErrorKind::Cancelled);
    if (transfer.handshakeTimedOut) {
        return fail(
            fmt::format("Get \"{}\": net/http: TLS handshake timeout", redactUserInfo(url)));
    }
    if (transfer.stoppedByHead) return transfer.head;
    if (code != CURLE_OK && !transfer.stoppedByBody) {
        const std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
        return fail(fmt::format("Get \"{}\": {}", redactUserInfo(url), reason));
    }
    if (transfer.stoppedByBody) {
        return fail(fmt::format("Get \"{}\": transfer aborted", redactUserInfo(url)));
    }
    // A response without body bytes never reached the write callback.
    transfer.deliverHead();
    return transfer.head;
}

}  // namespace vx

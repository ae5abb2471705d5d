#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as its head arrived.
struct HttpRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // the target's path, percent-decoded; the path of an absolute-form target
    std::string query;   // the target's query, undecoded, without "?"
    int minorVersion = 1;  // HTTP/1.x
    HttpHeaders headers;

    // The first value of the header, by a case-insensitive name; empty when absent.
    std::string header(std::string_view name) const;
};

// Parses a request head (request line and header lines, without the blank line that ends it).
// Returns nothing when it is well formed, else the status of the server's answer (400, 431 for
// more than `maxHeaders` headers, 505 for another HTTP version).
std::optional<int> parseRequestHead(std::string_view head, HttpRequest& request, size_t maxHeaders);

// The body of a streamed response, written as it is produced.
class StreamWriter {
  public:
    virtual ~StreamWriter() = default;
    // Sends the bytes at once; false when the client can no longer take them.
    virtual bool write(std::string_view data) = 0;
    // Whether the client is still connected. Never blocks.
    virtual bool connected() = 0;
};

class HttpResponse {
  public:
    int status = 200;
    HttpHeaders headers;
    std::string body;
    // When set, the body is produced piecewise by this function instead of `body`.
    std::function<void(StreamWriter&)> stream;

    // Replaces every header of that name.
    void setHeader(std::string_view name, std::string value);
    void setContent(std::string content, std::string_view contentType);
    void setStream(std::string_view contentType, std::function<void(StreamWriter&)> producer);
};

// Takes a request body as it arrives, on the server's event thread: it must not block.
class BodyConsumer {
  public:
    virtual ~BodyConsumer() = default;
    virtual void consume(std::string_view data) = 0;
};

// What the handler does with one request: `respond` runs on a worker thread once the body has
// been given to `body`, or at once when `body` is empty: then the body is not read at all, and
// the connection closes after the reply when the request announced one.
struct HttpRoute {
    std::shared_ptr<BodyConsumer> body;
    std::function<void(const HttpRequest&, HttpResponse&)> respond;
};

// Called on the event thread for each request head; must be quick and must not block.
using HttpHandler = std::function<HttpRoute(const HttpRequest&)>;

struct HttpServerOptions {
    size_t workers = 32;
    size_t maxHeadBytes = size_t{64} << 10;
    size_t maxHeaders = 128;
    size_t maxConnections = 8192;
};

// An HTTP/1.1 server. One event thread accepts connections and reads request heads and bodies
// without blocking, so a slow or idle client costs a descriptor and its buffered bytes, never a
// thread; complete requests run on a pool of worker threads. No time limits apply to reading or
// writing.
class HttpServer {
  public:
    explicit HttpServer(HttpHandler handler, HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens on host:port (port 0: a free one) and returns the bound port. With
    // `dualStack` an IPv6 wildcard also takes IPv4 connections.
    Result<int> listen(const std::string& host, int port, bool dualStack = false);
    // Serves on the calling thread until stop(); fails only when the listener breaks.
    Status serve();
    // Stops listening and closes idle connections at once; requests in progress go on. Safe to
    // call from any thread, any number of times, also before serve().
    void stop();
    // Waits until requests in progress have ended, up to the deadline; then cuts their
    // connections. Returns whether they all ended in time.
    bool waitIdle(std::chrono::steady_clock::time_point deadline);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

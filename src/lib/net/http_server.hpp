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

#include "base/error.hpp"
#include "net/http_parse.hpp"
#include "net/http_response.hpp"

// Stands in for libmicrohttpd or Boost.Beast: measured against both (CONTRIBUTING.md), the first
// locks clients out at its connection limit and frames a bare-LF header, the second is a parser
// needing an Asio server of our own around it, at 10 s and 512 MB of compiler memory per unit.
namespace vx {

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
    // Unsent output a connection may hold before the server stops reading its further
    // pipelined requests until the client has taken its answers.
    size_t maxPendingOutput = size_t{256} << 10;
    // Unsent output of a streamed body; past it the client counts as gone.
    size_t maxStreamBacklog = size_t{4} << 20;
    // Bytes held for heads still arriving, across all connections; past it the connection that
    // has waited longest for its head is closed first.
    size_t headBudget = size_t{64} << 20;
};

// An HTTP/1.1 server, our own rather than Boost.Beast or libmicrohttpd: the wizard needs
// streamed replies produced on a worker while a run goes on, bodies handed to the route as they
// arrive, its exact refusals (405 with Allow, the form limits) and strict RFC 9112 framing; both
// libraries would need as much glue as this holds (CONTRIBUTING.md weighs them).
//
// One event thread accepts connections, reads request heads and bodies and sends every reply
// without blocking, so a client that is slow to send or never reads costs a descriptor and
// bounded buffers, never a thread. Complete requests run on a pool of worker threads that write
// their reply into the connection's output. No timers limit clients: pressure evicts instead.
// When the connection table or the budget for unfinished heads is full, the connection that has
// waited longest without a request in progress is closed to admit the new one.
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
    // Stops listening and closes idle connections at once; requests in progress go on, and
    // serve() returns when they have ended. Safe to call from any thread (a worker's too), any
    // number of times, also before serve().
    void stop();
    // Waits until requests in progress have ended, up to the deadline; then cuts their
    // connections. Returns whether they all ended in time.
    bool waitIdle(std::chrono::steady_clock::time_point deadline);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace vx

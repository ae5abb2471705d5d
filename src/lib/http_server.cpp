/*
 * An HTTP/1.1 server split between one event thread and a pool of worker threads. The event
 * thread, running inside serve(), accepts on the non-blocking listener, reads each Connection
 * through epoll, and parses the head and then the body a piece at a time as bytes arrive. A
 * complete request moves through State::jobs to a worker, which runs the route (or a preset error
 * reply), writes the reply, and in finish() either hands the connection back through `returning`
 * and the eventfd or closes it. State is shared by the server object, every detached worker and
 * the event loop, and `mu` guards the queues, `activeFds`, `looping` and changes to the listener.
 * The expected order is listen(), then serve() on a thread of its own, then stop() from anywhere;
 * the destructor stops, waits briefly for replies in progress and lets the workers quit.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "file_io.hpp"
#include "text.hpp"
#include "url.hpp"

namespace {

// Each recv reads up to 64 KiB into a buffer on the event thread's stack.
constexpr size_t kReadChunk = size_t{64} << 10;
// A chunk-size, chunk-end or trailer line still lacking its newline after 4096 bytes breaks the
// body with a 400.
constexpr size_t kMaxChunkLine = 4096;
// The combined length of all trailer lines, newlines not counted, is capped at 64 KiB.
constexpr size_t kMaxTrailerBytes = size_t{64} << 10;
// After a reply to a request whose body was never read, the rest of that body is drained for a
// moment before closing, so the client reads the reply instead of a connection reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Draining stops after 4 MiB or the linger time, whichever comes first.
constexpr size_t kLingerBytes = size_t{4} << 20;
// How long the listener stays unwatched after accept ran out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Set by workerLoop, so a server destroyed from inside a handler does not wait for the very
// request it is still answering.
thread_local bool onWorkerThread = false;

// Any status not listed gets the generic phrase "Status", so the status line stays well formed.
const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Status";
    }
}

// Used for methods and header names: at least one character, and each one a token character.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

// Only spaces and tabs count as blanks here; other whitespace stays.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Whether a comma-separated header value lists the token, in any case.
bool listsToken(std::string_view list, std::string_view token) {
    // Example: list "keep-alive, Close" with token "close": "keep-alive" fails, the prefix up to
    // the comma goes, " Close" trims to "Close" and matches. An empty list yields false.
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (equalFoldASCII(trimBlanks(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The body repeats the status line, e.g. "431 Request Header Fields Too Large".
HttpResponse plainResponse(int status) {
    HttpResponse response;
    response.status = status;
    response.setContent(fmt::format("{} {}", status, reasonPhrase(status)),
                        "text/plain; charset=utf-8");
    return response;
}

// Sends everything, waiting while the socket buffer is full; false when the peer is gone.
bool sendAll(int fd, std::string_view data) {
    // The sockets are non-blocking, so a full send buffer gives EAGAIN and poll then blocks
    // without a timeout until the socket can take more. MSG_NOSIGNAL turns a closed peer into an
    // error instead of SIGPIPE; a send of 0 bytes also counts as failure.
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiting{fd, POLLOUT, 0};
            // A poll interrupted by a signal just retries the send.
            if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) return false;
            if ((waiting.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// A zero-timeout poll: POLLRDHUP reports that the peer shut down its sending side. A poll
// interrupted by a signal is taken to mean still connected.
bool peerConnected(int fd) {
    pollfd probe{fd, POLLRDHUP, 0};
    if (::poll(&probe, 1, 0) < 0) return errno == EINTR;
    return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// Reads and drops what the client still sends, for a short while, then lets the caller close.
void drainBriefly(int fd) {
    ::shutdown(fd, SHUT_WR);
    // Shutting down writing first sends the end of the reply; draining then ends at the deadline,
    // after kLingerBytes, on a poll timeout or error, or when the peer closes.
    const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    std::array<char, 16384> sink{};
    size_t drained = 0;
    while (drained < kLingerBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return;
        const ssize_t got = ::recv(fd, sink.data(), sink.size(), 0);
        if (got <= 0) return;
        drained += static_cast<size_t>(got);
    }
}

// None means no body; Length counts down `remaining`; Chunked steps Size, then Data, then DataEnd
// and back to Size, until a size of 0 moves on to Trailer.
struct BodyFraming {
    enum class Kind { None, Length, Chunked };
    enum class ChunkStage { Size, Data, DataEnd, Trailer };
    Kind kind = Kind::None;
    uint64_t remaining = 0;  // of the body (Length) or of the current chunk (Chunked)
    ChunkStage stage = ChunkStage::Size;
    size_t trailerBytes = 0;
};

// Each connection is held by a unique_ptr in one place at a time: the event loop's map,
// State::jobs, a worker, or State::returning.
struct Connection {
    UniqueFd fd;
    std::string buffer;      // received bytes not parsed yet
    // Lets the head search resume instead of rescanning the buffer from its start on every read.
    size_t headScanned = 0;  // how much of `buffer` is known to hold no end of a head

    // The request being read or answered.
    bool readingHead = true;
    HttpRequest request;
    // Chosen by the handler from the head alone; its `body`, when set, consumes the request body.
    HttpRoute route;
    BodyFraming framing;
    bool closeAfter = false;  // the reply says "Connection: close" and the connection ends
    bool bodyUnread = false;  // the announced body was never read
    // When set, the worker sends it instead of running the route.
    std::optional<HttpResponse> preset;  // the server's own answer to a malformed request

    // Keeps the descriptor and `buffer`, since the buffer may already hold the next pipelined
    // request.
    void nextRequest() {
        readingHead = true;
        headScanned = 0;
        request = HttpRequest{};
        route = HttpRoute{};
        framing = BodyFraming{};
        closeAfter = false;
        bodyUnread = false;
        preset.reset();
    }
};

// The request target's path and query; false for a target no route can take.
bool splitTarget(HttpRequest& request) {
    std::string_view target = request.target;
    if (request.method == "CONNECT" || target == "*") {
        request.path = std::string(target);
        return true;
    }
    if (!target.starts_with('/')) {
        const size_t scheme = target.find("://");
        if (scheme == std::string_view::npos ||
            (!equalFoldASCII(target.substr(0, scheme), "http") &&
             !equalFoldASCII(target.substr(0, scheme), "https"))) {
            return false;
        }
        const size_t slash = target.find_first_of("/?", scheme + 3);
        target = slash == std::string_view::npos ? "/" : target.substr(slash);
        if (target.starts_with('?')) target = "/";
    }
    const size_t question = target.find('?');
    if (question != std::string_view::npos)
        request.query = std::string(target.substr(question + 1));
    // Only the part before '?' is decoded; a target that fails to decode is refused with a 400.
    auto decoded = percentDecode(target.substr(0, question), false);
    if (!decoded) return false;
    request.path = std::move(*decoded);
    if (request.path.empty()) request.path = "/";
    return true;
}

}  // namespace

// Fills `request` and returns nullopt, or returns the status to refuse with. `head` ends with the
// newline of its last line, with no blank line after it.
std::optional<int> parseRequestHead(std::string_view head, HttpRequest& request,
                                    size_t maxHeaders) {
    // Accepts CRLF or bare LF line ends; a last line without a newline empties `head`.
    auto nextLine = [&head]() {
        const size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? "" : head.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };
    const std::string_view requestLine = nextLine();
    const size_t firstSpace = requestLine.find(' ');
    // When there is no first space, npos + 1 wraps to 0 and this search also finds none, so the
    // next check refuses both cases.
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return 400;
    request.method = std::string(requestLine.substr(0, firstSpace));
    // Example: "GET /a b HTTP/1.1" yields target "/a" and version "b HTTP/1.1", which is refused
    // with a 400 below.
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    const std::string_view version = requestLine.substr(secondSpace + 1);
    if (!isToken(request.method) || request.target.empty()) return 400;
    // Spaces, control bytes and DEL in the target are refused.
    for (const char c : request.target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 400;
    }
    if (version == "HTTP/1.1") {
        request.minorVersion = 1;
    } else if (version == "HTTP/1.0") {
        request.minorVersion = 0;
    } else {
        // "HTTP/2.0" gives 505; anything not starting with "HTTP/" gives 400.
        return version.starts_with("HTTP/") ? 505 : 400;
    }
    while (!head.empty()) {
        const std::string_view line = nextLine();
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        // A name with a blank before the colon, or a folded continuation line starting with a
        // blank, is not a token and gives 400.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return 400;
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        // nextLine already removed a trailing CR, so a CR left here, or a NUL, lies inside the
        // value.
        if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return 400;
        // Exactly maxHeaders headers are accepted; one more gives 431.
        if (request.headers.size() == maxHeaders) return 431;
        // Names are kept as sent, so lookups compare without regard to case.
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    if (!splitTarget(request)) return 400;
    return std::nullopt;
}

namespace {

// How the request's body is delimited; the status of the server's answer when that is unclear.
std::optional<int> bodyFraming(const HttpRequest& request, BodyFraming& framing) {
    // Transfer-Encoding is accepted only once and only as exactly "chunked" (so "gzip, chunked"
    // gives 501). Repeated Content-Length headers must be identical strings: "10" and "010" give
    // 400.
    std::optional<std::string_view> length;
    bool transferEncoding = false;
    for (const auto& [name, value] : request.headers) {
        if (equalFoldASCII(name, "Transfer-Encoding")) {
            if (transferEncoding || !equalFoldASCII(value, "chunked")) return 501;
            transferEncoding = true;
        } else if (equalFoldASCII(name, "Content-Length")) {
            if (length && *length != value) return 400;
            length = value;
        }
    }
    if (transferEncoding) {
        // A body delimited two ways is how requests are smuggled past proxies.
        if (length || request.minorVersion == 0) return 400;
        framing.kind = BodyFraming::Kind::Chunked;
        return std::nullopt;
    }
    if (!length) return std::nullopt;
    uint64_t size = 0;
    const auto [end, error] =
        std::from_chars(length->data(), length->data() + length->size(), size);
    // from_chars takes neither a sign nor blanks, so "+5", "5x" and values beyond 64 bits give
    // 400. A length of 0 leaves the kind at None.
    if (length->empty() || error != std::errc() || end != length->data() + length->size()) {
        return 400;
    }
    if (size > 0) {
        framing.kind = BodyFraming::Kind::Length;
        framing.remaining = size;
    }
    return std::nullopt;
}

// "close" wins over everything; HTTP/1.1 keeps the connection by default, while HTTP/1.0 keeps it
// only when "keep-alive" is listed.
bool wantsKeepAlive(const HttpRequest& request) {
    const std::string connection = request.header("Connection");
    if (listsToken(connection, "close")) return false;
    return request.minorVersion >= 1 || listsToken(connection, "keep-alive");
}

// Given to a response's stream producer. In chunked mode each write becomes one chunk: 300 bytes
// go out as "12c\r\n", the data, "\r\n". Empty writes send nothing, because an empty chunk would
// end the body. After one failure every later write returns false without sending.
class ConnectionWriter : public StreamWriter {
  public:
    ConnectionWriter(int fd, bool chunked) : fd_(fd), chunked_(chunked) {}
    bool write(std::string_view data) override {
        if (failed_ || data.empty()) return !failed_;
        if (chunked_) {
            std::string framed = fmt::format("{:x}\r\n", data.size());
            framed.append(data);
            framed.append("\r\n");
            failed_ = !sendAll(fd_, framed);
        } else {
            failed_ = !sendAll(fd_, data);
        }
        return !failed_;
    }
    // Lets a producer stop early once the client has gone.
    bool connected() override { return !failed_ && peerConnected(fd_); }
    // Sends the closing zero-size chunk, with no trailers; without chunking there is nothing to
    // send.
    bool finish() {
        if (chunked_ && !failed_) failed_ = !sendAll(fd_, "0\r\n\r\n");
        return !failed_;
    }

  private:
    int fd_;
    bool chunked_;
    bool failed_ = false;
};

}  // namespace

// Returns the first match by case-insensitive name; a missing header and an empty value both give
// "".
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFoldASCII(key, name)) return value;
    }
    return "";
}

// Removes every header of that name, in any case, then appends the new one at the end.
void HttpResponse::setHeader(std::string_view name, std::string value) {
    std::erase_if(headers,
                  [name](const auto& header) { return equalFoldASCII(header.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

// A fixed body and a stream exclude each other: each setter clears the other.
void HttpResponse::setContent(std::string content, std::string_view contentType) {
    body = std::move(content);
    stream = nullptr;
    setHeader("Content-Type", std::string(contentType));
}

void HttpResponse::setStream(std::string_view contentType,
                             std::function<void(StreamWriter&)> producer) {
    body.clear();
    stream = std::move(producer);
    setHeader("Content-Type", std::string(contentType));
}

// Shared through a shared_ptr by the server and each detached worker, and by reference by the
// event loop.
struct HttpServer::State {
    HttpHandler handler;
    HttpServerOptions options;
    UniqueFd listener;
    // Non-blocking eventfd: the event loop watches it and reads it in run.
    UniqueFd wake;  // an eventfd: stop requested, or connections came back from workers

    std::atomic<bool> stopping{false};
    // While true, only the event loop closes the listener; stop() leaves it alone.
    bool looping = false;  // guarded by mu: the event thread owns the listener

    std::mutex mu;
    std::condition_variable workAvailable;
    std::condition_variable idle;
    std::deque<std::unique_ptr<Connection>> jobs;
    std::vector<std::unique_ptr<Connection>> returning;
    // Counted against maxConnections, waited on by waitIdle, and shut down by it at the deadline.
    std::unordered_set<int> activeFds;  // connections handed to workers, queued or running
    // Tells waiting workers to return.
    bool workersQuit = false;

    // Adds 1 to the eventfd counter, so several wake-ups before the loop reads coalesce into one
    // event; a failed write is ignored.
    void wakeLoop() const {
        const uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }

    void workerLoop();
    void answer(Connection& connection);
    // Gives a kept connection back to the event thread, or closes it.
    void finish(std::unique_ptr<Connection> connection);
};

// workersQuit is checked before the queue, so a worker returns even while jobs remain queued.
void HttpServer::State::workerLoop() {
    onWorkerThread = true;
    while (true) {
        std::unique_ptr<Connection> connection;
        {
            std::unique_lock lock(mu);
            workAvailable.wait(lock, [this] { return workersQuit || !jobs.empty(); });
            if (workersQuit) return;
            connection = std::move(jobs.front());
            jobs.pop_front();
        }
        answer(*connection);
        finish(std::move(connection));
    }
}

// Runs on a worker: builds the reply, then sends its head and a fixed body in one sendAll, or runs
// the stream producer. Any failure sets closeAfter for finish().
void HttpServer::State::answer(Connection& connection) {
    const HttpRequest& request = connection.request;
    HttpResponse response;
    if (connection.preset) {
        response = std::move(*connection.preset);
    } else {
        try {
            // An exception from the route turns into a plain 500.
            connection.route.respond(request, response);
        } catch (const std::exception&) {
            response = plainResponse(500);
        }
    }
    const bool head = request.method == "HEAD";
    // HEAD never runs the producer.
    const bool streamed = static_cast<bool>(response.stream) && !head;
    // An HTTP/1.0 client reads a streamed body up to the end of the connection.
    const bool chunked = streamed && request.minorVersion >= 1;
    // The connection closes after the reply when the client did not ask to keep it, when the
    // server is stopping, or when an HTTP/1.0 stream can only end by closing.
    if (!wantsKeepAlive(request) || stopping.load() || (streamed && !chunked)) {
        connection.closeAfter = true;
    }

    std::string wire =
        fmt::format("HTTP/1.1 {} {}\r\n", response.status, reasonPhrase(response.status));
    bool connectionHeader = false;
    // Framing and Connection headers set by the route are dropped; framing is always computed
    // here, and a Connection header only records that one was set.
    for (const auto& [name, value] : response.headers) {
        if (equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding")) {
            continue;
        }
        if (equalFoldASCII(name, "Connection")) {
            connectionHeader = true;
            continue;
        }
        wire += fmt::format("{}: {}\r\n", name, value);
    }
    if (chunked) {
        wire += "Transfer-Encoding: chunked\r\n";
    } else if (!streamed && !(head && response.stream)) {
        wire += fmt::format("Content-Length: {}\r\n", response.body.size());
    }
    if (connection.closeAfter) {
        wire += "Connection: close\r\n";
    } else if (connectionHeader || request.minorVersion == 0) {
        wire += "Connection: keep-alive\r\n";
    }
    wire += "\r\n";
    if (!head && !streamed) wire += response.body;

    const int fd = connection.fd.get();
    if (!sendAll(fd, wire)) {
        connection.closeAfter = true;
        return;
    }
    // A fixed body was already part of `wire`.
    if (!streamed) return;
    ConnectionWriter writer(fd, chunked);
    try {
        response.stream(writer);
    } catch (const std::exception&) {
        connection.closeAfter = true;
        return;
    }
    // A failed final chunk leaves the body unended, so the connection closes.
    if (!writer.finish()) connection.closeAfter = true;
}

// Runs on the worker after answer(). A kept connection is reset for its next request and queued
// for the event loop, unless stopping, in which case it is destroyed. A closing one is drained
// outside the lock, since that may take the linger time.
void HttpServer::State::finish(std::unique_ptr<Connection> connection) {
    const int fd = connection->fd.get();
    if (!connection->closeAfter) {
        connection->nextRequest();
        std::lock_guard lock(mu);
        // Removed while the descriptor is still open, under the same lock waitIdle takes, so
        // waitIdle never shuts down a number already closed and perhaps reused.
        activeFds.erase(fd);
        idle.notify_all();
        // After stop() nobody reads this connection again.
        if (!stopping.load()) {
            returning.push_back(std::move(connection));
            wakeLoop();
        }
        return;
    }
    if (connection->bodyUnread) drainBriefly(fd);
    std::lock_guard lock(mu);
    activeFds.erase(fd);
    // Closes the descriptor under the lock in the same step as the erase above, for the same
    // reason.
    connection.reset();
    idle.notify_all();
}

namespace {

// The event thread's view: connections it reads, and the hand-off to workers.
class EventLoop {
  public:
    // Lives on the thread that calls serve() and owns the connections still waiting for a request.
    explicit EventLoop(HttpServer::State& state) : state_(state) {}
    Status run();

  private:
    bool watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD) const;
    void acceptConnections();
    void readFrom(int fd);
    void process(std::unique_ptr<Connection>& connection);
    // Reads as much body as has arrived; true when it ended (or broke: then a preset answer).
    bool readBody(Connection& connection);
    bool readChunked(Connection& connection);
    void dispatch(std::unique_ptr<Connection> connection);
    void answerAndClose(std::unique_ptr<Connection>& connection, int status);
    void takeReturning();

    HttpServer::State& state_;
    UniqueFd epoll_;
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    std::optional<std::chrono::steady_clock::time_point> acceptPausedUntil_;
};

// data.fd routes each event back to its connection; `op` MOD changes an existing registration.
bool EventLoop::watch(int fd, uint32_t events, int op) const {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return ::epoll_ctl(epoll_.get(), op, fd, &event) == 0;
}

// Registrations are level-triggered, so anything left unread reports again on the next wait.
Status EventLoop::run() {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return fail("epoll_create1: " + errnoText(errno));
    const int listener = state_.listener.get();
    if (!watch(listener, EPOLLIN) || !watch(state_.wake.get(), EPOLLIN)) {
        return fail("epoll_ctl: " + errnoText(errno));
    }
    std::array<epoll_event, 256> events{};
    // stop() sets the flag and then writes the eventfd, so a blocked wait returns and the flag is
    // seen here.
    while (!state_.stopping.load()) {
        // Waits without limit, except during an accept pause, where the timeout is the time left
        // so the pause ends even with no other events.
        int timeout = -1;
        if (acceptPausedUntil_) {
            const auto left = *acceptPausedUntil_ - std::chrono::steady_clock::now();
            timeout = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
        }
        const int count = ::epoll_wait(epoll_.get(), events.data(), events.size(), timeout);
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail("epoll_wait: " + errnoText(errno));
        }
        // Re-arms the listener once the pause is over.
        if (acceptPausedUntil_ && std::chrono::steady_clock::now() >= *acceptPausedUntil_) {
            acceptPausedUntil_.reset();
            watch(listener, EPOLLIN, EPOLL_CTL_MOD);
        }
        // An event for a connection already dispatched earlier in the same batch finds no map
        // entry in readFrom and is ignored.
        for (int i = 0; i < count; ++i) {
            const int fd = events[static_cast<size_t>(i)].data.fd;
            if (fd == state_.wake.get()) {
                uint64_t drained = 0;
                (void)!::read(fd, &drained, sizeof drained);
                takeReturning();
            } else if (fd == listener) {
                acceptConnections();
            } else {
                readFrom(fd);
            }
        }
    }
    // Stopped: the listener and every connection waiting for a request close now; the ones on
    // workers close when their reply is done.
    std::lock_guard lock(state_.mu);
    // Clearing the map and `returning` closes those connections; connections on workers close in
    // finish().
    state_.looping = false;
    state_.listener.reset();
    state_.returning.clear();
    connections_.clear();
    return {};
}

// Swaps the list out under the lock and registers the connections after releasing it.
void EventLoop::takeReturning() {
    std::vector<std::unique_ptr<Connection>> back;
    {
        std::lock_guard lock(state_.mu);
        back.swap(state_.returning);
    }
    for (auto& connection : back) {
        const int fd = connection->fd.get();
        // A connection that cannot be watched stays in `back` and is closed when `back` goes out
        // of scope.
        if (!watch(fd, EPOLLIN | EPOLLRDHUP)) continue;
        auto& placed = connections_[fd];
        placed = std::move(connection);
        // A pipelined request may already be buffered.
        process(placed);
    }
}

// At most 256 accepts per event so a burst cannot starve the other connections; the
// level-triggered listener reports the rest on the next wait.
void EventLoop::acceptConnections() {
    for (int accepted = 0; accepted < 256; ++accepted) {
        const int fd =
            ::accept4(state_.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory: pause accepting instead of spinning on it.
                acceptPausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
                watch(state_.listener.get(), 0, EPOLL_CTL_MOD);
            }
            // EAGAIN, nothing more pending, also ends the round here.
            return;
        }
        UniqueFd owned(fd);
        size_t busy = 0;
        {
            std::lock_guard lock(state_.mu);
            busy = state_.activeFds.size();
        }
        // Over the limit the connection is accepted and `owned` closes it at once. Example:
        // maxConnections 100 with 90 waiting here and 10 on workers refuses the next one.
        if (connections_.size() + busy >= state_.options.maxConnections) continue;
        int yes = 1;
        // Heads and small chunks go out without waiting for more data to combine them with.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        if (!watch(fd, EPOLLIN | EPOLLRDHUP)) continue;
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(owned);
        connections_.emplace(fd, std::move(connection));
    }
}

// One recv per event; level triggering brings any remainder back.
void EventLoop::readFrom(int fd) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    std::array<char, kReadChunk> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // A recv of 0 or a hard error erases the entry, which closes the socket.
    if (got <= 0) {
        // The client went away, or half-closed between requests: nothing more will come.
        connections_.erase(found);
        return;
    }
    found->second->buffer.append(chunk.data(), static_cast<size_t>(got));
    process(found->second);
}

// bodyUnread is always set, so finish() drains whatever the client still sends before closing.
void EventLoop::answerAndClose(std::unique_ptr<Connection>& connection, int status) {
    connection->preset = plainResponse(status);
    connection->closeAfter = true;
    connection->bodyUnread = true;
    dispatch(std::move(connection));
}

// Called after every read and when a connection comes back from a worker: continues the head
// search, or the body reading once the head is parsed.
void EventLoop::process(std::unique_ptr<Connection>& connection) {
    Connection& current = *connection;
    if (current.readingHead) {
        std::string& buffer = current.buffer;
        // Blank lines before a request line are allowed.
        size_t start = 0;
        while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n')) ++start;
        if (start > 0) {
            buffer.erase(0, start);
            current.headScanned = 0;
        }
        // A head that arrives a byte at a time is searched once, not once per byte: the search
        // resumes where the last one ended, less what a line end cut in two may have left.
        const size_t from = current.headScanned > 2 ? current.headScanned - 2 : 0;
        const size_t crlf = buffer.find("\n\r\n", from);
        const size_t lf = buffer.find("\n\n", from);
        // Both CRLF and bare LF heads end here; npos is the largest value, so min picks whichever
        // terminator is present and comes first.
        const size_t end = std::min(crlf, lf);
        const size_t maxHead = state_.options.maxHeadBytes;
        // A terminator beyond the limit means the head is too large; without one the connection
        // waits for more bytes while the buffer is still within the limit.
        if (end == std::string::npos || end > maxHead) {
            current.headScanned = buffer.size();
            if (buffer.size() > maxHead) answerAndClose(connection, 431);
            return;
        }
        const size_t bodyStart = end + (end == crlf ? 3 : 2);
        // The head keeps its last newline so nextLine sees the last header line end; the
        // terminator bytes are erased with it.
        const std::string head = buffer.substr(0, end + 1);
        buffer.erase(0, bodyStart);
        current.headScanned = 0;
        if (const auto refused =
                parseRequestHead(head, current.request, state_.options.maxHeaders)) {
            answerAndClose(connection, *refused);
            return;
        }
        if (const auto refused = bodyFraming(current.request, current.framing)) {
            answerAndClose(connection, *refused);
            return;
        }
        try {
            // The route is chosen from the head alone, before any body is read.
            current.route = state_.handler(current.request);
        } catch (const std::exception&) {
            answerAndClose(connection, 500);
            return;
        }
        current.readingHead = false;
        const bool announced = current.framing.kind != BodyFraming::Kind::None;
        if (!current.route.body || !announced) {
            // A body the route does not read makes the reply close the connection, after draining.
            if (announced) current.bodyUnread = current.closeAfter = true;
            dispatch(std::move(connection));
            return;
        }
        // Sent only when the route will actually read the body; the send is non-blocking and its
        // result is ignored.
        if (current.request.minorVersion >= 1 &&
            equalFoldASCII(current.request.header("Expect"), "100-continue")) {
            constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)::send(current.fd.get(), kContinue.data(), kContinue.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    if (readBody(current)) dispatch(std::move(connection));
}

// With Length framing it takes min(remaining, buffered): remaining 10 with 25 bytes buffered
// consumes 10 and leaves 15 as the start of the next request.
bool EventLoop::readBody(Connection& connection) {
    BodyFraming& framing = connection.framing;
    if (framing.kind == BodyFraming::Kind::Chunked) return readChunked(connection);
    std::string& buffer = connection.buffer;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(framing.remaining, buffer.size()));
    if (take > 0) {
        connection.route.body->consume(std::string_view(buffer).substr(0, take));
        buffer.erase(0, take);
        framing.remaining -= take;
    }
    return framing.remaining == 0;
}

// `used` counts consumed bytes, which are erased in one step at the end. broken() sets a preset
// 400 and returns true, so the caller dispatches that error reply.
bool EventLoop::readChunked(Connection& connection) {
    BodyFraming& framing = connection.framing;
    std::string& buffer = connection.buffer;
    size_t used = 0;
    const auto broken = [&] {
        connection.preset = plainResponse(400);
        connection.closeAfter = true;
        connection.bodyUnread = true;
        return true;
    };
    while (true) {
        const std::string_view rest = std::string_view(buffer).substr(used);
        if (framing.stage == BodyFraming::ChunkStage::Data) {
            const size_t take =
                static_cast<size_t>(std::min<uint64_t>(framing.remaining, rest.size()));
            // In the Data stage `remaining` is above 0, so take is 0 only when nothing is buffered
            // yet.
            if (take == 0) break;
            connection.route.body->consume(rest.substr(0, take));
            used += take;
            framing.remaining -= take;
            if (framing.remaining == 0) framing.stage = BodyFraming::ChunkStage::DataEnd;
            continue;
        }
        const size_t newline = rest.find('\n');
        if (newline == std::string_view::npos) {
            // An incomplete line waits for more bytes unless it already passes the line limit.
            if (rest.size() > kMaxChunkLine) return broken();
            break;
        }
        std::string_view line = rest.substr(0, newline);
        if (line.ends_with('\r')) line.remove_suffix(1);
        used += newline + 1;
        if (framing.stage == BodyFraming::ChunkStage::DataEnd) {
            // The line after chunk data must be empty.
            if (!line.empty()) return broken();
            framing.stage = BodyFraming::ChunkStage::Size;
        } else if (framing.stage == BodyFraming::ChunkStage::Size) {
            // Extensions after ';' are ignored: "1a;name=v" gives 26 bytes, while "0x1a" stops at
            // 'x' and breaks the body.
            const std::string_view digits = trimBlanks(line.substr(0, line.find(';')));
            uint64_t size = 0;
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
            if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
                return broken();
            }
            framing.remaining = size;
            framing.stage =
                size == 0 ? BodyFraming::ChunkStage::Trailer : BodyFraming::ChunkStage::Data;
        } else {  // trailer lines, ignored, up to the blank line
            framing.trailerBytes += line.size();
            if (framing.trailerBytes > kMaxTrailerBytes) return broken();
            // The blank line ends the body; bytes after it stay buffered for the next request.
            if (line.empty()) {
                buffer.erase(0, used);
                return true;
            }
        }
    }
    buffer.erase(0, used);
    return false;
}

// Takes the connection out of epoll and out of the map before queueing, so the event thread stops
// reading it while a worker owns it; its descriptor enters activeFds in the same lock as the
// queue.
void EventLoop::dispatch(std::unique_ptr<Connection> connection) {
    const int fd = connection->fd.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    auto found = connections_.find(fd);
    std::unique_ptr<Connection> owned = std::move(connection);
    if (found != connections_.end()) connections_.erase(found);
    std::lock_guard lock(state_.mu);
    state_.activeFds.insert(fd);
    state_.jobs.push_back(std::move(owned));
    state_.workAvailable.notify_one();
}

}  // namespace

// Each detached worker keeps its own shared_ptr to State, so State outlives this object until the
// workers quit.
HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    state_->options = options;
    state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    for (size_t i = 0; i < options.workers; ++i) {
        std::thread([state = state_] { state->workerLoop(); }).detach();
    }
}

// Stops, waits up to 3 s for replies in progress (or shuts them down), then lets workers quit; a
// worker stays inside its current reply until that ends.
HttpServer::~HttpServer() {
    stop();
    // Handlers may refer to what their owner destroys next: let requests in progress end first,
    // unless this runs on one of them.
    if (!onWorkerThread) waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    std::lock_guard lock(state_->mu);
    state_->workersQuit = true;
    state_->workAvailable.notify_all();
}

// Binds to the first address getaddrinfo returns; an empty host with AI_PASSIVE means the wildcard
// address. Port 0 lets the system choose, and the port actually bound is returned.
Result<int> HttpServer::listen(const std::string& host, int port, bool dualStack) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error =
            ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
        error != 0) {
        return fail(fmt::format("lookup {}: {}", host, gai_strerror(error)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    const addrinfo& address = *addresses;
    UniqueFd socket(::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
        // A system without IPv6 still has every IPv4 interface.
        if (errno == EAFNOSUPPORT && dualStack && address.ai_family == AF_INET6) {
            // Retries on the IPv4 wildcard without dual stack.
            return listen("0.0.0.0", port, false);
        }
        return fail("socket: " + errnoText(errno));
    }
    // Plain address reuse, as servers do: unlike port reuse it still refuses a port in use.
    int yes = 1;
    setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (dualStack && address.ai_family == AF_INET6) {
        int no = 0;
        // Clearing IPV6_V6ONLY lets the IPv6 socket accept IPv4 clients too.
        setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
        return fail("bind: " + errnoText(errno));
    }
    if (::listen(socket.get(), SOMAXCONN) != 0) return fail("listen: " + errnoText(errno));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    const int boundPort = bound.ss_family == AF_INET6
                              ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                              : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    // Stored under the lock because stop() may reset the listener concurrently.
    std::lock_guard lock(state_->mu);
    state_->listener = std::move(socket);
    return boundPort;
}

// Blocks in the event loop on the calling thread until stop(); a stop() that came first closes the
// listener and returns success.
Status HttpServer::serve() {
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopping.load()) {
            state_->listener.reset();
            return {};
        }
        if (!state_->listener) return fail("http: server is not listening");
        state_->looping = true;
    }
    EventLoop loop(*state_);
    return loop.run();
}

// Callable from any thread, a worker included; the flag is set before the eventfd is written so
// the woken loop sees it.
void HttpServer::stop() {
    state_->stopping.store(true);
    state_->wakeLoop();
    // Without a running event thread the listener closes here.
    std::lock_guard lock(state_->mu);
    if (!state_->looping) state_->listener.reset();
}

// True once no connection is held by a worker; at the deadline it shuts down the sockets still
// held, so their sends and producers fail, and returns false without waiting further.
bool HttpServer::waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    if (state_->idle.wait_until(lock, deadline, [this] { return state_->activeFds.empty(); })) {
        return true;
    }
    for (const int fd : state_->activeFds) ::shutdown(fd, SHUT_RDWR);
    return false;
}

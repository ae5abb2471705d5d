#include "net/http_server.hpp"

#include <arpa/inet.h>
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
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/sync.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "fs/file_io.hpp"

namespace vx {

namespace {

constexpr size_t kReadChunk = size_t{64} << 10;
// After a reply to a request whose body was never read, the rest of that body is drained for a
// moment before closing, so the client reads the reply instead of a connection reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = size_t{4} << 20;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// An emptied input buffer larger than this is given back, so idle connections hold no memory.
constexpr size_t kKeptInputCapacity = size_t{16} << 10;

// The reply bytes of one connection, waiting to be sent. The worker that answers a request and
// the event thread (100 Continue, the server's own refusals) append to it; whichever of them
// holds it when the socket can take bytes sends them, never waiting.
struct Outbox {
    Mutex mu;
    std::string bytes VX_GUARDED_BY(mu);
    size_t sent VX_GUARDED_BY(mu) = 0;            // how much of `bytes` went out
    bool broken VX_GUARDED_BY(mu) = false;        // a send failed, or a stream's backlog overflowed
    bool replyDone VX_GUARDED_BY(mu) = false;     // the worker has finished the reply
    bool closeAfter VX_GUARDED_BY(mu) = false;    // the worker's decision, valid with replyDone
    bool loopWatching VX_GUARDED_BY(mu) = false;  // the event thread waits for writability
    bool attentionQueued VX_GUARDED_BY(mu) = false;  // queued for the event thread's attention

    size_t pending() const VX_REQUIRES(mu) { return bytes.size() - sent; }

    // Sends what the socket takes now.
    void sendSome(int fd) VX_REQUIRES(mu) {
        while (pending() > 0 && !broken) {
            const ssize_t count =
                ::send(fd, bytes.data() + sent, pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count > 0) {
                sent += static_cast<size_t>(count);
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            broken = true;
        }
        if (sent == bytes.size() || broken) {
            bytes.clear();
            sent = 0;
        } else if (sent >= kReadChunk && sent * 2 >= bytes.size()) {
            bytes.erase(0, sent);
            sent = 0;
        }
    }
};

enum class Phase {
    Head,       // waiting for a request head, or reading one
    Body,       // reading the body of a request whose route takes it
    Busy,       // a worker answers the request
    Draining,   // the last reply goes out, then the connection closes
    Lingering,  // the reply went out; an unread body is dropped for a moment before closing
};

struct Connection {
    UniqueFd fd;
    Outbox out;

    // The rest belongs to the event thread, except `request` and `route`, which the worker reads
    // while the phase is Busy (the thread hand-off goes through the pool's and the outbox's
    // locks).
    Phase phase = Phase::Head;
    std::string input;       // received bytes not parsed yet
    size_t headScanned = 0;  // how much of `input` is known to hold no end of a head
    HttpRequest request;
    HttpRoute route;
    BodyFraming framing;
    uint64_t bodyLeft = 0;  // of a Length body
    ChunkedDecoder chunked;
    bool closeAfter = false;  // the connection ends after the current reply
    bool bodyUnread = false;  // the announced body was never read
    bool closed = false;

    uint32_t interest = 0;  // the epoll events asked for
    bool registered = false;
    bool counted = false;  // counted among the requests in progress
    size_t heldBytes = 0;  // counted against the budget of buffered input
    bool waiting = false;  // in the list of connections without a request in progress
    std::list<Connection*>::iterator waitingAt;
    std::chrono::steady_clock::time_point lingerUntil;
    size_t lingered = 0;
};

bool peerConnected(int fd) {
    pollfd probe{fd, POLLRDHUP, 0};
    if (::poll(&probe, 1, 0) < 0) return errno == EINTR;
    return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace

struct HttpServer::State {
    HttpHandler handler;
    HttpServerOptions options;
    UniqueFd listener;
    UniqueFd wake;  // an eventfd: stop requested, or a worker needs the event thread

    std::atomic<bool> stopping{false};

    Mutex mu;
    std::condition_variable idle;
    bool looping VX_GUARDED_BY(mu) = false;       // the event thread owns the listener
    size_t inProgress VX_GUARDED_BY(mu) = 0;      // requests being answered or sent
    bool cutRequested VX_GUARDED_BY(mu) = false;  // waitIdle's deadline passed
    std::vector<std::shared_ptr<Connection>> attention VX_GUARDED_BY(mu);

    std::unique_ptr<WorkerPool> pool;

    void wakeLoop() const {
        const uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }
    void callLoop(const std::shared_ptr<Connection>& connection) {
        {
            MutexLock lock(mu);
            attention.push_back(connection);
        }
        wakeLoop();
    }

    // Worker side: the reply to one request, written into the connection's output.
    void answer(const std::shared_ptr<Connection>& connection);
    bool queueOutput(const std::shared_ptr<Connection>& connection, std::string_view bytes,
                     size_t backlogLimit);
    void finishReply(const std::shared_ptr<Connection>& connection, bool closeAfter);
};

namespace {

class ConnectionWriter : public StreamWriter {
  public:
    ConnectionWriter(HttpServer::State& state, std::shared_ptr<Connection> connection, bool chunked)
        : state_(state), connection_(std::move(connection)), chunked_(chunked) {}
    bool write(std::string_view data) override {
        if (data.empty()) return connected();
        const size_t limit = state_.options.maxStreamBacklog;
        if (chunked_) return state_.queueOutput(connection_, chunkOf(data), limit);
        return state_.queueOutput(connection_, data, limit);
    }
    bool connected() override {
        {
            MutexLock lock(connection_->out.mu);
            if (connection_->out.broken) return false;
        }
        return peerConnected(connection_->fd.get());
    }
    bool finish() { return !chunked_ || state_.queueOutput(connection_, kLastChunk, 0); }

  private:
    HttpServer::State& state_;
    std::shared_ptr<Connection> connection_;
    bool chunked_;
};

}  // namespace

bool HttpServer::State::queueOutput(const std::shared_ptr<Connection>& connection,
                                    std::string_view bytes, size_t backlogLimit) {
    Outbox& out = connection->out;
    bool accepted = false;
    bool notify = false;
    {
        MutexLock lock(out.mu);
        if (!out.broken && backlogLimit > 0 && out.pending() > backlogLimit) out.broken = true;
        if (!out.broken) {
            out.bytes.append(bytes);
            out.sendSome(connection->fd.get());
            accepted = !out.broken;
        }
        if (out.pending() > 0 && !out.loopWatching && !out.attentionQueued) {
            out.attentionQueued = notify = true;
        }
    }
    if (notify) callLoop(connection);
    return accepted;
}

void HttpServer::State::finishReply(const std::shared_ptr<Connection>& connection,
                                    bool closeAfter) {
    Outbox& out = connection->out;
    bool notify = false;
    {
        MutexLock lock(out.mu);
        out.replyDone = true;
        out.closeAfter = closeAfter;
        if (!out.attentionQueued) out.attentionQueued = notify = true;
    }
    if (notify) callLoop(connection);
}

void HttpServer::State::answer(const std::shared_ptr<Connection>& connection) {
    const HttpRequest& request = connection->request;
    HttpResponse response;
    try {
        connection->route.respond(request, response);
    } catch (const std::exception&) {
        response = plainResponse(500);
    }
    ResponseFraming framing = responseFraming(request, response, stopping.load());
    // Set by the event thread before the hand-over: a body announced and left unread.
    if (connection->closeAfter) framing.close = true;
    bool sent = queueOutput(connection, serializeResponse(request, response, framing), 0);
    if (sent && framing.streamed) {
        ConnectionWriter writer(*this, connection, framing.chunked);
        try {
            response.stream(writer);
            sent = writer.finish();
        } catch (const std::exception&) {
            sent = false;
        }
    }
    finishReply(connection, framing.close || !sent);
}

namespace {

// The event thread: every connection's phase, its buffers and what epoll watches.
class EventLoop {
  public:
    explicit EventLoop(HttpServer::State& state) : state_(state) {}
    Status run();

  private:
    using ConnectionPtr = std::shared_ptr<Connection>;

    bool watch(int fd, uint32_t events, int op) const;
    void acceptConnections();
    bool evictOldestWaiting(bool onlyHoldingBytes);
    void onEvent(const ConnectionPtr& connection, uint32_t events);
    void takeAttention();
    void onStopOrCut();
    void closeExpiredLingerers();
    int loopTimeout() const;

    void readInput(const ConnectionPtr& connection);
    void dropInput(const ConnectionPtr& connection);
    // Moves the connection on after anything happened to it: sends what it can, ends a reply,
    // starts the next pipelined request, closes; then settles what epoll and the lists hold.
    void advance(const ConnectionPtr& connection);
    void process(const ConnectionPtr& connection);
    bool readBody(const ConnectionPtr& connection);
    void dispatch(const ConnectionPtr& connection);
    void refuse(const ConnectionPtr& connection, int status);
    void queueFromLoop(const ConnectionPtr& connection, std::string_view bytes);
    void settle(const ConnectionPtr& connection);
    void close(const ConnectionPtr& connection);
    void enforceHeadBudget();

    HttpServer::State& state_;
    UniqueFd epoll_;
    std::unordered_map<int, ConnectionPtr> connections_;
    std::list<Connection*> waiting_;  // oldest first
    size_t heldBytes_ = 0;
    std::deque<ConnectionPtr> lingering_;  // by deadline, earliest first
    std::optional<std::chrono::steady_clock::time_point> acceptPausedUntil_;
    bool stopSeen_ = false;
};

bool EventLoop::watch(int fd, uint32_t events, int op) const {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return ::epoll_ctl(epoll_.get(), op, fd, &event) == 0;
}

int EventLoop::loopTimeout() const {
    std::optional<std::chrono::steady_clock::time_point> next = acceptPausedUntil_;
    if (!lingering_.empty()) {
        const auto until = lingering_.front()->lingerUntil;
        next = next ? std::min(*next, until) : until;
    }
    if (!next) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

Status EventLoop::run() {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return fail("epoll_create1: " + errnoText(errno));
    const int listener = state_.listener.get();
    const int wake = state_.wake.get();
    if (!watch(listener, EPOLLIN, EPOLL_CTL_ADD) || !watch(wake, EPOLLIN, EPOLL_CTL_ADD)) {
        return fail("epoll_ctl: " + errnoText(errno));
    }
    std::array<epoll_event, 256> events{};
    // After stop() the loop goes on until the replies in progress have gone out.
    while (!stopSeen_ || !connections_.empty()) {
        const int count = ::epoll_wait(epoll_.get(), events.data(), events.size(), loopTimeout());
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail("epoll_wait: " + errnoText(errno));
        }
        if (acceptPausedUntil_ && std::chrono::steady_clock::now() >= *acceptPausedUntil_) {
            acceptPausedUntil_.reset();
            if (!stopSeen_) watch(listener, EPOLLIN, EPOLL_CTL_MOD);
        }
        for (int i = 0; i < count; ++i) {
            const epoll_event& event = events[static_cast<size_t>(i)];
            const int fd = event.data.fd;
            if (fd == wake) {
                uint64_t drained = 0;
                (void)!::read(fd, &drained, sizeof drained);
                takeAttention();
                onStopOrCut();
            } else if (fd == listener) {
                if (!stopSeen_) acceptConnections();
            } else if (const auto found = connections_.find(fd); found != connections_.end()) {
                const ConnectionPtr connection = found->second;
                onEvent(connection, event.events);
            }
        }
        closeExpiredLingerers();
        enforceHeadBudget();
    }
    return {};
}

void EventLoop::takeAttention() {
    std::vector<ConnectionPtr> called;
    {
        MutexLock lock(state_.mu);
        called.swap(state_.attention);
    }
    for (const auto& connection : called) {
        {
            MutexLock lock(connection->out.mu);
            connection->out.attentionQueued = false;
        }
        advance(connection);
    }
}

void EventLoop::onStopOrCut() {
    bool cut = false;
    {
        MutexLock lock(state_.mu);
        cut = std::exchange(state_.cutRequested, false);
    }
    if (cut) {
        // Replies still in progress past the deadline: their sockets are cut, so their workers'
        // writes fail and the workers end.
        for (const auto& [fd, connection] : connections_) {
            if (!connection->counted) continue;
            ::shutdown(fd, SHUT_RDWR);
            MutexLock lock(connection->out.mu);
            connection->out.broken = true;
        }
    }
    if (stopSeen_ || !state_.stopping.load()) return;
    stopSeen_ = true;
    {
        MutexLock lock(state_.mu);
        state_.listener.reset();
    }
    std::vector<ConnectionPtr> all;
    all.reserve(connections_.size());
    for (const auto& [fd, connection] : connections_) all.push_back(connection);
    for (const auto& connection : all) advance(connection);
}

void EventLoop::closeExpiredLingerers() {
    const auto now = std::chrono::steady_clock::now();
    while (!lingering_.empty() && lingering_.front()->lingerUntil <= now) {
        const ConnectionPtr connection = lingering_.front();
        lingering_.pop_front();
        close(connection);
    }
}

void EventLoop::acceptConnections() {
    for (int accepted = 0; accepted < 256; ++accepted) {
        const int fd =
            ::accept4(state_.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return;
            // Out of descriptors or memory: make room by the connection that has waited
            // longest, or pause accepting instead of spinning on it.
            if (evictOldestWaiting(false)) continue;
            acceptPausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
            watch(state_.listener.get(), 0, EPOLL_CTL_MOD);
            return;
        }
        UniqueFd owned(fd);
        if (connections_.size() >= state_.options.maxConnections && !evictOldestWaiting(false)) {
            continue;
        }
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_shared<Connection>();
        connection->fd = std::move(owned);
        connections_.emplace(fd, connection);
        settle(connection);
    }
}

bool EventLoop::evictOldestWaiting(bool onlyHoldingBytes) {
    for (Connection* candidate : waiting_) {
        if (onlyHoldingBytes && candidate->heldBytes == 0) continue;
        const auto found = connections_.find(candidate->fd.get());
        if (found == connections_.end()) continue;
        const ConnectionPtr connection = found->second;
        close(connection);
        return true;
    }
    return false;
}

void EventLoop::enforceHeadBudget() {
    while (heldBytes_ > state_.options.headBudget && evictOldestWaiting(true)) {
    }
}

void EventLoop::onEvent(const ConnectionPtr& connection, uint32_t events) {
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        MutexLock lock(connection->out.mu);
        connection->out.broken = true;
    } else {
        if ((events & (EPOLLIN | EPOLLRDHUP)) != 0) {
            if (connection->phase == Phase::Lingering) {
                dropInput(connection);
            } else if (connection->phase == Phase::Head || connection->phase == Phase::Body) {
                readInput(connection);
            }
        }
    }
    advance(connection);
}

void EventLoop::readInput(const ConnectionPtr& connection) {
    std::array<char, kReadChunk> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    const ssize_t got = ::recv(connection->fd.get(), chunk.data(), chunk.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        // The client went away, or half-closed: nothing more will come. Replies already
        // queued still go out.
        if (connection->phase == Phase::Body) {
            MutexLock lock(connection->out.mu);
            connection->out.broken = true;
        }
        connection->closeAfter = true;
        connection->phase = Phase::Draining;
        return;
    }
    connection->input.append(chunk.data(), static_cast<size_t>(got));
    if (connection->phase == Phase::Body && readBody(connection)) dispatch(connection);
}

void EventLoop::dropInput(const ConnectionPtr& connection) {
    std::array<char, 16384> sink{};
    const ssize_t got = ::recv(connection->fd.get(), sink.data(), sink.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    connection->lingered += got > 0 ? static_cast<size_t>(got) : 0;
    if (got <= 0 || connection->lingered > kLingerBytes) close(connection);
}

void EventLoop::advance(const ConnectionPtr& connection) {
    Connection& current = *connection;
    if (current.closed) return;
    size_t pending = 0;
    bool broken = false;
    bool replyDone = false;
    bool closeAfterReply = false;
    {
        MutexLock lock(current.out.mu);
        current.out.sendSome(current.fd.get());
        pending = current.out.pending();
        broken = current.out.broken;
        if (current.phase == Phase::Busy && current.out.replyDone) {
            replyDone = true;
            closeAfterReply = current.out.closeAfter;
            current.out.replyDone = false;
        }
    }
    if (current.phase == Phase::Busy) {
        if (!replyDone) {
            // The socket is only closed once the worker has let go of it.
            if (broken && current.registered) {
                ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, current.fd.get(), nullptr);
                current.registered = false;
            }
            if (!broken) settle(connection);
            return;
        }
        current.request = HttpRequest{};
        current.route = HttpRoute{};
        current.framing = BodyFraming{};
        current.chunked = ChunkedDecoder{};
        current.closeAfter = current.closeAfter || closeAfterReply;
        current.phase = current.closeAfter ? Phase::Draining : Phase::Head;
    }
    if (broken) {
        close(connection);
        return;
    }
    if (stopSeen_ && current.phase != Phase::Draining) {
        // Stopped: idle connections close now, ones with replies still going out afterwards.
        if (pending == 0 || current.phase == Phase::Lingering) {
            close(connection);
            return;
        }
        current.closeAfter = true;
        current.phase = Phase::Draining;
    }
    if (current.phase == Phase::Draining && pending == 0) {
        if (!current.bodyUnread || stopSeen_) {
            close(connection);
            return;
        }
        ::shutdown(current.fd.get(), SHUT_WR);
        current.phase = Phase::Lingering;
        current.lingerUntil = std::chrono::steady_clock::now() + kLingerTime;
        lingering_.push_back(connection);
    }
    settle(connection);
    if (current.phase == Phase::Head && pending <= state_.options.maxPendingOutput) {
        process(connection);
        if (current.phase != Phase::Head) advance(connection);
    }
}

void EventLoop::process(const ConnectionPtr& connection) {
    Connection& current = *connection;
    std::string& input = current.input;
    // Blank lines before a request line are allowed.
    size_t start = 0;
    while (start < input.size() && (input[start] == '\r' || input[start] == '\n')) ++start;
    if (start > 0) {
        input.erase(0, start);
        current.headScanned = 0;
    }
    const size_t maxHead = state_.options.maxHeadBytes;
    const auto bodyStart = findHeadEnd(input, current.headScanned);
    if (!bodyStart) {
        if (input.size() > maxHead) refuse(connection, 431);
        return;
    }
    // A head that ends in a bare LF is refused: a proxy in front may see it end elsewhere.
    if (input[*bodyStart - 2] != '\r') {
        refuse(connection, 400);
        return;
    }
    const size_t headEnd = *bodyStart - 2;
    if (headEnd > maxHead) {
        refuse(connection, 431);
        return;
    }
    const std::string head = input.substr(0, headEnd);
    input.erase(0, *bodyStart);
    if (const auto refused = parseRequestHead(head, current.request, state_.options.maxHeaders)) {
        refuse(connection, *refused);
        return;
    }
    if (const auto refused = bodyFraming(current.request, current.framing)) {
        refuse(connection, *refused);
        return;
    }
    try {
        current.route = state_.handler(current.request);
    } catch (const std::exception&) {
        refuse(connection, 500);
        return;
    }
    const bool announced = current.framing.kind != BodyFraming::Kind::None;
    if (!current.route.body || !announced) {
        // A body the route does not take is never parsed: the connection ends after the reply.
        if (announced) current.bodyUnread = current.closeAfter = true;
        dispatch(connection);
        return;
    }
    current.phase = Phase::Body;
    current.bodyLeft = current.framing.length;
    if (current.request.minorVersion >= 1 &&
        equalFoldASCII(current.request.header("Expect"), "100-continue")) {
        queueFromLoop(connection, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (readBody(connection)) dispatch(connection);
}

bool EventLoop::readBody(const ConnectionPtr& connection) {
    Connection& current = *connection;
    std::string& input = current.input;
    BodyConsumer& body = *current.route.body;
    if (current.framing.kind == BodyFraming::Kind::Chunked) {
        const size_t used =
            current.chunked.feed(input, [&body](std::string_view data) { body.consume(data); });
        input.erase(0, used);
        if (current.chunked.broken()) {
            refuse(connection, 400);
            return false;
        }
        return current.chunked.done();
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(current.bodyLeft, input.size()));
    if (take > 0) {
        body.consume(std::string_view(input).substr(0, take));
        input.erase(0, take);
        current.bodyLeft -= take;
    }
    return current.bodyLeft == 0;
}

void EventLoop::dispatch(const ConnectionPtr& connection) {
    connection->phase = Phase::Busy;
    settle(connection);
    state_.pool->post([state = &state_, connection] { state->answer(connection); });
}

void EventLoop::refuse(const ConnectionPtr& connection, int status) {
    const HttpResponse response = plainResponse(status);
    ResponseFraming framing;
    framing.close = true;
    queueFromLoop(connection, serializeResponse(connection->request, response, framing));
    connection->closeAfter = true;
    connection->bodyUnread = true;
    connection->phase = Phase::Draining;
}

void EventLoop::queueFromLoop(const ConnectionPtr& connection, std::string_view bytes) {
    MutexLock lock(connection->out.mu);
    connection->out.bytes.append(bytes);
}

void EventLoop::settle(const ConnectionPtr& connection) {
    Connection& current = *connection;
    uint32_t interest = 0;
    size_t pending = 0;
    // Heads, bodies and the rest of an unread body are read; a reply in progress is not.
    const bool reading = current.phase == Phase::Head || current.phase == Phase::Body ||
                         current.phase == Phase::Lingering;
    if (reading) interest = EPOLLIN | EPOLLRDHUP;
    {
        MutexLock lock(current.out.mu);
        pending = current.out.pending();
        if (pending > 0) interest |= EPOLLOUT;
        // Past the output bound the client must take its answers before it is read again.
        if (pending > state_.options.maxPendingOutput) interest &= ~uint32_t{EPOLLIN | EPOLLRDHUP};
        current.out.loopWatching = pending > 0;
    }
    if (!current.registered) {
        current.registered = watch(current.fd.get(), interest, EPOLL_CTL_ADD);
        current.interest = interest;
    } else if (interest != current.interest) {
        watch(current.fd.get(), interest, EPOLL_CTL_MOD);
        current.interest = interest;
    }

    const bool waiting = current.phase == Phase::Head;
    if (waiting && !current.waiting) {
        current.waitingAt = waiting_.insert(waiting_.end(), &current);
    } else if (!waiting && current.waiting) {
        waiting_.erase(current.waitingAt);
    }
    current.waiting = waiting;

    if (current.input.empty() && current.input.capacity() > kKeptInputCapacity) {
        std::string().swap(current.input);
    }
    heldBytes_ = heldBytes_ - current.heldBytes + current.input.capacity();
    current.heldBytes = current.input.capacity();

    const bool counted = current.phase == Phase::Busy || current.phase == Phase::Draining ||
                         (current.phase != Phase::Lingering && pending > 0);
    if (counted != current.counted) {
        current.counted = counted;
        MutexLock lock(state_.mu);
        state_.inProgress += counted ? 1 : size_t(-1);
        if (state_.inProgress == 0) state_.idle.notify_all();
    }
}

void EventLoop::close(const ConnectionPtr& connection) {
    Connection& current = *connection;
    if (current.closed) return;
    current.closed = true;
    if (current.waiting) waiting_.erase(current.waitingAt);
    current.waiting = false;
    heldBytes_ -= current.heldBytes;
    current.heldBytes = 0;
    if (current.counted) {
        current.counted = false;
        MutexLock lock(state_.mu);
        if (--state_.inProgress == 0) state_.idle.notify_all();
    }
    const int fd = current.fd.get();
    connections_.erase(fd);
    current.fd.reset();  // also leaves the epoll set
    std::erase(lingering_, connection);
}

}  // namespace

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    state_->options = options;
    state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    state_->pool = std::make_unique<WorkerPool>(options.workers);
}

HttpServer::~HttpServer() {
    stop();
    // Handlers may refer to what their owner destroys next: let requests in progress end first.
    // The pool's threads are then joined, which is why the server is never destroyed on one.
    (void)waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    state_->pool.reset();
}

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
            return listen("0.0.0.0", port, false);
        }
        return fail("socket: " + errnoText(errno));
    }
    // Plain address reuse, as servers do: unlike port reuse it still refuses a port in use.
    int yes = 1;
    setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (dualStack && address.ai_family == AF_INET6) {
        int no = 0;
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
    MutexLock lock(state_->mu);
    state_->listener = std::move(socket);
    return boundPort;
}

Status HttpServer::serve() {
    {
        MutexLock lock(state_->mu);
        if (state_->stopping.load()) {
            state_->listener.reset();
            return {};
        }
        if (!state_->listener) return fail("http: server is not listening");
        state_->looping = true;
    }
    EventLoop loop(*state_);
    Status served = loop.run();
    MutexLock lock(state_->mu);
    state_->looping = false;
    state_->listener.reset();
    return served;
}

void HttpServer::stop() {
    state_->stopping.store(true);
    state_->wakeLoop();
    // Without a running event thread the listener closes here.
    MutexLock lock(state_->mu);
    if (!state_->looping) state_->listener.reset();
}

bool HttpServer::waitIdle(std::chrono::steady_clock::time_point deadline) {
    {
        MutexLock lock(state_->mu);
        while (state_->inProgress != 0) {
            if (!state_->mu.waitUntil(state_->idle, deadline) && state_->inProgress != 0) break;
        }
        if (state_->inProgress == 0) return true;
        state_->cutRequested = true;
    }
    state_->wakeLoop();
    return false;
}

}  // namespace vx

// Load test client for the wizard's HTTP server, loopback only and bounded in count and time.
// Holds idle connections and connections that send their head one line a second, runs one
// setup and reads its event stream, and meanwhile sends normal requests from a few threads:
// GET / and valid POST /config, with a duplicate POST /setup and a POST /shutdown among them,
// while clients that pipeline hundreds of requests never read their answers. Before the run
// may end, it fills the server's connection table past its size and asks for more pages.
// Reports latencies and the installer's peak memory; exits 1 when anything failed.
//
//   load_test --port N --pid PID [--idle 500] [--slow 200] [--requests 1000] [--threads 8]
//             [--never-read 34] [--fill 8400]
//             [--field Name=Value ...] [--then-shutdown HOST:PORT] [--when-done-create FILE]
//   load_test --port N --pid PID --hold-heads N [--head-bytes 64512] | --hold-idle N
//                                only holds that many unfinished heads (or idle connections),
//                                asks for GET / and prints the installer's peak memory
//   load_test --free-port        prints a free loopback port
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Settings filled from the command line; each field keeps its default unless its flag appears, and
// a positive holdHeads or holdIdle switches the run to the hold-only mode.
struct Options {
    int port = 0;
    int pid = 0;
    int idle = 500;
    int slow = 200;
    int requests = 1000;
    int threads = 8;
    int neverRead = 34;  // connections that pipeline 600 requests each and never read
    int fill = 8400;     // connections opened at once, past the server's table of 8192
    int holdHeads = 0;
    // holdOnly pads the head with headBytes minus 40 bytes after a 35-byte prefix, so the default
    // 64512 sends 64472 pad bytes, 64507 in all, with no blank line ending the head.
    int headBytes = 63 * 1024;
    int holdIdle = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string thenShutdown;
    std::string whenDoneCreate;
    // Set only by --print-events, the one flag besides --free-port that takes no value.
    bool printEvents = false;
};

// Owns one connected TCP descriptor; it is move-only, and -1 means no connection, so every user
// checks ok() before relying on it.
class Socket {
  public:
    Socket() = default;
    // Connecting happens in the constructor; on a failed connect the descriptor is closed and set
    // to -1 rather than throwing.
    explicit Socket(int port, const std::string& host = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swapping hands this socket's old descriptor to the moved-from object, whose destructor then
    // closes it.
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Loops because one send may write only part of the data; MSG_NOSIGNAL turns a closed peer
    // into a failed return instead of SIGPIPE, and a false result may follow a partial write.
    bool send(std::string_view data) const {
        while (!data.empty()) {
            const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }
    // Reads until the server closes (or `until` appears), at most `timeout` of silence.
    std::string read(std::chrono::milliseconds timeout, std::string_view until = {},
                     const std::function<void(std::string_view)>& onData = {}) const {
        // The whole reply accumulates here, and `until` is searched in all of it, so a marker
        // split across two reads is still found.
        std::string received;
        char buffer[16384];
        while (until.empty() || received.find(until) == std::string::npos) {
            pollfd readable{fd_, POLLIN, 0};
            // A poll timeout (0) or error (negative) ends the read with whatever has arrived; the
            // timeout restarts on every poll.
            if (::poll(&readable, 1, static_cast<int>(timeout.count())) <= 0) break;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero means the peer closed the connection.
            if (got <= 0) break;
            received.append(buffer, static_cast<size_t>(got));
            // The callback sees only this chunk, not the accumulated text.
            if (onData) onData(std::string_view(buffer, static_cast<size_t>(got)));
        }
        return received;
    }

  private:
    int fd_ = -1;
};

// Builds a multipart/form-data body from the --field pairs and returns its content type through
// the out parameter; for one field a=b the body is the a part, then the closing delimiter, and
// with no fields it is only the closing delimiter.
std::string multipartBody(const Options& options, std::string& contentType) {
    const std::string boundary = "load-test-boundary-7f3a";
    contentType = "multipart/form-data; boundary=" + boundary;
    std::string body;
    for (const auto& [name, value] : options.fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                "\"\r\n\r\n" + value + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

// Shared by the worker threads; the mutex guards both containers, which main reads only after
// those threads are joined.
struct Tally {
    std::mutex mu;
    std::vector<double> latenciesMs;
    std::map<std::string, int> failures;
    // Called for every exchange that connected and sent, whether or not its answer matched.
    void record(double ms) {
        std::lock_guard lock(mu);
        latenciesMs.push_back(ms);
    }
    void fail(const std::string& what) {
        std::lock_guard lock(mu);
        ++failures[what];
    }
};

// One request on a new connection; returns whether the answer was the expected one.
bool exchange(const Options& options, const std::string& request, std::string_view expect,
              Tally& tally) {
    // The measured time includes connecting.
    const auto started = Clock::now();
    Socket socket(options.port);
    // A failed connect or send returns false without recording a latency.
    if (!socket.ok() || !socket.send(request)) return false;
    // With no end marker this reads until the server closes, which the Connection: close requests
    // ask for, or until 30 s pass in silence.
    const std::string answer = socket.read(30s);
    tally.record(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    // The expected text may appear anywhere, headers included.
    return answer.find(expect) != std::string::npos;
}

// Returns the VmHWM line of /proc/PID/status, the peak resident size in kB, or -1 when the file or
// that line is absent.
long peakMemoryKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // substr(6) drops the "VmHWM:" label; stol skips the leading spaces and stops at " kB".
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Takes the vector by value so sorting leaves the caller's order alone.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // The index is floor(share × n), capped at n − 1: with 1000 values, 0.95 picks index 950, and
    // 1.0 gives 1000, capped to 999, the maximum.
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * values.size()));
    return values[at];
}

// Binding to port 0 lets the kernel choose a free loopback port, which is read back and released;
// another process may take it before it is used.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Holds unfinished heads or idle connections, then asks for a page: it must be answered, and
// the installer's peak memory is what these connections cost it.
int holdOnly(const Options& options) {
    // Taken before any connection is held, for comparison with the peak afterwards.
    const long before = peakMemoryKiB(options.pid);
    // The head lacks the blank line that ends it, so the server must keep it as unfinished.
    const std::string head =
        "GET / HTTP/1.1\r\nHost: load\r\nX-Pad: " +
        std::string(static_cast<size_t>(std::max(0, options.headBytes - 40)), 'p');
    std::vector<Socket> held;
    // If both counts are set, holdHeads wins.
    const int count = options.holdHeads > 0 ? options.holdHeads : options.holdIdle;
    held.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Socket socket(options.port);
        // Stops at the first failed connect; held.size() reports how many were really opened.
        if (!socket.ok()) break;
        if (options.holdHeads > 0) socket.send(head);
        held.push_back(std::move(socket));
    }
    // Gives the server time to accept and read the held connections before the probe.
    std::this_thread::sleep_for(1s);
    Tally tally;
    const bool answered = exchange(
        options, "GET / HTTP/1.1\r\nHost: load\r\nConnection: close\r\n\r\n", "HTTP/1.1 ", tally);
    // VmHWM is a high-water mark, so this covers all memory use since the process started.
    const long peak = peakMemoryKiB(options.pid);
    const std::string what = options.holdHeads > 0 ? "connections holding a " +
                                                         std::to_string(options.headBytes / 1024) +
                                                         " KiB unfinished head"
                                                   : "idle connections";
    // at(0) exists because a true answer means exchange reached record.
    const std::string outcome =
        answered
            ? "answered in " + std::to_string(static_cast<int>(tally.latenciesMs.at(0))) + " ms"
            : "NOT answered";
    std::printf("%zu %s: installer peak memory %.1f MiB (%.1f MiB before); a new GET / %s\n",
                held.size(), what.c_str(), peak / 1024.0, before / 1024.0, outcome.c_str());
    return answered ? 0 : 1;
}

}  // namespace

// Flags with a value consume the next argument; unknown flags consume one too and are ignored, and
// --free-port exits at once.
int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--free-port") {
            std::printf("%d\n", freePort());
            return 0;
        }
        if (name == "--print-events") {
            options.printEvents = true;
            continue;
        }
        // A value flag given last, with nothing after it, ends parsing.
        if (i + 1 >= argc) break;
        const std::string value = argv[++i];
        if (name == "--port") options.port = std::stoi(value);
        if (name == "--pid") options.pid = std::stoi(value);
        if (name == "--idle") options.idle = std::stoi(value);
        if (name == "--slow") options.slow = std::stoi(value);
        if (name == "--requests") options.requests = std::stoi(value);
        if (name == "--threads") options.threads = std::max(1, std::stoi(value));
        if (name == "--never-read") options.neverRead = std::stoi(value);
        if (name == "--fill") options.fill = std::stoi(value);
        if (name == "--hold-heads") options.holdHeads = std::stoi(value);
        if (name == "--head-bytes") options.headBytes = std::stoi(value);
        if (name == "--hold-idle") options.holdIdle = std::stoi(value);
        if (name == "--then-shutdown") options.thenShutdown = value;
        if (name == "--when-done-create") options.whenDoneCreate = value;
        // Splits at the first '='; without one, find yields npos, npos + 1 wraps to 0, and both
        // name and value become the whole argument.
        if (name == "--field") {
            const size_t equals = value.find('=');
            options.fields.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        }
    }
    // Only the port is required; a missing pid leaves 0, and peakMemoryKiB then reports -1 when
    // /proc/0/status is absent.
    if (options.port == 0) {
        std::fprintf(stderr, "usage: load_test --port N --pid PID [...]\n");
        return 2;
    }
    // Raises the soft open-file limit to the hard one, since idle, slow, never-reading and filling
    // sockets add up to thousands of descriptors.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    // Hold-only mode skips the whole load run.
    if (options.holdHeads > 0 || options.holdIdle > 0) return holdOnly(options);

    Tally tally;
    std::vector<Socket> idle;
    // A failed connect still stays in the vector, as a socket that is not ok.
    for (int i = 0; i < options.idle; ++i) idle.emplace_back(options.port);
    std::vector<Socket> slow;
    // Each slow client sends the request line and Host but never the blank line, so its head stays
    // unfinished.
    for (int i = 0; i < options.slow; ++i) {
        slow.emplace_back(options.port);
        slow.back().send("GET / HTTP/1.1\r\nHost: load\r\n");
    }
    std::atomic<bool> loadDone{false};
    // Sends one more header line to every slow socket about once a second, checking loadDone every
    // 100 ms so it stops soon after the load ends; failed sends are ignored.
    std::thread trickle([&] {
        for (int line = 0; !loadDone.load(); ++line) {
            for (auto& socket : slow) socket.send("X-Slow-" + std::to_string(line) + ": 1\r\n");
            for (int i = 0; i < 10 && !loadDone.load(); ++i) std::this_thread::sleep_for(100ms);
        }
    });

    std::string contentType;
    const std::string body = multipartBody(options, contentType);
    // Content-Length is the byte size of the multipart body built above.
    const std::string postConfig =
        "POST /config HTTP/1.1\r\nHost: load\r\nConnection: close\r\n"
        "Content-Type: " +
        contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string getHome = "GET / HTTP/1.1\r\nHost: load\r\nConnection: close\r\n\r\n";
    const std::string postSetup = "POST /setup HTTP/1.1\r\nHost: load\r\nConnection: close\r\n\r\n";
    const std::string postShutdown =
        "POST /shutdown HTTP/1.1\r\nHost: load\r\nConnection: close\r\n\r\n";

    std::fprintf(stderr, "holding %d idle and %d slow-header connections\n", options.idle,
                 options.slow);
    // A configuration is held before the run starts.
    if (!exchange(options, postConfig, "{\"success\":true}", tally)) {
        std::fprintf(stderr, "FAILED: the first POST /config was not accepted\n");
        return 1;
    }

    // The setup run, streaming while the load goes on.
    std::atomic<int> events{0};
    std::atomic<bool> firstEvent{false};
    std::string streamText;
    // Runs the setup request on its own connection without Connection: close and reads until the
    // chunked terminator or 600 s of silence; streamText is written only here and read after join.
    std::thread setup([&] {
        Socket socket(options.port);
        const auto started = Clock::now();
        std::string pending;
        socket.send("POST /setup HTTP/1.1\r\nHost: load\r\nAccept: text/event-stream\r\n\r\n");
        streamText = socket.read(600s, "\r\n0\r\n\r\n", [&](std::string_view data) {
            pending.append(data);
            for (;;) {
                // Finds each "event: " and the blank line after it; erasing through end + 2 drops
                // that event, so "event: a\ndata: x\n\nevent: b" counts one and keeps "event: b"
                // waiting for more data.
                const size_t at = pending.find("event: ");
                const size_t end = at == std::string::npos ? at : pending.find("\n\n", at);
                if (end == std::string::npos) break;
                ++events;
                if (options.printEvents) {
                    std::string event = pending.substr(at + 7, end - at - 7);
                    std::replace(event.begin(), event.end(), '\n', ' ');
                    std::printf("%7.2f s  %s\n",
                                std::chrono::duration<double>(Clock::now() - started).count(),
                                event.substr(0, 150).c_str());
                    std::fflush(stdout);
                }
                pending.erase(0, end + 2);
            }
            // Set after the first chunk of any data, even one without a complete event.
            firstEvent.store(true);
        });
    });
    const auto waitStart = Clock::now();
    while (!firstEvent.load() && Clock::now() - waitStart < 30s) std::this_thread::sleep_for(5ms);
    std::fprintf(stderr, "setup run streaming; sending %d requests\n", options.requests);

    // Clients that send many requests and never read an answer: they must hold no worker.
    std::vector<Socket> neverReading;
    std::string pipelined;
    // Each request is 36 bytes, so every never-reading connection sends 21600 bytes at once.
    for (int i = 0; i < 600; ++i) pipelined += "GET /config HTTP/1.1\r\nHost: load\r\n\r\n";
    for (int i = 0; i < options.neverRead; ++i) {
        neverReading.emplace_back(options.port);
        neverReading.back().send(pipelined);
    }

    const auto loadStart = Clock::now();
    // Each thread takes the next index with an atomic increment, so every index from 0 to requests
    // − 1 is used exactly once.
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < options.threads; ++t) {
        workers.emplace_back([&] {
            for (int i = next++; i < options.requests; i = next++) {
                // Per hundred indices: 50 is a duplicate POST /setup, 99 a POST /shutdown, other
                // even ones GET / and other odd ones POST /config; 1000 requests give 10, 10, 490
                // and 490.
                if (i % 100 == 50) {
                    // Counts as a success only when the answer contains this text.
                    if (!exchange(options, postSetup, "安装正在执行，请不要重复提交", tally)) {
                        tally.fail("duplicate POST /setup");
                    }
                } else if (i % 100 == 99) {
                    if (!exchange(options, postShutdown, "安装尚未完成", tally)) {
                        tally.fail("POST /shutdown during the run");
                    }
                } else if (i % 2 == 0) {
                    // GET / must be answered with a 302 redirect.
                    if (!exchange(options, getHome, "HTTP/1.1 302 Found", tally)) {
                        tally.fail("GET /");
                    }
                } else if (!exchange(options, postConfig, "{\"success\":true}", tally)) {
                    tally.fail("POST /config");
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Covers only the worker phase, not the checks around it.
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();

    // The idle connections are still served.
    int idleAnswered = 0;
    // Probes at most the first 20 idle sockets, each held open through the whole load.
    for (size_t i = 0; i < idle.size() && i < 20; ++i) {
        idle[i].send(getHome);
        // Reads only to the end of the head and checks it for the redirect.
        if (idle[i].read(10s, "\r\n\r\n").find("302 Found") != std::string::npos) ++idleAnswered;
    }
    // The slow clients are stopped and closed only after the idle probe, freeing their table slots
    // before the fill.
    loadDone.store(true);
    trickle.join();
    slow.clear();

    // A connection table filled past its size still admits new clients: the connections that
    // waited longest make room.
    std::fprintf(stderr, "filling the connection table with %d connections\n", options.fill);
    std::vector<Socket> filling;
    filling.reserve(static_cast<size_t>(options.fill));
    // Stops at the first failed connect; filled records how many opened.
    for (int i = 0; i < options.fill; ++i) {
        Socket socket(options.port);
        if (!socket.ok()) break;
        filling.push_back(std::move(socket));
    }
    int fullTableAnswered = 0;
    const int fullTableAsked = 20;
    // All 20 new GET / requests are sent while every filling socket is still open.
    for (int i = 0; i < fullTableAsked; ++i) {
        if (exchange(options, getHome, "HTTP/1.1 302 Found", tally)) ++fullTableAnswered;
    }
    if (fullTableAnswered != fullTableAsked) tally.fail("GET / with a full connection table");
    const size_t filled = filling.size();
    // Closes all filling connections before waiting for the setup run.
    filling.clear();

    std::fprintf(stderr, "requests done; waiting for the setup run to end\n");
    // Creates the given file containing "done" once the requests are over.
    if (!options.whenDoneCreate.empty()) std::ofstream(options.whenDoneCreate) << "done\n";

    // Blocks until the stream ends or falls silent for 600 s.
    setup.join();
    // After the run, the installer still waits for the started system: its peak covers the run.
    const long peakDuringLoad = peakMemoryKiB(options.pid);
    // Completion means the text "event: complete" appears anywhere in the stream.
    const bool completed = streamText.find("event: complete") != std::string::npos;
    if (!completed) tally.fail("setup run did not complete");
    // Expects 20 answers, or one per idle socket when fewer than 20 were requested.
    if (idleAnswered != std::min<int>(20, options.idle)) tally.fail("idle connections");

    // Sent only when the run completed.
    if (!options.thenShutdown.empty() && completed) {
        // The started system holds the application address: let it end, and the installer too.
        const size_t colon = options.thenShutdown.rfind(':');
        const int port = std::stoi(options.thenShutdown.substr(colon + 1));
        // Up to 100 attempts, 100 ms apart, stopping at the first answer containing "success".
        for (int attempt = 0; attempt < 100; ++attempt) {
            Socket system(port);
            if (system.ok() &&
                system.send("POST /shutdown HTTP/1.1\r\nHost: load\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n") &&
                system.read(5s, "success").find("success") != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    std::printf("held open: %d idle, %d slow-header connections\n", options.idle, options.slow);
    // The count covers every recorded exchange, the first POST /config and the full-table probes
    // included, while the time covers only the worker phase.
    std::printf("requests: %zu in %.2f s with %d threads\n", tally.latenciesMs.size(), loadSeconds,
                options.threads);
    // Percentiles are taken over all recorded latencies; a share of 1.0 yields the maximum.
    std::printf("latency ms: p50 %.1f  p95 %.1f  p99 %.1f  max %.1f\n",
                percentile(tally.latenciesMs, 0.50), percentile(tally.latenciesMs, 0.95),
                percentile(tally.latenciesMs, 0.99), percentile(tally.latenciesMs, 1.0));
    std::printf("never reading: %d connections with 600 pipelined GET /config each\n",
                options.neverRead);
    std::printf("full table: %zu connections opened, %d of %d new GET / answered\n", filled,
                fullTableAnswered, fullTableAsked);
    std::printf("setup run: %d events, %s\n", events.load(),
                completed ? "completed" : "did not complete");
    std::printf("installer peak memory (VmHWM): %.1f MiB\n", peakDuringLoad / 1024.0);
    for (const auto& [what, count] : tally.failures)
        std::printf("FAILED %s: %d\n", what.c_str(), count);
    // Status 1 when any failure kind was recorded.
    return tally.failures.empty() ? 0 : 1;
}

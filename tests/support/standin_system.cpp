// A stand-in for the installed system, started by the sample release's start command: serves the
// installed front ends below DIR/public on the application address and stops on POST /shutdown,
// SIGINT or SIGTERM. With --also-addr it serves the same front ends on a second address too
// (the demo's port 80, where the result page's links point, since they carry no port).
//
//   standin-system --dir DIR --addr [HOST]:PORT [--also-addr [HOST]:PORT]
#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace {

struct ListenAddress {
    std::string host;
    int port = 0;
};

ListenAddress parseAddress(const std::string& addr) {
    const size_t colon = addr.rfind(':');
    ListenAddress parsed;
    parsed.host = colon == std::string::npos ? "" : addr.substr(0, colon);
    if (parsed.host.empty()) parsed.host = "0.0.0.0";
    if (parsed.host.size() > 1 && parsed.host.front() == '[') {
        parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
    }
    parsed.port = std::stoi(colon == std::string::npos ? addr : addr.substr(colon + 1));
    return parsed;
}

// A request to stop the stand-in, after a delay, from a request handler or a signal.
class StopRequest {
  public:
    void request(std::chrono::milliseconds after) {
        std::lock_guard lock(mu_);
        if (requested_) return;
        requested_ = true;
        delay_ = after;
        changed_.notify_all();
    }
    // Waits for the request and returns its delay.
    std::chrono::milliseconds wait() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return requested_; });
        return delay_;
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool requested_ = false;
    std::chrono::milliseconds delay_{0};
};

// A server of the front ends; POST /shutdown asks `stop` to end every server of the process,
// unless `keepOnShutdown`: then it is answered and the system keeps running, as the real one
// does when the wizard's 完成 reaches it.
std::unique_ptr<httplib::Server> frontEndServer(const std::string& dir, StopRequest& stop,
                                                bool keepOnShutdown) {
    auto server = std::make_unique<httplib::Server>();
    // Address reuse, so that connections the installer left on the port do not block the bind.
    server->set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_mount_point("/", dir + "/public");
    server->Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!DOCTYPE html><meta charset=\"utf-8\"><h1>系统已启动</h1>",
                             "text/html; charset=utf-8");
    });
    server->Post("/shutdown", [&stop, keepOnShutdown](const httplib::Request&,
                                                      httplib::Response& response) {
        response.set_content("{\"success\":true}\n", "application/json");
        // The answer goes out before the servers stop.
        if (!keepOnShutdown) stop.request(std::chrono::milliseconds(200));
    });
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM are taken by a thread of their own (also when the parent ignored them).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string dir = ".";
    std::string addr = ":1324";
    std::string alsoAddr;
    bool keepOnShutdown = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--keep-on-shutdown") {
            keepOnShutdown = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (name == "--dir") dir = argv[i + 1];
        if (name == "--addr") addr = argv[i + 1];
        if (name == "--also-addr") alsoAddr = argv[i + 1];
        ++i;
    }

    // Lives until the process ends: the signal thread below may still hold it.
    static StopRequest stop;
    std::vector<std::unique_ptr<httplib::Server>> servers;
    servers.push_back(frontEndServer(dir, stop, keepOnShutdown));
    if (!alsoAddr.empty()) servers.push_back(frontEndServer(dir, stop, keepOnShutdown));

    // The installer may still be releasing the address for a moment.
    const ListenAddress main = parseAddress(addr);
    for (int attempt = 0; attempt < 50 && !servers[0]->bind_to_port(main.host, main.port);
         ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!servers[0]->is_valid()) return 1;
    std::printf("stand-in system serving %s on %s\n", dir.c_str(), addr.c_str());
    std::vector<std::thread> extra;
    if (!alsoAddr.empty()) {
        const ListenAddress also = parseAddress(alsoAddr);
        if (servers[1]->bind_to_port(also.host, also.port)) {
            std::printf("stand-in system also serving the front ends on %s\n", alsoAddr.c_str());
            extra.emplace_back([&servers] { servers[1]->listen_after_bind(); });
        } else {
            std::printf("stand-in system: %s is taken; front ends only on %s\n", alsoAddr.c_str(),
                        addr.c_str());
        }
    }
    std::fflush(stdout);
    std::thread([&stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stop.request(std::chrono::milliseconds(0));
    }).detach();
    // The one thread that stops the servers, joined before they are destroyed.
    std::thread stopper([&servers] {
        std::this_thread::sleep_for(stop.wait());
        for (auto& server : servers) server->stop();
    });
    servers[0]->listen_after_bind();
    stop.request(std::chrono::milliseconds(0));
    stopper.join();
    for (auto& thread : extra) thread.join();
    std::printf("stand-in system stopped\n");
    return 0;
}

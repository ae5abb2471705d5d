#include "main.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <httplib.h>

#include "config.hpp"
#include "file_io.hpp"
#include "logger.hpp"
#include "start_command.hpp"
#include "text.hpp"
#include "url.hpp"
#include "web.hpp"

namespace {

constexpr const char* kFlagSetName = "vx-installer";
constexpr auto kShutdownGrace = std::chrono::seconds(3);
// Idle keep-alive connections and event streams each hold a worker.
constexpr size_t kServerWorkers = 32;

struct FlagDefinition {
    const char* name;
    const char* usage;
    const char* defaultValue;
    std::string Flags::*value;
};

// In name order, as the usage listing shows them.
const FlagDefinition kFlagDefinitions[] = {
    {"addr", "安装器监听地址", kDefaultListenAddress, &Flags::addr},
    {"target-dir", "安装目录", ".", &Flags::targetDir},
};

const FlagDefinition* findFlag(std::string_view name) {
    for (const auto& definition : kFlagDefinitions) {
        if (name == definition.name) return &definition;
    }
    return nullptr;
}

}  // namespace

std::string usageText() {
    std::string text = fmt::format("Usage of {}:\n", kFlagSetName);
    for (const auto& definition : kFlagDefinitions) {
        text += fmt::format("  -{} string\n    \t{} (default \"{}\")\n", definition.name,
                            definition.usage, definition.defaultValue);
    }
    return text;
}

Result<Flags> parseFlags(const std::vector<std::string>& args, std::string& complaints) {
    Flags flags;
    auto complain = [&](std::string message) {
        complaints += message + "\n" + usageText();
        return fail(std::move(message));
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the flags
            dashes = 2;
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return complain("bad flag syntax: " + arg);
        }
        std::optional<std::string> value;
        if (const size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        const FlagDefinition* definition = findFlag(name);
        if (definition == nullptr) {
            if (name == "h" || name == "help") {
                complaints += usageText();
                return fail("flag: help requested");
            }
            return complain("flag provided but not defined: -" + name);
        }
        if (!value) {
            if (i + 1 >= args.size()) return complain("flag needs an argument: -" + name);
            value = args[++i];
        }
        flags.*(definition->value) = *value;
    }
    return flags;
}

namespace {

// The HTTP server and the state that the hooks and the main thread share. Held by shared
// pointers, because request threads may still run when `run` has returned.
struct ServerProcess {
    httplib::Server server;
    std::unique_ptr<webApp> app;
    std::string targetDir;

    // The listening socket, for what the HTTP library does not set: dual-stack and backlog.
    std::atomic<int> listenSocket{-1};
    bool dualStack = false;  // set before binding

    std::mutex mu;
    std::condition_variable changed;
    bool stopRequested = false;
    bool listenEnded = false;

    std::atomic<bool> handoverStarted{false};
    bool handoverDone = false;  // guarded by mu

    void markListenEnded() {
        std::lock_guard lock(mu);
        listenEnded = true;
        changed.notify_all();
    }

    // Stops listening at once, then waits for requests in progress up to the grace period.
    void gracefulShutdown() {
        {
            std::lock_guard lock(mu);
            stopRequested = true;
            changed.notify_all();
        }
        // stop() does nothing until the accept loop runs, so repeat it until the loop has ended
        // or the grace period is over.
        const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
        std::unique_lock lock(mu);
        while (!listenEnded && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            server.stop();
            lock.lock();
            changed.wait_for(lock, std::chrono::milliseconds(20), [this] { return listenEnded; });
        }
    }

    void handover(const std::string& startCommand) {
        logInfo("正在关闭安装器 HTTP 服务");
        gracefulShutdown();
        if (auto started = runStartCommand(startCommand, targetDir); !started) {
            logError("启动系统失败", started.error());
        }
        std::lock_guard lock(mu);
        handoverDone = true;
        changed.notify_all();
    }
};

struct ListenTarget {
    std::string host;
    int port = 0;
    bool anyHost = false;  // every interface of both address families
};

Result<ListenTarget> listenTarget(const std::string& addr) {
    std::string_view host;
    std::string_view port;
    if (!splitHostPort(addr, host, port)) {
        return fail(fmt::format("listen tcp: address {}: missing port in address", addr));
    }
    ListenTarget target;
    target.anyHost = host.empty();
    target.host = host.empty() ? "::" : std::string(host);
    if (port.empty()) return target;
    const auto number = parseDecimalInt(port);
    if (!number || *number < 0 || *number > 65535) {
        return fail(fmt::format("listen tcp: address {}: invalid port", addr));
    }
    target.port = static_cast<int>(*number);
    return target;
}

std::string wizardURL(const std::string& addr) {
    std::string_view host;
    std::string_view port;
    if (!splitHostPort(addr, host, port) || host.empty()) return "http://localhost" + addr;
    if (host == "0.0.0.0" || host == "::") return fmt::format("http://localhost:{}", port);
    if (host.find(':') != std::string_view::npos) return fmt::format("http://[{}]:{}", host, port);
    return fmt::format("http://{}:{}", host, port);
}

// Binds the listener, serves on a thread of its own, and returns when the server was stopped
// (success) or could not serve (the listen error).
Status listenAndServe(const std::shared_ptr<ServerProcess>& process, const std::string& addr,
                      const RunObserver& observer) {
    auto target = TRY(listenTarget(addr));
    process->dualStack = target.anyHost;
    const auto bind = [&](int& boundPort) {
        errno = 0;
        if (target.port == 0) {
            boundPort = process->server.bind_to_any_port(target.host);
            return boundPort > 0;
        }
        boundPort = target.port;
        return process->server.bind_to_port(target.host, target.port);
    };
    int boundPort = 0;
    bool bound = bind(boundPort);
    if (!bound && target.anyHost && errno == EAFNOSUPPORT) {
        // A system without IPv6 still has every IPv4 interface.
        target.host = "0.0.0.0";
        bound = bind(boundPort);
    }
    if (bound) {
        // The library listens with a backlog of 5; a burst of browsers and probes needs more.
        ::listen(process->listenSocket.load(), SOMAXCONN);
    }
    if (!bound) {
        const int bindErrno = errno;
        const std::string reason = bindErrno != 0 ? errnoText(bindErrno) : "cannot bind address";
        return fail(fmt::format("listen tcp {}: bind: {}", addr, reason));
    }
    std::thread([process] {
        process->server.listen_after_bind();
        process->markListenEnded();
    }).detach();
    while (!process->server.is_running()) {
        std::unique_lock lock(process->mu);
        if (process->listenEnded) break;
        process->changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (observer.onServing) observer.onServing(*process->app, boundPort);

    std::unique_lock lock(process->mu);
    process->changed.wait(lock, [&] { return process->stopRequested || process->listenEnded; });
    // An orderly stop ends serving as planned.
    if (process->stopRequested) return {};
    return fail(fmt::format("accept tcp {}: listener stopped", addr));
}

void prepareListenSocket(ServerProcess& process, socket_t socket) {
    // Plain address reuse, as servers do: unlike port reuse it still refuses a port in use.
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (process.dualStack) {
        // The IPv6 wildcard also takes IPv4 connections, whatever the system's default.
        int no = 0;
        setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    process.listenSocket.store(socket);
}

}  // namespace

Status run(const std::vector<std::string>& args, const RunObserver& observer) {
    std::string complaints;
    auto flags = parseFlags(args, complaints);
    writeAll(LogStream::Stderr, complaints);
    if (!flags) return fail(flags.error());

    Config initial;
    initial.TargetDir = flags->targetDir;

    auto process = std::make_shared<ServerProcess>();
    process->targetDir = flags->targetDir;
    process->app = newWebApp(initial);
    process->server.new_task_queue = [] { return new httplib::ThreadPool(kServerWorkers); };
    process->server.set_socket_options(
        [raw = process.get()](socket_t socket) { prepareListenSocket(*raw, socket); });
    // Idle keep-alive connections hold up a graceful stop until they time out; keep that short.
    process->server.set_keep_alive_timeout(1);
    process->app->routes(process->server);

    std::weak_ptr<ServerProcess> weak = process;
    process->app->shutdown = [weak] {
        if (auto alive = weak.lock()) alive->gracefulShutdown();
    };
    process->app->afterInstall = [weak](const std::string& startCommand) {
        auto alive = weak.lock();
        if (!alive) return;
        bool expected = false;
        if (!alive->handoverStarted.compare_exchange_strong(expected, true)) return;
        std::thread([alive, startCommand] { alive->handover(startCommand); }).detach();
    };

    logInfo("安装器已启动", {"addr=" + flags->addr, "targetDir=" + flags->targetDir});
    writeAll(LogStream::Stdout, fmt::format("打开安装页面：{}\n", wizardURL(flags->addr)));

    TRY(listenAndServe(process, flags->addr, observer));

    if (process->handoverStarted.load()) {
        std::unique_lock lock(process->mu);
        process->changed.wait(lock, [&] { return process->handoverDone; });
    }
    return {};
}

int installerMain(int argc, char** argv) {
    // A browser that goes away mid-stream must not end the installer.
    std::signal(SIGPIPE, SIG_IGN);
    logInfo("安装器版本", {kVersion});
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto result = run(args);
    if (!result) {
        logError("启动安装器失败", result.error());
        return 1;
    }
    return 0;
}

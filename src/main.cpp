/*
 * Command-line entry of the installer. It parses Go-style flags and takes one of three routes: a
 * release export, an unattended install from an answers file, or the web wizard, which is served
 * over HTTP until it is shut down or hands over to the installed system. For the wizard, run
 * builds a ServerProcess that owns the web app and its server, and it connects the app's shutdown
 * and afterInstall hooks to it through weak pointers. afterInstall starts a single hand-over
 * thread. After serve() returns, run waits until that thread reports it is done, and the
 * ServerProcess destructor joins it.
 */
#include "main.hpp"
#include "base/sync.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "config.hpp"
#include "fs/file_io.hpp"
#include "logger.hpp"
#include "net/http_server.hpp"
#include "net/interfaces.hpp"
#include "release_export.hpp"
#include "release_file.hpp"
#include "start_command.hpp"
#include "stop_signals.hpp"
#include "terminal_progress.hpp"
#include "unattended.hpp"
#include "web.hpp"

namespace vx {

namespace {

// Name printed in the header of the usage listing.
constexpr const char* kFlagSetName = "vx-installer";
// How long gracefulShutdown waits for requests still running once the server has stopped
// listening.
constexpr auto kShutdownGrace = std::chrono::seconds(3);
// Complete requests run on these; waiting connections hold none. A setup run's event stream
// holds one for as long as the run lasts.
constexpr size_t kServerWorkers = 32;

// A text flag ("-name value") or, with `flag` set, a switch ("-name" or "-name=false").
struct FlagDefinition {
    const char* name;
    const char* usage;
    const char* defaultValue;
    // Each table entry sets exactly one of these: `value`, the string member a text flag writes
    // into, or `flag`, the bool a switch sets.
    std::string Flags::*value = nullptr;
    bool Flags::*flag = nullptr;
};

// In name order, as the usage listing shows them.
const FlagDefinition kFlagDefinitions[] = {
    {"access-token-file", "只允许持有此文件中访问令牌的浏览器打开向导", "",
     &Flags::accessTokenFile},
    {"access-token-stdin", "从标准输入读取访问令牌", "", nullptr, &Flags::accessTokenStdin},
    {"addr", "安装器监听地址", kDefaultListenAddress, &Flags::addr},
    {"answers",
     "无人值守安装：从此 JSON 应答文件（- 为标准输入）读取配置并直接安装，不启动网页向导", "",
     &Flags::answers},
    {"answers-insecure-ok", "允许同组或其他用户可读的应答文件", "", nullptr,
     &Flags::answersInsecureOk},
    {"export-release",
     "在能连接发布服务的机器上导出发布文件（安装清单与全部文件），供无网络的机器用 -release-file "
     "安装；使用 -target-dir 中写入的发布服务设置，不改动该目录",
     "", &Flags::exportRelease},
    {"release-file", "从发布文件安装，不连接发布服务（网页向导与 -answers 均可）", "",
     &Flags::releaseFile},
    {"show-password", "无人值守安装完成后显示超级管理员密码", "", nullptr, &Flags::showPassword},
    {"start",
     "无人值守安装完成后如何启动系统：background 在独立会话中启动并返回（输出写入安装目录的 "
     "start.log），wait 等待启动命令结束，none 不启动",
     "background", &Flags::start},
    {"target-dir", "安装目录", ".", &Flags::targetDir},
};

// Maps -start values to StartMode. Any other spelling, including a different case, yields nullopt,
// and installerMain then exits with 2.
std::optional<StartMode> startModeNamed(std::string_view name) {
    if (name == "background") return StartMode::Background;
    if (name == "wait") return StartMode::Wait;
    if (name == "none") return StartMode::None;
    return std::nullopt;
}

// Accepts only the spellings listed; for example "yes" or "on" are rejected as switch values.
std::optional<bool> parseSwitch(std::string_view text) {
    for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == yes) return true;
    }
    for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

// Linear search with exact, case-sensitive name comparison; returns null for unknown names, which
// include -h and -help.
const FlagDefinition* findFlag(std::string_view name) {
    for (const auto& definition : kFlagDefinitions) {
        if (name == definition.name) return &definition;
    }
    return nullptr;
}

}  // namespace

// Each entry reads like "  -addr string\n    \t<usage> (default \"...\")\n". Switches drop "
// string".
std::string usageText() {
    std::string text = fmt::format("Usage of {}:\n", kFlagSetName);
    for (const auto& definition : kFlagDefinitions) {
        text += fmt::format("  -{}{}\n    \t{}", definition.name,
                            definition.flag != nullptr ? "" : " string", definition.usage);
        // Empty defaults are not shown, like false switches.
        if (*definition.defaultValue != '\0') {
            text += fmt::format(" (default \"{}\")", definition.defaultValue);
        }
        text += "\n";
    }
    return text;
}

// Trace: {"-addr=:9000", "--show-password", "extra", "-x"} sets addr to ":9000" and showPassword
// to true, then stops at "extra", so "-x" is never looked at. Each failure appends its message and
// the usage listing to `complaints` and returns that message as the error.
Result<Flags> parseFlags(const std::vector<std::string>& args, std::string& complaints) {
    Flags flags;
    auto complain = [&](std::string message) {
        complaints += message + "\n" + usageText();
        return fail(std::move(message));
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" or any argument not starting with '-' ends parsing without error, and so does
        // "--" below.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the flags
            dashes = 2;
        }
        std::string name = arg.substr(dashes);
        // "---x" (name "-x") and "-=v" (name "=v") are rejected here as bad syntax.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return complain("bad flag syntax: " + arg);
        }
        std::optional<std::string> value;
        if (const size_t equals = name.find('='); equals != std::string::npos) {
            // Only the first '=' splits, so "-addr=a=b" gives the value "a=b".
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        const FlagDefinition* definition = findFlag(name);
        if (definition == nullptr) {
            // Help is returned as a failure so that callers stop. Only the usage listing goes to
            // complaints, with no complaint line before it.
            if (name == "h" || name == "help") {
                complaints += usageText();
                return fail("flag: help requested");
            }
            return complain("flag provided but not defined: -" + name);
        }
        if (definition->flag != nullptr) {
            // A bare switch means true. "-show-password false" does not take "false" as its value;
            // "false" is then a non-flag and parsing stops.
            const auto on = value ? parseSwitch(*value) : std::optional<bool>(true);
            if (!on) {
                return complain(
                    fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
            }
            flags.*(definition->flag) = *on;
            continue;
        }
        if (!value) {
            // Fails when a text flag is the last argument. Otherwise the next argument is taken as
            // it is, even if it starts with '-'.
            if (i + 1 >= args.size()) return complain("flag needs an argument: -" + name);
            value = args[++i];
        }
        // A text flag given twice keeps its last value.
        flags.*(definition->value) = *value;
    }
    return flags;
}

namespace {

// The HTTP server and the state that the hooks and the main thread share. Held by shared
// pointers, because the hand-over task may outlive `run`'s own work.
struct ServerProcess {
    std::unique_ptr<webApp> app;
    std::unique_ptr<HttpServer> server;  // after `app`, whose routes it calls: destroyed first
    // Directory in which the hand-over runs the start command, copied from -target-dir.
    std::string targetDir;

    Mutex mu;
    std::condition_variable changed;
    // Set once by the first afterInstall call. That hook and run read it without the lock.
    std::atomic<bool> handoverStarted{false};
    bool handoverDone VX_GUARDED_BY(mu) = false;
    std::thread handoverThread VX_GUARDED_BY(mu);  // started once, joined by the destructor

    // Moves the thread out under the lock and joins it without the lock, because handover takes
    // `mu` at its end; joining while holding `mu` would wait forever.
    ~ServerProcess() {
        std::thread handoverTask;
        {
            MutexLock lock(mu);
            handoverTask = std::move(handoverThread);
        }
        if (handoverTask.joinable()) handoverTask.join();
    }

    // Stops listening and closes idle connections at once, then waits for requests in progress
    // up to the grace period.
    void gracefulShutdown() {
        server->stop();
        (void)server->waitIdle(std::chrono::steady_clock::now() + kShutdownGrace);
    }

    // Body of the hand-over thread: stops serving, then runs the start command. A failed start is
    // only logged, and handoverDone is set either way so that run can return.
    void handover(const std::string& startCommand) {
        logInfo("正在关闭安装器 HTTP 服务");
        gracefulShutdown();
        if (auto started = runStartCommand(startCommand, targetDir); !started) {
            logError("启动系统失败", started.error());
        }
        MutexLock lock(mu);
        handoverDone = true;
        // Wakes run, which waits on `changed` after serve() has returned.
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

// On a server the operator opens the wizard from elsewhere: one line per address of this
// machine that others can reach, when the wizard listens on every interface.
std::string otherAddressLines(const std::string& addr, bool gated) {
    std::string_view host;
    std::string_view port;
    if (!splitHostPort(addr, host, port)) return "";
    if (!host.empty() && host != "0.0.0.0" && host != "::") return "";
    std::string lines;
    // The argument is false only for 0.0.0.0.
    for (const std::string& address : reachableAddresses(host != "0.0.0.0")) {
        lines += fmt::format("或：http://{}:{}\n", address, port);
    }
    // The token hint is added only when the access token is on and at least one address was
    // listed.
    if (gated && !lines.empty()) lines += "（在地址后加上 ?token=访问令牌 打开，浏览器会记住它）\n";
    return lines;
}

// Binds the listener and serves on the calling thread; returns when the server was stopped
// (success) or could not serve (the listen error).
Status listenAndServe(ServerProcess& process, const std::string& addr,
                      const RunObserver& observer) {
    // An address that does not parse fails before any socket is bound.
    const ListenTarget target = TRY(listenTarget(addr));
    auto bound = process.server->listen(target.host, target.port, target.anyHost);
    if (!bound) return fail(fmt::format("listen tcp {}: {}", addr, bound.error().message));
    // Called after binding with the bound port, so a test can reach the app while serve() runs
    // below.
    if (observer.onServing) observer.onServing(*process.app, *bound);
    // Blocks until the server is stopped by the shutdown hook or the hand-over, or until accepting
    // fails.
    if (auto served = process.server->serve(); !served) {
        return fail(fmt::format("accept tcp {}: {}", addr, served.error().message));
    }
    return {};
}

}  // namespace

namespace {

// The access token from its file or from standard input, or nothing when the gate is off.
Result<std::optional<std::string>> readAccessToken(const Flags& flags) {
    // Neither source given means no gate, which is not an error; giving both sources is refused.
    if (flags.accessTokenFile.empty() && !flags.accessTokenStdin) return std::nullopt;
    if (!flags.accessTokenFile.empty() && flags.accessTokenStdin) {
        return fail("-access-token-file 与 -access-token-stdin 只能使用一个");
    }
    std::string text;
    if (flags.accessTokenStdin) {
        text = TRY(readToEnd(STDIN_FILENO, "/dev/stdin"));
    } else {
        text = TRY(readWholeFile(flags.accessTokenFile));
    }
    // Surrounding whitespace, such as the file's trailing newline, is not part of the token. A
    // source that holds only whitespace is an error.
    const std::string token(trimSpace(text));
    if (token.empty()) return fail("访问令牌为空");
    return std::optional<std::string>(token);
}

}  // namespace

// Without -release-file this returns an empty pointer. Otherwise the file is opened and checked
// here, so a rejected file ends run before anything listens.
Result<std::shared_ptr<const ReleaseFile>> openReleaseFile(const Flags& flags) {
    if (flags.releaseFile.empty()) return std::shared_ptr<const ReleaseFile>();
    logInfo("检查发布文件", {"path=" + flags.releaseFile});
    auto release = TRY(ReleaseFile::open(flags.releaseFile));
    logInfo("使用发布文件安装，不连接发布服务", {"path=" + flags.releaseFile});
    return release;
}

Status run(const std::vector<std::string>& args, const RunObserver& observer) {
    std::string complaints;
    auto flags = parseFlags(args, complaints);
    // Written even on success, when complaints is empty.
    writeAll(LogStream::Stderr, complaints);
    if (!flags) return fail(flags.error());
    const auto releaseFile = TRY(openReleaseFile(*flags));

    Config initial;
    initial.TargetDir = flags->targetDir;

    auto process = std::make_shared<ServerProcess>();
    process->targetDir = flags->targetDir;
    // Read before the app and server are created, so a bad token source fails run without a
    // listener.
    const std::optional<std::string> accessToken = TRY(readAccessToken(*flags));
    process->app = newWebApp(initial);
    process->app->accessToken = accessToken;
    process->app->releaseFile = releaseFile;
    HttpServerOptions serverOptions;
    serverOptions.workers = kServerWorkers;
    process->server = std::make_unique<HttpServer>(process->app->routes(), serverOptions);

    // The hooks keep only weak pointers: the app lives inside the process, so a strong pointer
    // would keep the process alive from within. A hook called after the process is gone does
    // nothing.
    std::weak_ptr<ServerProcess> weak = process;
    // Runs on the server's worker that answers POST /shutdown: stopping never waits, and the
    // server finishes that reply before serve() returns.
    process->app->shutdown = [weak] {
        if (auto alive = weak.lock()) alive->server->stop();
    };
    process->app->afterInstall = [weak](const std::string& startCommand) {
        auto alive = weak.lock();
        if (!alive) return;
        bool expected = false;
        // Only the first successful call starts a hand-over; later calls return at once.
        if (!alive->handoverStarted.compare_exchange_strong(expected, true)) return;
        MutexLock lock(alive->mu);
        // The thread gets a raw pointer; the ServerProcess destructor joins that thread before any
        // member is destroyed.
        ServerProcess* owner = alive.get();
        alive->handoverThread =
            std::thread([owner, startCommand] { owner->handover(startCommand); });
    };

    if (accessToken) logInfo("访问令牌已启用：向导只回应持有令牌的浏览器");
    // Checks the configuration the app loaded from the target directory.
    if (needsReleaseServiceSettings(process->app->snapshot().config)) {
        // Said before the operator fills in the form, not when it is submitted.
        logWarn("安装目录尚未写入发布服务设置，请先执行 vx-handoff seed",
                {fmt::format("command=vx-handoff seed -dir {} -server-url URL -access-key KEY "
                             "-secret-stdin",
                             flags->targetDir.empty() ? "." : flags->targetDir)});
    }
    logInfo("安装器已启动", {"addr=" + flags->addr, "targetDir=" + flags->targetDir});
    writeAll(LogStream::Stdout, fmt::format("打开安装页面：{}\n", wizardURL(flags->addr)));
    writeAll(LogStream::Stdout, otherAddressLines(flags->addr, accessToken.has_value()));

    // Returns once the server has stopped, or with the listen or accept error.
    TRY(listenAndServe(*process, flags->addr, observer));

    // Without a hand-over, run returns at once; with one, it waits until the start command has run
    // and handover has set the flag.
    if (process->handoverStarted.load()) {
        MutexLock lock(process->mu);
        while (!process->handoverDone) process->mu.wait(process->changed);
    }
    return {};
}

// Writes a release file for a machine without a network; the exit status of the process.
int runExport(const Flags& flags) {
    // Release service settings come from the target directory, read through the initial snapshot
    // of a fresh web app; the export stops before any download if they are missing.
    Config initial;
    initial.TargetDir = flags.targetDir;
    const Config seeded = newWebApp(initial)->snapshot().config;
    if (needsReleaseServiceSettings(seeded)) {
        logError("导出发布文件失败",
                 Error(fmt::format("安装目录 {} 尚未写入发布服务设置，请先执行 vx-handoff seed",
                                   flags.targetDir)));
        return 1;
    }
    StopSignals stopSignals;
    // Progress is drawn as a terminal display only when standard error is a terminal.
    TerminalProgress progress(::isatty(STDERR_FILENO) == 1);
    const auto notify = [&progress](const std::string& kind, const std::string& message,
                                    const std::string& detail) {
        // Download events update the progress display, warnings show their detail with a prefix,
        // and any other kind shows its message.
        if (kind == "download") return progress.download(detail);
        progress.line(kind == "warning" ? "警告：" + detail : message);
    };
    // The predicate returns true while work may go on, and false once a stop signal has arrived,
    // which cancels the export.
    const CancelToken cancel(std::stop_token(), [&stopSignals] { return !stopSignals.stopped(); });
    auto exported = exportRelease({flags.exportRelease, seeded, {}}, notify, cancel);
    // Ends any open progress line so that the log or result lines start on a fresh line.
    progress.endOpenLine();
    if (!exported) {
        logError("导出发布文件失败", exported.error());
        return 1;
    }
    writeAll(LogStream::Stdout,
             fmt::format("发布文件已写入：{}\nSHA-256：{}\n", flags.exportRelease, *exported));
    return 0;
}

// Exit codes: 1 when the wizard fails, 2 for an invalid -start, and kUnattendedRefused for a
// rejected release file; export and unattended runs return their own status.
int installerMain(int argc, char** argv) {
    // A browser that goes away mid-stream must not end the installer.
    std::signal(SIGPIPE, SIG_IGN);
    logInfo("安装器版本", {kVersion});
    // Skips the program name, and copes with an empty argv.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string complaints;
    // Parsed here only to choose the route. These complaints are dropped, because run parses the
    // same arguments again and prints its own.
    auto parsed = parseFlags(args, complaints);
    if (parsed && !parsed->exportRelease.empty()) return runExport(*parsed);
    if (auto flags = parsed; flags && !flags->answers.empty()) {
        const auto mode = startModeNamed(flags->start);
        if (!mode) {
            writeAll(LogStream::Stderr,
                     fmt::format("invalid value \"{}\" for flag -start: 只能是 background、wait 或 "
                                 "none\n{}",
                                 flags->start, usageText()));
            return 2;
        }
        auto releaseFile = openReleaseFile(*flags);
        if (!releaseFile) {
            logError("发布文件被拒绝", releaseFile.error());
            return kUnattendedRefused;
        }
        return runUnattended({flags->answers, flags->answersInsecureOk, flags->showPassword,
                              flags->targetDir, *mode, *releaseFile});
    }
    // Bad flags also end up here, and run reports them to standard error.
    auto result = run(args);
    if (!result) {
        logError("启动安装器失败", result.error());
        return 1;
    }
    return 0;
}

}  // namespace vx

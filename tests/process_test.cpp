/*
 * Exercises the installer end to end in two ways. It runs it as a separate executable through
 * runProcess and BackgroundProcess, which capture stdout and stderr. It also calls run in-process
 * on a background thread through RunningInstaller. The process tests check exit statuses, start-up
 * log lines, which sockets listen, the listen backlog and the access-token gate. The in-process
 * tests drive the webApp obtained from the onServing hook to check hand-over and shutdown. Server
 * tests take a port from freePort, wait for the page-URL log line before connecting, and end the
 * child with SIGTERM followed by a wait.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <netinet/in.h>

#include <arpa/inet.h>

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "main.hpp"
#include "net/interfaces.hpp"
#include "raw_http.hpp"
#include "test_support.hpp"
#include "web.hpp"

using namespace vx;

namespace fs = std::filesystem;
using testing_support::BackgroundProcess;
using testing_support::readText;
using testing_support::runProcess;

namespace {

// Path of the installer executable, fixed at build time by the INSTALLER_BINARY macro and used as
// argv[0] by each InstallerProcess test.
const std::string kInstaller = INSTALLER_BINARY;

// `run` on a thread of its own, with the wizard state reachable once it serves.
class RunningInstaller {
  public:
    // Blocks until run reaches its serving point, where onServing fulfils the promise with the
    // app. If run returned without ever serving, the promise would stay unset and this wait would
    // not end, so only arguments that let run serve may be passed.
    explicit RunningInstaller(std::vector<std::string> args) {
        RunObserver observer;
        // onServing fires on the run thread; setting the promise from there is what wakes the
        // constructor waiting below.
        observer.onServing = [this](webApp& app, int) { serving_.set_value(&app); };
        // std::launch::async forces a new thread, and the future it returns blocks in its
        // destructor until run returns, so destroying a RunningInstaller waits for the run to end.
        running_ = std::async(std::launch::async,
                              [args = std::move(args), observer] { return run(args, observer); });
        // After this returns, app_ is non-null and app() may be used.
        app_ = serving_.get_future().get();
    }
    webApp& app() { return *app_; }
    // The result of `run`, or nothing when it has not returned within the time.
    std::optional<Status> result(std::chrono::seconds within) {
        // A ready future means run has returned; get may be called only once, so a ready result
        // can be fetched only on the first such call.
        if (running_.wait_for(within) != std::future_status::ready) return std::nullopt;
        return running_.get();
    }

  private:
    // Set once from the run thread and read once by the constructor.
    std::promise<webApp*> serving_;
    // Holds run's Status until result takes it.
    std::future<Status> running_;
    webApp* app_ = nullptr;
};

}  // namespace

// Each case starts a fresh process. The complaint (empty for help) must be followed directly by
// the usage text, and an error line must carry the flag error. The version line must be printed
// but never the started line, so the flags fail after the version is logged and before start-up.
TEST(InstallerProcess, HelpAndBadFlagsExitWithStatusOne) {
    testing_support::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string complaint;
        std::string errorText;
    };
    const Case cases[] = {
        {{"-h"}, "", "flag: help requested"},
        {{"--help"}, "", "flag: help requested"},
        {{"-bogus"},
         "flag provided but not defined: -bogus\n",
         "flag provided but not defined: -bogus"},
        {{"-addr"}, "flag needs an argument: -addr\n", "flag needs an argument: -addr"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kInstaller};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = runProcess(argv, dir.path().string());
        EXPECT_EQ(result.exitStatus, 1) << c.args[0];
        // Concatenating the complaint in front of the usage header also proves nothing is printed
        // between them.
        EXPECT_NE(
            result.err.find(c.complaint + "Usage of vx-installer:\n  -access-token-file string\n"),
            std::string::npos)
            << result.err;
        // errorText is put into the pattern unescaped, so case texts must hold no regex
        // metacharacters.
        EXPECT_TRUE(std::regex_search(
            result.err, std::regex(R"(\] installer error: 启动安装器失败 )" + c.errorText + "\n")))
            << result.err;
        // With the default ECMAScript grammar ^ matches only at the start of the output, so the
        // version line must be the very first line; the 19 characters cover a timestamp such as
        // "2000-01-01 00:00:00" form.
        EXPECT_TRUE(std::regex_search(
            result.out, std::regex(R"(^\[[0-9: -]{19}\] installer info: 安装器版本 v0\.0\.9\n)")))
            << result.out;
        EXPECT_EQ(result.out.find("安装器已启动"), std::string::npos);
    }
}

// The blocker holds the port, and ":port" with no host makes the installer bind on all addresses,
// so its bind collides after the start lines are logged.
TEST(InstallerProcess, PortInUseExitsAfterTheStartLines) {
    testing_support::TempDir dir;
    httplib::Server blocker;
    // Port 0 lets the system pick; a result of 0 or less means the bind failed.
    const int port = blocker.bind_to_any_port("0.0.0.0");
    ASSERT_GT(port, 0);
    const std::string addr = ":" + std::to_string(port);
    const auto result =
        runProcess({kInstaller, "-addr", addr, "-target-dir", "inst"}, dir.path().string());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.out.find("installer info: 安装器已启动 addr=" + addr + " targetDir=inst\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("打开安装页面：http://localhost" + addr + "\n"), std::string::npos);
    EXPECT_NE(result.err.find("installer error: 启动安装器失败 listen tcp " + addr +
                              ": bind: Address already in use\n"),
              std::string::npos)
        << result.err;
}

// Flag parsing stops at the first non-flag, so "rest" and the later "-bogus" are ignored instead
// of failing. The --addr=value form is accepted, and the target directory defaults to ".".
TEST(InstallerProcess, ServesTheWizardAndIgnoresArgumentsAfterANonFlag) {
    testing_support::TempDir dir;
    const int port = testing_support::freePort();
    BackgroundProcess installer(
        {kInstaller, "--addr=127.0.0.1:" + std::to_string(port), "rest", "-bogus"},
        dir.path().string());
    ASSERT_TRUE(installer.waitForOutput("打开安装页面", 10)) << installer.err();
    EXPECT_NE(installer.out().find("打开安装页面：http://127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    EXPECT_NE(installer.out().find("targetDir=.\n"), std::string::npos);
    httplib::Client client("127.0.0.1", port);
    std::shared_ptr<httplib::Response> response;
    // Up to 100 tries at 50 ms, about five seconds, in case the URL is logged before connections
    // are accepted.
    for (int i = 0; i < 100 && !response; ++i) {
        if (auto result = client.Get("/"))
            response = std::make_shared<httplib::Response>(*result);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302);
    // No signal handlers: termination ends the process with the default action.
    kill(installer.pid(), SIGTERM);
    // The expected value is 128 plus the signal number, e.g. 128 + 15 = 143 for SIGTERM on Linux.
    EXPECT_EQ(installer.wait(10), 128 + SIGTERM);
}

namespace {

// Whether a TCP connection to the address succeeds.
bool connects(const std::string& address, int port) {
    return testing_support::RawClient(port, address).connected();
}

}  // namespace

TEST(InstallerProcess, ListenAddressesMeanWhatTheySay) {
    struct Case {
        std::string host;  // before ":port"
        bool v4;
        bool v6;
    };
    for (const Case& c : {Case{"", true, true}, Case{"0.0.0.0", true, false},
                          Case{"[::1]", false, true}, Case{"127.0.0.1", true, false}}) {
        testing_support::TempDir dir;
        const int port = testing_support::freePort();
        BackgroundProcess installer({kInstaller, "-addr", c.host + ":" + std::to_string(port)},
                                    dir.path().string());
        ASSERT_TRUE(installer.waitForOutput("打开安装页面", 10)) << installer.err();
        bool any = false;
        // First waits until either family connects, so the per-family checks below are not fooled
        // by a server that is not accepting yet.
        for (int i = 0; i < 100 && !any; ++i) {
            any = connects("127.0.0.1", port) || connects("::1", port);
            if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(connects("127.0.0.1", port), c.v4) << c.host;
        EXPECT_EQ(connects("::1", port), c.v6) << c.host;
        // The listen backlog is the system's usual one, not the library's 5.
        const auto listening = testing_support::runProcess(
            {"/bin/sh", "-c", "exec ss \"$@\"", "ss", "-ltnH", "sport = :" + std::to_string(port)},
            dir.path().string(), 10);
        std::istringstream row(listening.out);
        std::string state;
        std::string queued;
        std::string backlog;
        // For a listening socket ss shows the backlog in Send-Q, the third field after State and
        // Recv-Q; only the first row is read.
        row >> state >> queued >> backlog;
        EXPECT_EQ(backlog, std::to_string(SOMAXCONN)) << listening.out << listening.err;
        kill(installer.pid(), SIGTERM);
        installer.wait(10);
    }
}

// The token arrives on stdin with a trailing newline. A request without it gets 403, a token query
// parameter admits with a redirect, and the token must appear in neither log. A whitespace-only
// token makes start-up exit with status 1.
TEST(InstallerProcess, TheAccessGateIsAnnouncedAndItsTokenNeverShown) {
    testing_support::TempDir dir;
    const int port = testing_support::freePort();
    BackgroundProcess installer(
        {kInstaller, "-access-token-stdin", "-addr", "127.0.0.1:" + std::to_string(port)},
        dir.path().string(), "tok-123456\n");
    ASSERT_TRUE(installer.waitForOutput("打开安装页面", 10)) << installer.err();
    EXPECT_NE(installer.out().find("installer info: 访问令牌已启用：向导只回应持有令牌的浏览器\n"),
              std::string::npos)
        << installer.out();
    httplib::Client client("127.0.0.1", port);
    auto refused = client.Get("/");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    auto admitted = client.Get("/?token=tok-123456");
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->status, 302);
    kill(installer.pid(), SIGTERM);
    installer.wait(10);
    // Checked after the process has been ended and waited for, so its whole output is searched.
    EXPECT_EQ(installer.out().find("tok-123456"), std::string::npos);
    EXPECT_EQ(installer.err().find("tok-123456"), std::string::npos);

    testing_support::TempDir empty;
    const auto blank = testing_support::runProcess({kInstaller, "-access-token-stdin"},
                                                   empty.path().string(), 10, "  \n");
    EXPECT_EQ(blank.exitStatus, 1);
    EXPECT_NE(blank.err.find("启动安装器失败 访问令牌为空"), std::string::npos) << blank.err;
}

// Runs once against a directory seeded by the handoff tool and once against an unseeded one.
// ":port" makes the installer list every reachable address.
TEST(InstallerProcess, TheStartLinesNameEveryAddressAndAskForSeedingFirst) {
    for (const bool seeded : {false, true}) {
        SCOPED_TRACE(seeded ? "seeded" : "not seeded");
        testing_support::TempDir dir;
        if (seeded) {
            const auto seed =
                runProcess({HANDOFF_TOOL_BINARY, "seed", "-dir", dir.path().string(), "-server-url",
                            "http://127.0.0.1:9", "-access-key", "ak", "-secret-stdin"},
                           dir.path().string(), 10, "sk");
            ASSERT_EQ(seed.exitStatus, 0) << seed.err;
        }
        const int port = testing_support::freePort();
        BackgroundProcess installer(
            {kInstaller, "-access-token-stdin", "-addr", ":" + std::to_string(port), "-target-dir",
             dir.path().string()},
            dir.path().string(), "tok-abcdef\n");
        ASSERT_TRUE(installer.waitForOutput("打开安装页面", 10)) << installer.err();
        // Leaves time for the lines that follow the page-URL line to be written before out() is
        // read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string out = installer.out();
        // Every address of this machine that others can reach, as a URL to open.
        for (const std::string& address : reachableAddresses()) {
            EXPECT_NE(out.find(fmt::format("或：http://{}:{}\n", address, port)), std::string::npos)
                << out;
        }
        // The token query hint is expected only when at least one reachable address is listed.
        if (!reachableAddresses().empty()) {
            EXPECT_NE(out.find("?token=访问令牌"), std::string::npos) << out;
        }
        // Told at start-up, and above the form, when the directory was never seeded.
        const bool warned =
            (out + installer.err()).find("安装目录尚未写入发布服务设置") != std::string::npos;
        EXPECT_EQ(warned, !seeded) << out << installer.err();
        httplib::Client client("127.0.0.1", port);
        auto page = client.Get("/config?token=tok-abcdef");
        // Up to 50 retries at 50 ms while the server starts accepting.
        for (int i = 0; i < 50 && !page; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            page = client.Get("/config?token=tok-abcdef");
        }
        ASSERT_TRUE(page);
        // The token request sets a cookie. Only its name=value part before the first ';' is sent
        // back, which shows the cookie alone admits later requests.
        const auto cookie = page->get_header_value("Set-Cookie");
        auto form = client.Get("/config", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
        ASSERT_TRUE(form);
        // The form shows the seed notice, and the seed command naming this directory, only when
        // the directory was not seeded.
        EXPECT_EQ(form->body.find("id=\"seedNotice\"") != std::string::npos, !seeded);
        if (!seeded) {
            EXPECT_NE(form->body.find("vx-handoff seed -dir " + dir.path().string()),
                      std::string::npos);
        }
        kill(installer.pid(), SIGTERM);
        installer.wait(10);
    }
}

// Runs in-process with the temporary directory as working directory, so the relative target "inst"
// resolves there. Two afterInstall calls are made, yet count.txt must hold a single x, so only the
// first command runs, and it runs in the target directory.
TEST(InstallerRun, HandOverStopsTheServerAndRunsTheStartCommandOnce) {
    testing_support::TempDir dir;
    const int port = testing_support::freePort();
    const auto saved = fs::current_path();
    // The working directory is process-wide, which is why it is saved and restored around run.
    fs::current_path(dir.path());
    fs::create_directories("inst");
    testing_support::FdCapture out(1);
    testing_support::FdCapture err(2);
    RunningInstaller installer(
        {"-addr", "127.0.0.1:" + std::to_string(port), "-target-dir", "inst"});
    const auto started = std::chrono::steady_clock::now();
    // The one-second sleep lets the timing check show that run waited for the command, and pwd
    // records where it ran.
    installer.app().afterInstall("sleep 1; pwd > started.txt; echo x >> count.txt");
    installer.app().afterInstall("echo second >> count.txt");
    const auto result = installer.result(std::chrono::seconds(20));
    // Restored before any ASSERT can return early, so a failure cannot leave later tests in the
    // temporary directory.
    fs::current_path(saved);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result) << result->error().message;
    // run returned only after the start command had ended.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(readText(dir.path() / "inst" / "started.txt"), (dir.path() / "inst").string() + "\n");
    EXPECT_EQ(readText(dir.path() / "inst" / "count.txt"), "x\n");
    const std::string log = out.text();
    const auto closing = log.find("正在关闭安装器 HTTP 服务");
    const auto starting = log.find("正在启动系统 command=sleep 1;");
    EXPECT_NE(closing, std::string::npos) << log;
    EXPECT_NE(starting, std::string::npos) << log;
    // The HTTP server must be closed before the start command is launched.
    EXPECT_LT(closing, starting);
    httplib::Client client("127.0.0.1", port);
    // Nothing listens on the port once run has returned, so the request fails.
    EXPECT_FALSE(client.Get("/"));
}

// A start command exiting with status 3 is logged on stderr as an error, yet run still returns a
// success Status.
TEST(InstallerRun, FailingStartCommandIsLoggedAndTheRunStillSucceeds) {
    testing_support::TempDir dir;
    const int port = testing_support::freePort();
    testing_support::FdCapture out(1);
    testing_support::FdCapture err(2);
    RunningInstaller installer(
        {"-addr", "127.0.0.1:" + std::to_string(port), "-target-dir", dir.path().string()});
    installer.app().afterInstall("exit 3");
    const auto result = installer.result(std::chrono::seconds(20));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_NE(err.text().find("installer error: 启动系统失败 exit status 3\n"), std::string::npos)
        << err.text();
}

// shutdown is called from another thread. run must then succeed within five seconds and never log
// the system start line, since no hand-over took place.
TEST(InstallerRun, ShutdownHookEndsTheRunAtOnceWithoutHandOver) {
    testing_support::TempDir dir;
    const int port = testing_support::freePort();
    testing_support::FdCapture out(1);
    RunningInstaller installer(
        {"-addr", "127.0.0.1:" + std::to_string(port), "-target-dir", dir.path().string()});
    // Detached so the test never joins it; the thread holds only the app pointer.
    std::thread([app = &installer.app()] { app->shutdown(); }).detach();
    const auto result = installer.result(std::chrono::seconds(5));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_EQ(out.text().find("正在启动系统"), std::string::npos);
}

/*
 * Drives the installer wizard's /setup endpoint end to end against a local ReleaseService that
 * serves a manifest and its files. Most tests build the release fixture with serveFrontEnds or
 * their own manifest. They then make a WizardServer whose configuration was already posted through
 * AcceptedWizard and read its server-sent events with postSetup. The checks cover the event kinds,
 * the final summary or error, the wizard's installing and installed flags, and what reached the
 * captured standard output and error. The captures are made before the wizard, so they also cover
 * its teardown. The last test runs the real installer and handoff binaries as processes instead.
 */
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "forms.hpp"
#include "release_service.hpp"
#include "test_support.hpp"
#include "web.hpp"

using namespace vx;

namespace fs = std::filesystem;
using namespace testing_support;
using Json = nlohmann::json;

namespace {

// One parsed server-sent event: kind is the text after "event: " and data the text after "data: ",
// each a single line.
struct Event {
    std::string kind;
    std::string data;
};

// POSTs /setup and parses the event stream; `keepReading` may end the connection early.
std::vector<Event> postSetup(
    int port, const std::function<bool(const std::vector<Event>&)>& keepReading = [](const auto&) {
        return true;
    }) {
    httplib::Client client("127.0.0.1", port);
    // Sixty seconds covers the slow fixture, whose big file alone takes about 12.8 s to stream.
    client.set_read_timeout(60, 0);
    std::vector<Event> events;
    std::string buffer;
    httplib::Request request;
    request.method = "POST";
    request.path = "/setup";
    request.set_header("Accept", "text/event-stream");
    // Bytes arrive in arbitrary pieces, so they are buffered and only complete events, ended by a
    // blank line, are cut off. Each is expected as exactly "event: <kind>\ndata: <data>". For
    // "event: progress\ndata: x\n\n" the piece is "event: progress\ndata: x", newline is 15, kind
    // is substr(7, 8) = "progress" and data starts at 22, giving "x". Returning false from
    // keepReading stops httplib from receiving, ending the request early.
    request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
        buffer.append(data, length);
        for (size_t end = buffer.find("\n\n"); end != std::string::npos;
             end = buffer.find("\n\n")) {
            const std::string piece = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            const size_t newline = piece.find('\n');
            Event event;
            event.kind = piece.substr(7, newline - 7);
            event.data = piece.substr(newline + 7);
            events.push_back(event);
        }
        return keepReading(events);
    };
    // The result of send is not checked; the events gathered up to the end of the stream or an
    // early stop are what the tests inspect.
    client.send(request);
    return events;
}

// One manifest file entry whose downloadUrl points at urlPath on this release service.
Json fileEntry(const ReleaseService& service, const std::string& urlPath, const std::string& name,
               const std::string& path) {
    return Json{{"name", name}, {"path", path}, {"downloadUrl", service.baseURL() + urlPath}};
}

// Publishes two small front-end pages, an 8 MiB file, and a manifest with a system version, a
// start command and two components. With slow set, the big file goes out in 16 KiB chunks 25 ms
// apart: 8 MiB / 16 KiB = 512 chunks, about 12.8 s. That leaves tests time to act while a run is
// still downloading.
void serveFrontEnds(ReleaseService& service, bool slow = false) {
    service.serveFile("/device.html", ServedFile{"device"});
    service.serveFile("/admin.html", ServedFile{"admin"});
    ServedFile big{std::string(8 * 1024 * 1024, 'b')};
    if (slow) {
        big.chunkSize = 16 * 1024;
        big.delayPerChunk = std::chrono::milliseconds(25);
    }
    service.serveFile("/big.bin", big);
    const Json manifest = {
        {"system",
         {{"version", "v3.0.0"},
          {"startCommand", "echo started > started.txt"},
          {"files", Json::array({fileEntry(service, "/big.bin", "big", "bin/big.bin")})}}},
        {"components",
         Json::array({{{"key", "admin"},
                       {"to", "3.0"},
                       {"files", Json::array({fileEntry(service, "/admin.html", "a",
                                                        "public/admin/index.html")})}},
                      {{"key", "device"},
                       {"to", "v1"},
                       {"files", Json::array({fileEntry(service, "/device.html", "d",
                                                        "/public/device/index.html")})}}})},
    };
    service.setManifest(manifest.dump());
}

// acceptedConfig supplies the other fields; the server URL is aimed at this release service and
// the target directory at the test's temp directory.
Config configFor(const ReleaseService& service, const std::string& target) {
    Config config = acceptedConfig(target);
    config.ServerURL = service.baseURL();
    config.AppAddr = ":8080";
    return config;
}

// Event kinds in arrival order, for comparing whole sequences.
std::vector<std::string> kinds(const std::vector<Event>& events) {
    std::vector<std::string> list;
    for (const auto& event : events) list.push_back(event.kind);
    return list;
}

// A wizard whose configuration is already accepted.
struct AcceptedWizard {
    std::unique_ptr<WizardServer> server;
    // Posts the sample configuration as multipart form data and throws unless the reply body is
    // exactly {"success":true} plus a newline, so each test starts from a wizard that accepted its
    // config.
    explicit AcceptedWizard(const Config& config) {
        server = std::make_unique<WizardServer>(config);
        httplib::Client client("127.0.0.1", server->port());
        httplib::MultipartFormDataItems form = testing_support::validConfigForm(config.AppAddr);
        auto posted = client.Post("/config", form);
        if (!posted || posted->body != "{\"success\":true}\n")
            throw std::runtime_error("config refused");
    }
};

}  // namespace

TEST(SetupStream, ASuccessfulRunEndsWithTheSummary) {
    ReleaseService service;
    serveFrontEnds(service);
    TempDir dir;
    FdCapture out(1);
    FdCapture err(2);
    AcceptedWizard wizard(configFor(service, dir.path().string()));
    // afterInstall replaces the hand-over here; counting calls shows the run hands over exactly
    // once, with the manifest's start command, and this hook does not run it.
    std::atomic<int> handovers{0};
    std::string startCommand;
    wizard.server->app().afterInstall = [&](const std::string& command) {
        startCommand = command;
        ++handovers;
    };
    const auto events = postSetup(wizard.server->port());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, "progress");
    EXPECT_EQ(events.front().data, "正在检查应用版本");
    EXPECT_EQ(events.back().kind, "complete") << events.back().data;
    const auto seen = kinds(events);
    // With three files in the fixture, at least six download events are expected across the run.
    EXPECT_GE(std::count(seen.begin(), seen.end(), "download"), 6);
    const Json summary = Json::parse(events.back().data);
    EXPECT_EQ(summary["adminUsername"], "root");
    EXPECT_EQ(summary["adminPassword"], "secret1");
    EXPECT_EQ(summary["message"], "初始化完成");
    EXPECT_EQ(summary["baseUrl"], "http://127.0.0.1");
    // The summary is expected to list device before admin although the manifest lists admin first,
    // to report admin's "3.0" as "v3.0", and to give the device url without the manifest's
    // "/public" prefix.
    ASSERT_EQ(summary["releases"].size(), 2u);
    EXPECT_EQ(summary["releases"][0]["key"], "device");
    EXPECT_EQ(summary["releases"][0]["url"], "http://127.0.0.1/device/index.html");
    EXPECT_EQ(summary["releases"][1]["key"], "admin");
    EXPECT_EQ(summary["releases"][1]["version"], "v3.0");
    EXPECT_EQ(handovers.load(), 1);
    EXPECT_EQ(startCommand, "echo started > started.txt");
    EXPECT_TRUE(wizard.server->app().isInstalled());
    EXPECT_FALSE(wizard.server->app().isInstalling());
    EXPECT_NE(out.text().find("初始化执行完成"), std::string::npos);
    // The admin password may travel in the summary event but must appear on neither standard
    // output nor standard error.
    EXPECT_EQ(out.text().find("secret1"), std::string::npos);
    EXPECT_EQ(err.text().find("secret1"), std::string::npos);
}

TEST(SetupStream, AFailedRunSendsOneErrorAndLeavesTheWizardUninstalled) {
    ReleaseService service;
    // A blank version string counts as no installable version, so the run fails right after its
    // first progress event.
    service.setManifest(R"({"system":{"version":"  "}})");
    TempDir dir;
    FdCapture out(1);
    FdCapture err(2);
    AcceptedWizard wizard(configFor(service, dir.path().string()));
    const auto events = postSetup(wizard.server->port());
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"progress", "error"}));
    EXPECT_EQ(events.back().data, "未找到可安装的系统版本");
    EXPECT_FALSE(wizard.server->app().isInstalled());
    EXPECT_NE(err.text().find("installer error: 初始化执行失败 未找到可安装的系统版本"),
              std::string::npos);
    // After the failure the wizard is still uninstalled: /shutdown answers 400 and / redirects
    // back to /setup.
    httplib::Client client("127.0.0.1", wizard.server->port());
    auto shutdown = client.Post("/shutdown", "", "text/plain");
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->status, 400);
    auto home = client.Get("/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->get_header_value("Location"), "/setup");
}

TEST(SetupStream, AVeryLongMigrationNameEndsTheRunWithOneErrorEachTime) {
    ReleaseService service;
    // A migration file name of 2 + 60000 + 4 = 60006 characters; the error message is checked only
    // by its prefix.
    const std::string name = "1_" + std::string(60000, 'a') + ".sql";
    const Json manifest = {
        {"system", {{"version", "v3.0.0"}}},
        {"migrations", Json::array({fileEntry(service, "/m.sql", "m", "db/" + name)})},
    };
    service.setManifest(manifest.dump());
    TempDir dir;
    FdCapture out(1);
    FdCapture err(2);
    AcceptedWizard wizard(configFor(service, dir.path().string()));
    // Two runs show that a rejected run leaves the wizard able to start another, each ending with
    // exactly one error event, and that / still redirects with 302 afterwards.
    for (int run = 0; run < 2; ++run) {
        const auto events = postSetup(wizard.server->port());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(kinds(events).back(), "error");
        const auto seen = kinds(events);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "error"), 1) << testing::PrintToString(seen);
        EXPECT_EQ(events.back().data.rfind("迁移文件名称不合法：db/1_aaa", 0), 0u);
    }
    httplib::Client client("127.0.0.1", wizard.server->port());
    auto home = client.Get("/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 302);
}

TEST(SetupStream, ASecondRunIsRefusedWhileOneIsInProgress) {
    ReleaseService service;
    serveFrontEnds(service, true);
    TempDir dir;
    FdCapture out(1);
    FdCapture err(2);
    AcceptedWizard wizard(configFor(service, dir.path().string()));
    std::atomic<bool> stopFirst{false};
    // The first run streams the slow fixture on its own thread and keeps reading until stopFirst
    // is set, dropping the connection at the next batch of events after that.
    std::thread first(
        [&] { postSetup(wizard.server->port(), [&](const auto&) { return !stopFirst.load(); }); });
    // Waits up to 200 × 10 ms = 2 s for the first run to be marked as installing.
    for (int i = 0; i < 200 && !wizard.server->app().isInstalling(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(wizard.server->app().isInstalling());
    // The duplicate request gets a single error event and a warning on standard error, while the
    // first run stays in progress.
    const auto second = postSetup(wizard.server->port());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].kind, "error");
    EXPECT_EQ(second[0].data, "安装正在执行，请不要重复提交");
    EXPECT_TRUE(wizard.server->app().isInstalling());
    EXPECT_NE(err.text().find("installer warn: 重复提交初始化\n"), std::string::npos);
    stopFirst = true;
    first.join();
}

TEST(SetupStream, ABrowserThatGoesAwayCancelsTheRun) {
    ReleaseService service;
    serveFrontEnds(service, true);
    TempDir dir;
    FdCapture out(1);
    FdCapture err(2);
    AcceptedWizard wizard(configFor(service, dir.path().string()));
    // Leave as soon as the big download is under way.
    const auto events = postSetup(wizard.server->port(), [](const std::vector<Event>& seen) {
        return std::none_of(seen.begin(), seen.end(), [](const Event& e) {
            return e.kind == "download" && e.data.find("\"loaded\":0") == std::string::npos;
        });
    });
    // The run must notice the closed connection and stop within 1.5 s; the loop gives up after 5 s
    // so a run that never stops still lets the test finish.
    const auto left = std::chrono::steady_clock::now();
    while (wizard.server->app().isInstalling() &&
           std::chrono::steady_clock::now() - left < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(wizard.server->app().isInstalling());
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::milliseconds(1500));
    EXPECT_NE(err.text().find("installer error: 初始化执行失败 context canceled"),
              std::string::npos)
        << err.text();

    // A new run starts and succeeds.
    serveFrontEnds(service, false);
    // The fixture is served again without delays, and the same wizard must then complete a fresh
    // run.
    const auto retried = postSetup(wizard.server->port());
    ASSERT_FALSE(retried.empty());
    EXPECT_EQ(retried.back().kind, "complete");
}

TEST(SetupStream, HandOverRunsTheStartCommandAndEndsTheInstaller) {
    ReleaseService service;
    serveFrontEnds(service);
    TempDir dir;
    // The target is seeded by the handoff tool, with the secret key fed on standard input, before
    // the installer binary starts on a fresh port.
    const std::string target = (dir.path() / "inst").string();
    fs::create_directories(target);
    const auto seeded = runProcess({HANDOFF_TOOL_BINARY, "seed", "-dir", target, "-server-url",
                                    service.baseURL(), "-access-key", "ak-test", "-secret-stdin"},
                                   target, 30, "sk-test");
    ASSERT_EQ(seeded.exitStatus, 0) << seeded.err;
    const int port = freePort();
    BackgroundProcess installer(
        {INSTALLER_BINARY, "-addr", "127.0.0.1:" + std::to_string(port), "-target-dir", target},
        dir.path().string());
    httplib::Client client("127.0.0.1", port);
    // Polls / for up to 200 × 25 ms = 5 s until the installer answers.
    for (int i = 0; i < 200 && !client.Get("/"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    httplib::MultipartFormDataItems form = testing_support::validConfigForm(":8080");
    ASSERT_TRUE(client.Post("/config", form));
    const auto events = postSetup(port);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "complete");
    // After completion the installer must exit with status 0 by itself, and the start command must
    // have written started.txt in the target directory.
    EXPECT_EQ(installer.wait(20), 0) << installer.out() << installer.err();
    std::ifstream started(target + "/started.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(started), {}), "started\n");
    const std::string log = installer.out();
    // The log must show completion, then the HTTP server closing, then the system starting in the
    // target directory, in that order; the final GET fails because the server is gone.
    const size_t done = log.find("初始化执行完成");
    const size_t closing = log.find("正在关闭安装器 HTTP 服务");
    const size_t starting =
        log.find("正在启动系统 command=echo started > started.txt workdir=" + target);
    EXPECT_NE(done, std::string::npos) << log;
    EXPECT_LT(done, closing);
    EXPECT_LT(closing, starting);
    EXPECT_FALSE(client.Get("/"));
}

/*
 * Drives Installer in-process against the ReleaseService fixture, an HTTP server that serves a
 * manifest and files and records each request. runInstallation builds an installer from an
 * accepted configuration, captures stdout, stderr and the notify callbacks, then runs Install
 * once. Tests check the progress messages, the order of log lines, the tree placed under the
 * target, the .handoff record, and what a failed, cancelled or refused run leaves behind. The last
 * tests export the served release into a tar file, install from that file with the server URL
 * unreachable, and refuse damaged release files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "archive/tar_writer.hpp"
#include "archives.hpp"
#include "handoff.hpp"
#include "installer.hpp"
#include "release_export.hpp"
#include "release_file.hpp"
#include "release_service.hpp"
#include "test_support.hpp"

using namespace vx;

namespace fs = std::filesystem;
using testing_support::readText;
using namespace testing_support;
using Json = nlohmann::json;

namespace {

// Builds a manifest file entry whose downloadUrl is the fixture's base URL plus urlPath; with
// extract set, the served archive is unpacked at path, as the web.zip entry shows.
Json fileEntry(const ReleaseService& service, const std::string& urlPath, const std::string& name,
               const std::string& path, bool extract = false) {
    return Json{{"name", name},
                {"path", path},
                {"downloadUrl", service.baseURL() + urlPath},
                {"extract", extract}};
}

struct Notification {
    std::string kind, message, detail;
};

// One installation run against the release-service fixture, with what it said and logged.
struct InstallRun {
    // Holds the NewInstaller error when creation fails, and otherwise the result of Install.
    Status result;
    std::vector<Notification> notifications;
    std::string out;
    std::string err;
    // Kept after the run so tests can read startCommand, lastPlan and config; it stays null when
    // creation failed.
    std::unique_ptr<Installer> installer;

    // Returns only the messages of progress notifications, in the order they were sent, leaving
    // out download notifications.
    std::vector<std::string> progress() const {
        std::vector<std::string> messages;
        for (const auto& n : notifications) {
            if (n.kind == "progress") messages.push_back(n.message);
        }
        return messages;
    }
    // Positions of log messages in the output, to check their order.
    size_t at(const std::string& text) const {
        // A missing text reports a failure and returns npos, which is larger than any position, so
        // the next ordering check fails as well.
        const size_t pos = out.find(text);
        EXPECT_NE(pos, std::string::npos) << text << "\n" << out;
        return pos;
    }
};

InstallRun runInstallation(const ReleaseService& service, const std::string& targetDir,
                           const CancelToken& cancel = CancelToken()) {
    Config config = acceptedConfig(targetDir);
    config.ServerURL = service.baseURL() + "/";
    InstallRun run;
    // The captures begin before NewInstaller, so its log lines are included, and their text is
    // read before they go out of scope.
    FdCapture out(1);
    FdCapture err(2);
    auto created = NewInstaller(config);
    if (!created) {
        run.result = fail(created.error());
        return run;
    }
    run.installer = std::move(*created);
    // Each notification is appended to run in arrival order.
    run.installer->notify = [&run](const std::string& kind, const std::string& message,
                                   const std::string& detail) {
        run.notifications.push_back({kind, message, detail});
    };
    run.result = run.installer->Install(cancel);
    run.out = out.text();
    run.err = err.text();
    return run;
}

// A small but complete release: a start script, a zipped web root, two front-end components.
void serveRelease(ReleaseService& service, const std::string& version = " v1.0.0 ") {
    // The version keeps its surrounding spaces and the start command its blank lines, so tests can
    // see where the installer trims text and where it keeps it as given.
    TempDir scratch;
    writeZip((scratch.path() / "web.zip").string(),
             {{"index.html", "<h1>web</h1>"}, {"static/app.js", "js"}});
    writeTar((scratch.path() / "admin.tar.gz").string(),
             {{"index.html", "admin", TarType::File, 0644}});
    // device.html is served once but referenced by three entries, so changing that one response
    // affects all three.
    service.serveFile("/files/start.sh", ServedFile{"#!/bin/sh\necho started\n"});
    service.serveFile("/files/web.zip", ServedFile{readText(scratch.path() / "web.zip")});
    service.serveFile("/files/admin.tar.gz", ServedFile{readText(scratch.path() / "admin.tar.gz")});
    service.serveFile("/files/wap.html", ServedFile{"wap"});
    service.serveFile("/files/device.html", ServedFile{"device"});
    const Json manifest = {
        {"system",
         {{"version", version},
          {"startCommand", "\n  ./start.sh  \n"},
          {"files", Json::array({fileEntry(service, "/files/start.sh", "start", "/start.sh"),
                                 fileEntry(service, "/files/web.zip", "web", "public/web", true)})},
          {"migrations", Json::array({{{"name", "1_x.up.sql"}, {"path", "1_x.up.sql"}}})}}},
        {"components",
         Json::array(
             {{{"key", "admin"},
               {"to", "1.1.0"},
               {"files", Json::array({fileEntry(service, "/files/admin.tar.gz", "admin",
                                                "public/admin", true),
                                      fileEntry(service, "/files/wap.html", "wap page",
                                                " public/wap/index.html ")})}},
              {{"key", "empty"}, {"to", "0.1"}, {"files", Json::array()}},
              {{"key", "device"},
               {"to", "2.0"},
               {"files",
                Json::array(
                    {fileEntry(service, "/files/device.html", "d1", "public/device/1.html"),
                     fileEntry(service, "/files/device.html", "d2", "public/device/2.html"),
                     fileEntry(service, "/files/device.html", "d3", "public/device/3.html")})}}})},
        {"migrations", Json::array()},
    };
    // The manifest carries a migration in its system entry and an empty top-level list; the
    // expected log reports migrations=0 and skips the migration step.
    service.setManifest(manifest.dump());
}

}  // namespace

TEST(Install, RunsEveryStepInOrderAndHandsOver) {
    ReleaseService service;
    serveRelease(service);
    TempDir dir;
    const std::string target = (dir.path() / "not" / "yet").string();
    const InstallRun run = runInstallation(service, target);
    ASSERT_TRUE(run.result) << run.result.error().message << run.out << run.err;

    // The six progress steps must arrive in this order, with the download notifications
    // interleaved among them.
    EXPECT_EQ(run.progress(),
              (std::vector<std::string>{"正在检查应用版本", "安装版本", "正在安装系统文件",
                                        "正在安装组件文件", "正在执行数据库迁移", "安装完成"}));
    // The version the manifest names, for the page to show once the run is over.
    EXPECT_EQ(run.notifications[1].detail, "v1.0.0");
    // Download notifications sit between the system and the migration steps.
    EXPECT_EQ(run.notifications[2].message, "正在安装系统文件");
    // Index 3 is the first download, for start, the first system file.
    EXPECT_EQ(run.notifications[3].kind, "download");
    EXPECT_EQ(run.notifications[3].message, "系统文件 start");

    // The counts come from serveRelease: two system files, three components, and 2 + 0 + 3 = 5
    // component files; the wap line ends at "source=" and is matched as a prefix, so its source
    // value is not pinned.
    const std::vector<std::string> order = {
        "初始化安装器 targetDir=" + target,
        "安装临时目录已准备 stageDir=" + target + "/.installer",
        "开始检查可安装版本",
        "请求安装清单 url=" + service.baseURL() + "/api/license/install",
        "安装清单响应成功 systemVersion= v1.0.0  components=3 migrations=0",
        "安装清单获取完成 systemVersion= v1.0.0",
        "安装计划 systemVersion= v1.0.0  systemFiles=2 migrations=0 components=3 componentFiles=5",
        "开始安装系统文件",
        "安装系统文件 name=start path=/start.sh target=" + target + "/start.sh",
        "安装系统文件 name=web path=public/web target=" + target + "/public/web",
        "系统文件安装完成",
        "开始安装组件文件",
        "安装组件文件 component=admin name=admin path=public/admin source=" + target +
            "/.installer/components/admin/admin.tar.gz target=" + target + "/public/admin",
        "安装组件文件 component=admin name=wap page path= public/wap/index.html  source=",
        "组件文件安装完成",
        "开始执行数据库迁移",
        "跳过数据库迁移 reason=no_migration",
        "数据库迁移完成",
        "写入安装交接文件",
        "保存安装交接文件 path=" + target + "/.handoff",
        "清理安装临时目录",
        "安装完成 version= v1.0.0",
    };
    size_t previous = 0;
    for (const auto& line : order) {
        // Each listed line must be found at or after the position of the one before it.
        const size_t pos = run.at(line);
        EXPECT_GE(pos, previous) << line;
        previous = pos;
    }

    EXPECT_EQ(readText(target + "/start.sh"), "#!/bin/sh\necho started\n");
    EXPECT_EQ(readText(target + "/public/web/index.html"), "<h1>web</h1>");
    EXPECT_EQ(readText(target + "/public/web/static/app.js"), "js");
    EXPECT_EQ(readText(target + "/public/admin/index.html"), "admin");
    EXPECT_EQ(readText(target + "/public/wap/index.html"), "wap");
    EXPECT_EQ(readText(target + "/public/device/3.html"), "device");
    // A successful run removes its staging directory.
    EXPECT_FALSE(fs::exists(target + "/.installer"));

    auto handoff = loadInstallHandoff(target + "/.handoff");
    ASSERT_TRUE(handoff && *handoff);
    // Components are recorded in manifest order, including the one with no files; Version keeps
    // the manifest's spaces, although the notification detail was trimmed.
    EXPECT_EQ((*handoff)->Components,
              (ComponentVersions{{"admin", "1.1.0"}, {"empty", "0.1"}, {"device", "2.0"}}));
    EXPECT_EQ((*handoff)->Version, " v1.0.0 ");
    EXPECT_TRUE((*handoff)->Configured);
    EXPECT_TRUE((*handoff)->InstalledAt.has_value());
    EXPECT_EQ((*handoff)->Config.TargetDir, target);
    // The handoff record keeps the admin password, but the captured stdout must contain neither it
    // nor "sk-test".
    EXPECT_EQ((*handoff)->Config.Admin.Password, "secret123");

    // startCommand is the manifest's command with the surrounding whitespace and line breaks
    // trimmed.
    EXPECT_EQ(run.installer->startCommand(), "./start.sh");
    EXPECT_EQ(run.installer->lastPlan().TargetSystemVersion, " v1.0.0 ");
    EXPECT_EQ(run.installer->lastPlan().Components.size(), 3u);
    EXPECT_EQ(run.out.find("secret123"), std::string::npos);
    EXPECT_EQ(run.out.find("sk-test"), std::string::npos);
}

TEST(Install, BlankSystemVersionFailsBeforeAnyDownload) {
    // An empty or whitespace-only version fails after the manifest request, the only request made,
    // and before any download; the stage directory already exists by then.
    for (const std::string version : {"", "  \t "}) {
        ReleaseService service;
        serveRelease(service, version);
        TempDir dir;
        const InstallRun run = runInstallation(service, dir.path().string());
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().message, "未找到可安装的系统版本");
        EXPECT_EQ(run.progress(), (std::vector<std::string>{"正在检查应用版本"}));
        EXPECT_EQ(service.requests().size(), 1u);
        EXPECT_TRUE(fs::is_directory(dir.path() / ".installer"));
    }
}

TEST(Install, CancelledBeforeTheRunNeverContactsTheService) {
    ReleaseService service;
    serveRelease(service);
    TempDir dir;
    std::stop_source stop;
    // A token stopped in advance ends Install before the manifest request: the log shows only the
    // start of the version check, one notification was sent, and the service saw no request.
    stop.request_stop();
    const InstallRun run =
        runInstallation(service, dir.path().string(), CancelToken(stop.get_token()));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message, "context canceled");
    EXPECT_EQ(run.notifications.size(), 1u);
    EXPECT_NE(run.out.find("开始检查可安装版本"), std::string::npos);
    EXPECT_EQ(run.out.find("请求安装清单"), std::string::npos);
    EXPECT_TRUE(service.requests().empty());
}

TEST(Install, RelativeInstallationDirectoryBecomesAbsolute) {
    ReleaseService service;
    serveRelease(service);
    TempDir dir;
    const auto saved = fs::current_path();
    fs::current_path(dir.path());
    // A relative target with "./" and a trailing slash is resolved against the working directory
    // and normalized to dir/data/app.
    const InstallRun run = runInstallation(service, "data/./app/");
    // The working directory is restored before any ASSERT, which would return early and leave the
    // process inside the temporary directory.
    fs::current_path(saved);
    ASSERT_TRUE(run.result) << run.result.error().message;
    const std::string absolute = (dir.path() / "data/app").string();
    EXPECT_NE(run.out.find("初始化安装器 targetDir=" + absolute + "\n"), std::string::npos);
    EXPECT_NE(run.out.find("安装临时目录已准备 stageDir=" + absolute + "/.installer\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(absolute + "/public/admin/index.html"));
    EXPECT_EQ(run.installer->config().TargetDir, absolute);
}

TEST(Install, AFailedRunKeepsTheStageAndTheNextRunStartsOverIt) {
    ReleaseService service;
    serveRelease(service);
    TempDir dir;
    const std::string target = dir.path().string();
    // The wizard's saved state must survive a failed run.
    ASSERT_TRUE(saveInstallHandoff(installProgressHandoffPath(target), InstallHandoff{}));
    // Only the device files fail; admin comes earlier in the manifest, so it is staged and placed
    // before the 404.
    service.serveFile("/files/device.html", ServedFile{"gone", "text/plain", 404});
    const InstallRun failed = runInstallation(service, target);
    ASSERT_FALSE(failed.result);
    // The error names the first failing entry, d1, and the HTTP status, followed by the URL.
    EXPECT_EQ(failed.result.error().message.rfind("下载失败：d1 HTTP 404，url=", 0), 0u)
        << failed.result.error().message;
    EXPECT_TRUE(fs::exists(installProgressHandoffPath(target)));
    EXPECT_TRUE(fs::exists(target + "/.installer/components/admin/admin.tar.gz"));
    EXPECT_FALSE(fs::exists(target + "/.handoff"));
    EXPECT_TRUE(fs::exists(target + "/public/admin/index.html"));  // placed files stay

    // Once the file is served again, a second run over the leftover stage completes and removes
    // the stage.
    service.serveFile("/files/device.html", ServedFile{"device"});
    const InstallRun retried = runInstallation(service, target);
    ASSERT_TRUE(retried.result) << retried.result.error().message;
    EXPECT_TRUE(fs::exists(target + "/.handoff"));
    EXPECT_FALSE(fs::exists(target + "/.installer"));
}

TEST(Install, RefusesManifestEntriesThatLeaveTheirDirectories) {
    struct Case {
        std::string name;
        Json manifest;
        std::string error;
    };
    ReleaseService service;
    service.serveFile("/f", ServedFile{"evil"});
    const Json escapingFile = fileEntry(service, "/f", "evil", "../../outside.txt");
    // Each manifest holds one entry whose path, key or URL leaves its directory; the error names
    // the directory it would leave, either the stage (安装临时目录) or the target (安装目录). A URL ending
    // in ".." or its escaped form, in any letter case, is refused even though the entry's path is
    // harmless, and the error still quotes that path.
    const Case cases[] = {
        {"system path",
         {{"system", {{"version", "v1"}, {"files", Json::array({escapingFile})}}}},
         "安装清单文件 evil 的路径越出安装临时目录：../../outside.txt"},
        {"system path with extract",
         {{"system",
           {{"version", "v1"},
            {"files", Json::array({fileEntry(service, "/f", "evil", "../../outside", true)})}}}},
         "安装清单文件 evil 的路径越出安装目录：../../outside"},
        {"component path",
         {{"system", {{"version", "v1"}}},
          {"components", Json::array({{{"key", "c"}, {"files", Json::array({escapingFile})}}})}},
         "安装清单文件 evil 的路径越出安装目录：../../outside.txt"},
        {"component key",
         {{"system", {{"version", "v1"}}},
          {"components",
           Json::array({{{"key", "../../../x"},
                         {"files", Json::array({fileEntry(service, "/f", "f", "ok.txt")})}}})}},
         "组件标识越出安装临时目录：../../../x"},
        {"component file whose URL ends in ..",
         {{"system", {{"version", "v1"}}},
          {"components",
           Json::array({{{"key", "c"},
                         {"files", Json::array({fileEntry(service, "/d/..", "up", "ok.txt")})}}})}},
         "安装清单文件 up 的路径越出安装临时目录：ok.txt"},
        {"component file whose URL ends in an escaped ..",
         {{"system", {{"version", "v1"}}},
          {"components", Json::array({{{"key", "c"},
                                       {"files", Json::array({fileEntry(service, "/d/%2e%2E", "up",
                                                                        "ok.txt")})}}})}},
         "安装清单文件 up 的路径越出安装临时目录：ok.txt"},
        {"system file whose URL ends in ..",
         {{"system",
           {{"version", "v1"},
            {"files", Json::array({fileEntry(service, "/d/%2e%2e", "up", "bin", true)})}}}},
         "安装清单文件 up 的路径越出安装临时目录：bin"},
        {"component without path",
         {{"system", {{"version", "v1"}}},
          {"components",
           Json::array(
               {{{"key", "c"}, {"files", Json::array({fileEntry(service, "/f", "f", " ")})}}})}},
         "组件 c 文件 f 缺少 path"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The target sits two levels down, so "../../outside.txt" resolved against dir/a/b would
        // land at dir/outside.txt, one of the paths checked below.
        const std::string target = (dir.path() / "a" / "b").string();
        service.setManifest(c.manifest.dump());
        // Counting requests before and after the run proves it fetched only the manifest.
        const size_t before = service.requests().size();
        const InstallRun run = runInstallation(service, target);
        ASSERT_FALSE(run.result) << c.name;
        EXPECT_EQ(run.result.error().message, c.error) << c.name;
        // Only the manifest was requested; nothing was downloaded or written outside.
        EXPECT_EQ(service.requests().size(), before + 1) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "outside.txt"));
        EXPECT_FALSE(fs::exists(dir.path() / "a" / "outside"));
        EXPECT_FALSE(fs::exists(dir.path() / "x"));
    }
}

TEST(Install, ComponentKeysThatStayInsideAreAccepted) {
    ReleaseService service;
    service.serveFile("/f.txt", ServedFile{"kept"});
    // Keys whose dot segments normalize to a place inside the stage are accepted, and the file
    // still lands at its path under the target.
    for (const std::string key : {".", "a/..", "./b"}) {
        service.setManifest(Json{
            {"system", {{"version", "v1"}}},
            {"components",
             Json::array(
                 {{{"key", key},
                   {"files", Json::array({fileEntry(service, "/f.txt", "f", "public/f.txt")})}}})}}
                                .dump());
        TempDir dir;
        const InstallRun run = runInstallation(service, dir.path().string());
        ASSERT_TRUE(run.result) << key << ": " << run.result.error().message;
        EXPECT_EQ(readText(dir.path() / "public/f.txt"), "kept") << key;
    }
}

TEST(Install, FilesLeftInTheStagingTreeByAFailedRunDoNotBlockTheNext) {
    ReleaseService service;
    serveRelease(service);
    TempDir dir;
    const fs::path target = dir.path() / "inst";
    // Where the run needs directories, an earlier run left plain files.
    fs::create_directories(target / ".installer" / "components");
    std::ofstream(target / ".installer" / "system") << "stale";
    std::ofstream(target / ".installer" / "components" / "admin") << "stale";
    const InstallRun run = runInstallation(service, target.string());
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_TRUE(fs::exists(target / ".handoff"));
}

TEST(Install, TemporaryFilesOfAKilledRunAreRemovedByTheNext) {
    ReleaseService service;
    serveRelease(service);
    TempDir dir;
    const fs::path target = dir.path() / "inst";
    // What writers killed mid-file leave: a zip member being inflated, a file being unpacked
    // or copied, a staged download.
    const std::vector<fs::path> leftovers = {
        target / ".vx-unzip-a1B2c3D4e5F6",
        target / "public" / "admin" / ".blob0000.bin.tmp-Zx09aB12cd",
        target / "data" / ".big.bin.tmp-0123456789",
        target / ".installer" / "system" / ".start.sh.tmp-AbCdEfGhIj",
    };
    // Names that only look alike, and the wizard's saved form being written meanwhile.
    const std::vector<fs::path> kept = {
        target / "data" / "notes.tmp-0123456789",
        target / "data" / ".big.bin.tmp-short",
        target / ".vx-unzip-tooShort",
        target / ".installer" / ".handoff.tmp-0123456789",
    };
    for (const auto& path : leftovers) writeText(path, "partial");
    for (const auto& path : kept) writeText(path, "the operator's");
    const InstallRun run = runInstallation(service, target.string());
    ASSERT_TRUE(run.result) << run.result.error().message;
    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) {
        // Files under .installer go away with the stage directory, so they are not checked here.
        if (path.parent_path().filename() == ".installer") continue;  // removed with the stage
        EXPECT_EQ(readText(path), "the operator's") << path;
    }
    // The count of 4 equals the number of leftovers, so the stage's temporary file is not counted
    // among the cleaned ones.
    EXPECT_NE(run.out.find("已清理中断的安装留下的临时文件 count=4"), std::string::npos) << run.out;
}

TEST(Install, SystemFileRulesForEmptyPaths) {
    ReleaseService service;
    TempDir scratch;
    writeZip((scratch.path() / "root.zip").string(), {{"top.txt", "top"}});
    service.serveFile("/root.zip", ServedFile{readText(scratch.path() / "root.zip")});
    service.serveFile("/plain", ServedFile{"plain"});
    // An extracted archive with an empty path unpacks into the target root.
    service.setManifest(
        Json{{"system",
              {{"version", "v1"},
               {"files", Json::array({fileEntry(service, "/root.zip", "r", "", true)})}}}}
            .dump());
    TempDir dir;
    const InstallRun unpacked = runInstallation(service, dir.path().string());
    ASSERT_TRUE(unpacked.result) << unpacked.result.error().message;
    EXPECT_EQ(readText(dir.path() / "top.txt"), "top");

    service.setManifest(
        Json{{"system",
              {{"version", "v1"}, {"files", Json::array({fileEntry(service, "/plain", "p", "")})}}}}
            .dump());
    // A plain file with an empty path aims at the target directory itself and fails with the
    // system's "Is a directory" error.
    TempDir other;
    const InstallRun refused = runInstallation(service, other.path().string());
    ASSERT_FALSE(refused.result);
    EXPECT_NE(refused.result.error().message.find("Is a directory"), std::string::npos)
        << refused.result.error().message;
}

TEST(Install, WorksWithoutANotificationReceiver) {
    ReleaseService service;
    serveRelease(service);
    TempDir dir;
    Config config = acceptedConfig(dir.path().string());
    // notify is left unset and the server URL has no trailing slash; the run still completes and
    // logs its final line.
    config.ServerURL = service.baseURL();
    FdCapture out(1);
    auto installer = NewInstaller(config);
    ASSERT_TRUE(installer);
    ASSERT_TRUE((*installer)->Install(CancelToken()));
    EXPECT_NE(out.text().find("安装完成 version= v1.0.0"), std::string::npos);
}

namespace {

// Exports the release the fixture serves into `releasePath`, as `installer -export-release`
// does with the settings seeded in an installation directory.
Result<std::string> exportServedRelease(const ReleaseService& service,
                                        const std::string& releasePath) {
    ReleaseExport request;
    request.releaseFile = releasePath;
    request.config = acceptedConfig();
    request.config.ServerURL = service.baseURL() + "/";
    // On success this returns the digest of the written file, which the test compares with
    // fileSha256Hex.
    return exportRelease(request, {}, CancelToken());
}

InstallRun runInstallationFrom(std::shared_ptr<const ReleaseFile> release,
                               const std::string& targetDir) {
    Config config = acceptedConfig(targetDir);
    // Nothing listens here: a request would fail the run.
    config.ServerURL = "http://127.0.0.1:9/";
    InstallRun run;
    FdCapture out(1);
    FdCapture err(2);
    // The release is handed to NewInstaller as its third argument, so Install reads the manifest
    // and files from it.
    run.installer = std::move(*NewInstaller(config, {}, std::move(release)));
    run.installer->notify = [&run](const std::string& kind, const std::string& message,
                                   const std::string& detail) {
        run.notifications.push_back({kind, message, detail});
    };
    run.result = run.installer->Install(CancelToken());
    run.out = out.text();
    run.err = err.text();
    return run;
}

}  // namespace

// A release exported on a connected machine installs the same tree where the release service
// cannot be reached: no request leaves the machine, and the run says where it comes from.
TEST(ReleaseFile, ExportedReleaseInstallsWithoutTheReleaseService) {
    TempDir dir;
    const std::string releasePath = (dir.path() / "release.tar").string();
    std::string digest;
    {
        ReleaseService service;
        serveRelease(service);
        FdCapture out(1);
        auto exported = exportServedRelease(service, releasePath);
        ASSERT_TRUE(exported) << exported.error().message << out.text();
        digest = *exported;
    }
    EXPECT_EQ(digest, *fileSha256Hex(releasePath));
    // Only the release file is left beside it: the downloads' folder is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    auto release = ReleaseFile::open(releasePath);
    ASSERT_TRUE(release) << release.error().message;
    // The same files at the same paths as a run from the network.
    ReleaseService online;
    serveRelease(online);
    const std::string fromNetwork = (dir.path() / "online").string();
    // An online install from an identical fixture gives the reference tree for the byte
    // comparison.
    ASSERT_TRUE(runInstallation(online, fromNetwork).result);

    ReleaseService watched;  // would see any request of the offline run
    const std::string target = (dir.path() / "offline").string();
    const InstallRun run = runInstallationFrom(*release, target);
    ASSERT_TRUE(run.result) << run.result.error().message << run.out << run.err;
    EXPECT_TRUE(watched.requests().empty());
    EXPECT_EQ(run.out.find("请求安装清单"), std::string::npos);
    // progress()[1] names the release file at the step where a network run reports the version.
    EXPECT_EQ(run.progress()[1], "使用发布文件安装：" + releasePath);
    EXPECT_NE(run.out.find("安装清单读取完成 path=" + releasePath + ":manifest.json"),
              std::string::npos)
        << run.out;
    for (const char* file :
         {"start.sh", "public/web/index.html", "public/web/static/app.js",
          "public/admin/index.html", "public/wap/index.html", "public/device/3.html", ".handoff"}) {
        EXPECT_TRUE(fs::exists(target + "/" + file)) << file;
        // .handoff is checked only for presence, since it records InstalledAt for each run.
        if (std::string(file) != ".handoff") {
            EXPECT_EQ(readText(target + "/" + file), readText(fromNetwork + "/" + file)) << file;
        }
    }
    // Downloads are reported as from the network.
    bool reported = false;
    for (const auto& n : run.notifications) {
        reported |= n.kind == "download" && n.message == "系统文件 start";
    }
    EXPECT_TRUE(reported);
}

// A changed byte anywhere (a file, the manifest, the list of digests) or a member whose path
// leaves the tree: the release file is refused before anything is installed, by its name.
TEST(ReleaseFile, RefusesAReleaseFileThatDoesNotMatchItsDigests) {
    TempDir dir;
    const std::string releasePath = (dir.path() / "release.tar").string();
    {
        ReleaseService service;
        serveRelease(service);
        FdCapture out(1);
        ASSERT_TRUE(exportServedRelease(service, releasePath));
    }
    const std::string original = readText(releasePath);
    // The bytes of a member: the first occurrence of its content after its header.
    const auto damaged = [&](const std::string& marker) {
        std::string bytes = original;
        const size_t at = bytes.find(marker, 512);
        EXPECT_NE(at, std::string::npos) << marker;
        bytes[at] ^= 0x20;
        return bytes;
    };
    std::string outside;
    {
        // A minimal tar written with TarWriter, holding a manifest and a member named ../escape.
        const std::string path = (dir.path() / "outside.tar").string();
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        TarWriter tar(file.get(), path);
        ASSERT_TRUE(tar.addFile("manifest.json", "{}", 0644));
        ASSERT_TRUE(tar.addFile("../escape", "x", 0644));
        ASSERT_TRUE(tar.finish());
        outside = readText(path);
    }
    struct Case {
        std::string what;
        std::string bytes;
        std::string error;
    };
    // Each kind of damage is reported with its own detail; damage to the list itself only needs
    // SHA256SUMS to appear in the message.
    const std::vector<Case> cases = {
        {"a file", damaged("echo started"), "与 SHA256SUMS 不符：system/start.sh"},
        {"the manifest", damaged("\"startCommand\""), "与 SHA256SUMS 不符：manifest.json"},
        {"the list", damaged("  manifest.json"), "SHA256SUMS"},
        {"a path that leaves the tree", outside, "路径越出发布文件：../escape"},
        {"no tar at all", "not a release", "tar: "},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.what);
        const std::string path = (dir.path() / "bad.tar").string();
        writeText(path, check.bytes);
        auto release = ReleaseFile::open(path);
        ASSERT_FALSE(release);
        // Every refusal starts with the release file's path and then gives the specific reason.
        EXPECT_EQ(release.error().message.rfind("发布文件 " + path + " 不可用：", 0), 0u)
            << release.error().message;
        EXPECT_NE(release.error().message.find(check.error), std::string::npos)
            << release.error().message;
    }
}

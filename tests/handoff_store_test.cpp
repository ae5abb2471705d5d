/*
 * Tests how the wizard restores, saves and finishes its install handoff records under a target
 * directory. The restore helper builds a webApp from a fresh config while stdout and stderr are
 * captured, so each test can read both the held snapshot and the log lines. On restore the
 * progress file under .installer is read first, and the finished .handoff file is not consulted
 * when a progress file exists, even a corrupt one. The record rules decide which restored fields
 * are applied. saveHandoff merges into the progress file, writeInstallHandoff writes the finished
 * record, and cleanupInstallStage removes the stage directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "forms.hpp"
#include "handoff.hpp"
#include "test_support.hpp"
#include "web.hpp"

using namespace vx;

namespace fs = std::filesystem;
using testing_support::FdCapture;
using testing_support::TempDir;

namespace {

// A record as the wizard of an earlier run would have left it.
InstallHandoff configuredRecord(const std::string& targetDir) {
    InstallHandoff record;
    // The config is built for another directory, and TargetDir is then pointed below the target,
    // so tests can show that restore keeps the directory the app was started with.
    record.Config = testing_support::acceptedConfig("/somewhere/else");
    // :9090 differs from the default :1324, so a snapshot holding :9090 proves the record's config
    // was applied.
    record.Config.AppAddr = ":9090";
    record.Config.TargetDir = targetDir + "/ignored";
    record.Configured = true;
    return record;
}

// ASSERT inside a void helper returns only from the helper; the calling test keeps running, but
// the failure is still recorded.
void writeRecord(const std::string& path, const InstallHandoff& record) {
    ASSERT_TRUE(saveInstallHandoff(path, record));
}

void writeGarbage(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    // The tests below expect this content to be refused with invalid data: incomplete.
    std::ofstream(path, std::ios::binary) << "KVRO garbage";
}

// Only TargetDir is set; snapshots equal to this config show that nothing was restored.
Config freshConfig(const TempDir& dir) {
    Config config;
    config.TargetDir = dir.path().string();
    return config;
}

// 07777 keeps the permission bits and drops the file type; a failed stat leaves info zeroed,
// giving 0, which fails every mode check below.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

struct Restored {
    std::unique_ptr<webApp> app;
    std::string out;
    std::string err;
};

// Restoring happens inside newWebApp and logs there, so both descriptors are captured around
// construction and read before the captures go out of scope.
Restored restore(const TempDir& dir) {
    FdCapture out(1);
    FdCapture err(2);
    Restored restored;
    restored.app = newWebApp(freshConfig(dir));
    restored.out = out.text();
    restored.err = err.text();
    return restored;
}

}  // namespace

TEST(RestoreHandoff, WithoutFilesKeepsTheDefaults) {
    TempDir dir;
    const auto restored = restore(dir);
    const auto held = restored.app->snapshot();
    EXPECT_EQ(held.config, freshConfig(dir));
    EXPECT_FALSE(held.hasConfig);
    EXPECT_FALSE(restored.app->isInstalled());
    // The attempt line names the progress path under .installer even when no file exists, while
    // the restored line appears only when a record is applied.
    EXPECT_NE(restored.out.find("尝试恢复安装交接状态 path=" + dir.path().string() +
                                "/.installer/handoff\n"),
              std::string::npos)
        << restored.out;
    EXPECT_EQ(restored.out.find("安装交接状态已恢复"), std::string::npos);
    EXPECT_NE(restored.out.find("安装交接状态恢复完成"), std::string::npos);
}

TEST(RestoreHandoff, ProgressFileWinsAndTheHandoffFileIsNotRead) {
    TempDir dir;
    const std::string target = dir.path().string();
    writeRecord(installProgressHandoffPath(target), configuredRecord(target));
    // Garbage in the finished file would make any read of it fail, so a clean restore proves it
    // was skipped.
    writeGarbage(installHandoffPath(target));
    const auto restored = restore(dir);
    const auto held = restored.app->snapshot();
    EXPECT_TRUE(held.hasConfig);
    EXPECT_EQ(held.config.AppAddr, ":9090");
    EXPECT_EQ(held.config.TargetDir, target);  // never taken from the record
    EXPECT_NE(restored.out.find("安装交接状态已恢复 hasConfig=true installed=false"),
              std::string::npos);
}

TEST(RestoreHandoff, CorruptProgressFileFailsWithoutConsultingTheHandoffFile) {
    TempDir dir;
    const std::string target = dir.path().string();
    writeGarbage(installProgressHandoffPath(target));
    // This valid finished record would mark the app installed, yet the corrupt progress file ends
    // restoring first, so the defaults remain.
    InstallHandoff finished = configuredRecord(target);
    finished.InstalledAt = localNow();
    finished.Version = "v1";
    writeRecord(installHandoffPath(target), finished);
    const auto restored = restore(dir);
    EXPECT_EQ(restored.app->snapshot().config, freshConfig(dir));
    EXPECT_FALSE(restored.app->snapshot().hasConfig);
    EXPECT_FALSE(restored.app->isInstalled());
    EXPECT_NE(restored.err.find("installer error: 恢复安装交接状态失败 invalid data: incomplete\n"),
              std::string::npos)
        << restored.err;
}

TEST(RestoreHandoff, FinishedInstallationIsRestoredFromTheHandoffFile) {
    TempDir dir;
    const std::string target = dir.path().string();
    Config installed = testing_support::acceptedConfig(target);
    ASSERT_TRUE(writeInstallHandoff(installed, {{"admin", "1.0"}}, "v2.0.0", localNow()));
    // Removing the stage, which holds the progress path, leaves only the finished .handoff file
    // for restore to read.
    ASSERT_TRUE(cleanupInstallStage(target));
    const auto restored = restore(dir);
    EXPECT_TRUE(restored.app->snapshot().hasConfig);
    EXPECT_TRUE(restored.app->isInstalled());
    EXPECT_NE(restored.out.find("hasConfig=true installed=true"), std::string::npos);

    // POST /shutdown is accepted at once.
    testing_support::WizardServer server(freshConfig(dir));
    std::atomic<bool> stopped{false};
    server.app().shutdown = [&] { stopped = true; };
    httplib::Client client("127.0.0.1", server.port());
    auto response = client.Post("/shutdown", "", "text/plain");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "{\"success\":true}\n");
    // The flag is checked only after a pause, so the test does not depend on the callback having
    // run by the time the reply arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(stopped.load());
}

TEST(RestoreHandoff, RecordRules) {
    // Each case edits a configured record, writes it as the progress file, restores, and checks
    // the snapshot and isInstalled; every case also checks that TargetDir comes from the app, not
    // the record.
    struct Case {
        std::string name;
        void (*prepare)(InstallHandoff&);
        void (*check)(const webApp::Snapshot&, bool installed);
    };
    const Case cases[] = {
        {"own application id is applied", [](InstallHandoff& r) { r.AppID = "com.velmora.qmz"; },
         [](const webApp::Snapshot& s, bool) { EXPECT_EQ(s.config.AppAddr, ":9090"); }},
        {"another application of the same length is ignored",
         [](InstallHandoff& r) { r.AppID = "com.velmora.xyz"; },
         [](const webApp::Snapshot& s, bool) {
             // The id has the same length as the app's own but different content, so matching on
             // length alone would wrongly apply the record.
             EXPECT_EQ(s.config.AppAddr, ":1324");
             EXPECT_FALSE(s.hasConfig);
         }},
        {"another application is ignored", [](InstallHandoff& r) { r.AppID = "other"; },
         [](const webApp::Snapshot& s, bool) { EXPECT_EQ(s.config.AccessKey, ""); }},
        {"config without application id keeps the defaults but takes the keys",
         [](InstallHandoff& r) {
             // With no application id in the config, the config itself is dropped, but the
             // top-level keys still fill the empty fields.
             r.Config.AppID = "";
             r.AccessKey = "ak-top";
             r.SecretKey = "sk-top";
             r.ServerURL = "https://release.example//";
             r.InitialAdmin = {"n", "p", "u"};
         },
         [](const webApp::Snapshot& s, bool) {
             EXPECT_EQ(s.config.AppAddr, ":1324");
             EXPECT_EQ(s.config.AccessKey, "ak-top");
             EXPECT_EQ(s.config.SecretKey, "sk-top");
             EXPECT_EQ(s.config.ServerURL, "https://release.example");
             EXPECT_EQ(s.config.Admin.Username, "admin");  // defaults are never all empty
             EXPECT_FALSE(s.hasConfig);                    // no database name in the defaults
         }},
        {"held keys are not replaced",
         [](InstallHandoff& r) {
             r.AccessKey = "ak-top";
             r.ServerURL = "https://other/";
         },
         [](const webApp::Snapshot& s, bool) {
             // Keys already held after the record's config is applied are not overwritten by the
             // top-level AccessKey and ServerURL.
             EXPECT_EQ(s.config.AccessKey, "ak-test");
             EXPECT_EQ(s.config.ServerURL, "http://127.0.0.1:1");
         }},
        {"empty administrator takes the offered one",
         [](InstallHandoff& r) {
             r.Config.Admin = {"", "", ""};
             r.InitialAdmin = {"初始", "secret9", "root"};
         },
         [](const webApp::Snapshot& s, bool) {
             EXPECT_EQ(s.config.Admin, (InstallAdmin{"初始", "secret9", "root"}));
             EXPECT_TRUE(s.hasConfig);
         }},
        {"defaults for empty settings",
         [](InstallHandoff& r) {
             r.Config.AppTZ = "";
             r.Config.DB.Prefix = "";
             r.Config.DB.MigrationsTable = "";
             // The ideographic space U+3000 counts as blank too, so the address falls back to
             // :1883.
             r.Config.MQTTAddr = " \u3000 ";
         },
         [](const webApp::Snapshot& s, bool) {
             EXPECT_EQ(s.config.AppTZ, "Asia/Shanghai");
             EXPECT_EQ(s.config.DB.Prefix, "iot_");
             EXPECT_EQ(s.config.DB.MigrationsTable, "migrations");
             EXPECT_EQ(s.config.MQTTAddr, ":1883");
         }},
        {"a non-blank MQTT address stays untrimmed",
         [](InstallHandoff& r) { r.Config.MQTTAddr = " :1884 "; },
         [](const webApp::Snapshot& s, bool) { EXPECT_EQ(s.config.MQTTAddr, " :1884 "); }},
        {"configured but invalid", [](InstallHandoff& r) { r.Config.SecretKey = ""; },
         [](const webApp::Snapshot& s, bool) { EXPECT_FALSE(s.hasConfig); }},
        {"not configured", [](InstallHandoff& r) { r.Configured = false; },
         [](const webApp::Snapshot& s, bool) { EXPECT_FALSE(s.hasConfig); }},
        {"installed needs a time and a version",
         [](InstallHandoff& r) {
             // Installed status needs both InstalledAt and a non-empty Version; the next two cases
             // show that either one alone is not enough.
             r.InstalledAt = localNow();
             r.Version = "v1";
         },
         [](const webApp::Snapshot&, bool installed) { EXPECT_TRUE(installed); }},
        {"a time alone is not installed", [](InstallHandoff& r) { r.InstalledAt = localNow(); },
         [](const webApp::Snapshot&, bool installed) { EXPECT_FALSE(installed); }},
        {"a version alone is not installed", [](InstallHandoff& r) { r.Version = "v1"; },
         [](const webApp::Snapshot&, bool installed) { EXPECT_FALSE(installed); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        InstallHandoff record = configuredRecord(dir.path().string());
        c.prepare(record);
        writeRecord(installProgressHandoffPath(dir.path().string()), record);
        const auto restored = restore(dir);
        c.check(restored.app->snapshot(), restored.app->isInstalled());
        EXPECT_EQ(restored.app->snapshot().config.TargetDir, dir.path().string());
    }
}

TEST(SaveHandoff, MergesIntoTheProgressFileAndCreatesItWithItsModes) {
    TempDir dir;
    const std::string target = dir.path().string() + "/new/inst";
    testing_support::WizardServer server(testing_support::acceptedConfig(target));
    // Stdout is captured so the save's path log line can be checked below.
    FdCapture out(1);
    // First save: nothing on disk yet.
    ASSERT_TRUE(server.app().saveHandoff(InstallHandoff{}));
    const std::string path = installProgressHandoffPath(target);
    EXPECT_EQ(modeOf(dir.path() / "new"), 0755u);
    EXPECT_EQ(modeOf(installStagePath(target)), 0755u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_NE(out.text().find("保存安装交接状态 path=" + path), std::string::npos);

    // Values another writer put there survive later saves.
    auto first = loadInstallHandoff(path);
    ASSERT_TRUE(first && *first);
    // Every top-level field is set, so the later saves can show which ones they keep and which
    // they replace.
    InstallHandoff seeded = **first;
    seeded.AccessKey = "ak-file";
    seeded.AppID = "com.velmora.qmz";
    seeded.SecretKey = "sk-file";
    seeded.ServerURL = "https://file";
    seeded.InitialAdmin = {"a", "b", "c"};
    seeded.Components = ComponentVersions{{"admin", "1"}};
    seeded.InstalledAt = localNow();
    seeded.Version = "v9";
    seeded.Configured = true;
    writeRecord(path, seeded);

    InstallHandoff additions;
    // With only an empty Version to add, the save keeps every seeded top-level field, Version v9
    // included, and replaces only Config with the wizard's current one.
    additions.Version = "";
    ASSERT_TRUE(server.app().saveHandoff(additions));
    auto second = loadInstallHandoff(path);
    ASSERT_TRUE(second && *second);
    InstallHandoff expected = seeded;
    expected.Config = server.app().snapshot().config;
    expected.Configured = false;  // the wizard holds no accepted configuration yet
    EXPECT_EQ(**second, expected);

    // An empty but present Components list does replace the stored one, and a non-empty Version
    // replaces v9, while InstalledAt stays as seeded.
    additions.Components = ComponentVersions{};
    additions.Version = "v10";
    ASSERT_TRUE(server.app().saveHandoff(additions));
    auto third = loadInstallHandoff(path);
    ASSERT_TRUE(third && *third);
    EXPECT_TRUE((*third)->Components && (*third)->Components->empty());
    EXPECT_EQ((*third)->Version, "v10");
    EXPECT_EQ((*third)->InstalledAt, seeded.InstalledAt);
}

TEST(SaveHandoff, CorruptProgressFileMakesTheFormPostFailButHoldsTheConfiguration) {
    TempDir dir;
    const std::string target = dir.path().string();
    writeGarbage(installProgressHandoffPath(target));
    FdCapture out(1);
    FdCapture err(2);
    testing_support::WizardServer server(testing_support::acceptedConfig(target));
    httplib::Client client("127.0.0.1", server.port());
    httplib::MultipartFormDataItems form = testing_support::validConfigForm(":8080");
    auto response = client.Post("/config", form);
    ASSERT_TRUE(response);
    const auto reply = nlohmann::json::parse(response->body);
    // Saving the state fails, yet the accepted configuration is held and the home page then
    // redirects to /setup.
    EXPECT_EQ(reply.at("error"), "保存配置状态失败");
    EXPECT_EQ(reply.at("detail"), "保存配置状态失败: invalid data: incomplete");
    EXPECT_TRUE(server.app().snapshot().hasConfig);
    auto home = client.Get("/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->get_header_value("Location"), "/setup");
    // The corrupt file is left as it was.
    std::ifstream in(installProgressHandoffPath(target));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "KVRO garbage");
}

TEST(InstallHandoffFile, RecordsTheInstallationAndCleanupRemovesTheStage) {
    TempDir dir;
    const std::string target = dir.path().string();
    writeRecord(installProgressHandoffPath(target), configuredRecord(target));
    // A nested tree inside the stage shows that cleanup removes the directory together with its
    // contents.
    fs::create_directories(installStagePath(target) + "/system/bin");
    Config config = testing_support::acceptedConfig(target);
    const HandoffTime at = localNow();
    FdCapture out(1);
    // The later admin 1.1 wins over 1.0 in the stored components, and the version string is stored
    // untrimmed as " v3 ".
    ASSERT_TRUE(writeInstallHandoff(config, {{"admin", "1.0"}, {"wap", "2.0"}, {"admin", "1.1"}},
                                    " v3 ", at));
    EXPECT_NE(out.text().find("保存安装交接文件 path=" + target + "/.handoff"), std::string::npos);
    EXPECT_EQ(modeOf(installHandoffPath(target)), 0600u);
    auto written = loadInstallHandoff(installHandoffPath(target));
    ASSERT_TRUE(written && *written);
    InstallHandoff expected;
    expected.Components = ComponentVersions{{"admin", "1.1"}, {"wap", "2.0"}};
    expected.Config = config;
    expected.Configured = true;
    expected.InstalledAt = at;
    expected.Version = " v3 ";
    EXPECT_EQ(**written, expected);

    // An empty component list is still written as present but empty, not as absent.
    ASSERT_TRUE(writeInstallHandoff(config, {}, "v3", at));
    auto empty = loadInstallHandoff(installHandoffPath(target));
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->Components && (*empty)->Components->empty());

    ASSERT_TRUE(cleanupInstallStage(target));
    EXPECT_FALSE(fs::exists(installStagePath(target)));
    EXPECT_TRUE(cleanupInstallStage(target));  // already gone
    // Cleanup touches only the stage; the finished record outside it stays.
    EXPECT_TRUE(fs::exists(installHandoffPath(target)));
}

TEST(InstallHandoffFile, PathsAreJoinedAndCleaned) {
    // Paths are normalized by their text alone: "./" prefixes and trailing slashes vanish, and
    // a/../b becomes b.
    EXPECT_EQ(installProgressHandoffPath("."), ".installer/handoff");
    EXPECT_EQ(installHandoffPath("."), ".handoff");
    EXPECT_EQ(installStagePath("/opt/iot/"), "/opt/iot/.installer");
    EXPECT_EQ(installHandoffPath("a/../b"), "b/.handoff");
}

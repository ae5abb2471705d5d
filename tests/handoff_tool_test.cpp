/*
 * Runs the handoff tool and installer binaries as child processes inside temporary directories.
 * seed writes the progress handoff file from flags plus a secret read from stdin or a file. The
 * installer, started on a free port, restores that state, redirects between /config and /setup,
 * and saves the posted form. show prints the record as JSON with secrets masked. Other tests check
 * refused inputs with their messages and exit status, and that a save cut short by the file-size
 * limit leaves the earlier file and its 0600 mode in place.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "forms.hpp"
#include "handoff.hpp"
#include "test_support.hpp"

using namespace vx;

namespace fs = std::filesystem;
using testing_support::BackgroundProcess;
using testing_support::runProcess;
using testing_support::TempDir;

namespace {

const std::string kTool = HANDOFF_TOOL_BINARY;
const std::string kInstaller = INSTALLER_BINARY;
const std::string kSecret = "sk-very-secret-Ωmega";

// Builds a seed command for dir with a fixed server URL and access key, always reading the secret
// from stdin; extra flags go after -secret-stdin, so a test can add a conflicting secret source or
// an unknown option.
testing_support::ProcessResult seed(const TempDir& dir, const std::string& secretInput,
                                    std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kTool,          "seed",
                                     "-dir",         dir.path().string(),
                                     "-server-url",  "https://release.example/",
                                     "-access-key",  "ak-demo",
                                     "-secret-stdin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The secret is passed as the child's standard input, so it never appears in argv.
    return runProcess(argv, dir.path().string(), 30, secretInput);
}

// GET / of an installer that is starting up, retried until it answers.
std::string homeRedirect(int port) {
    httplib::Client client("127.0.0.1", port);
    // Tries 200 times, 25 ms apart, for about five seconds until the installer accepts
    // connections; returns the Location header of the first answer, or "no answer", which matches
    // no expected path.
    for (int i = 0; i < 200; ++i) {
        if (auto response = client.Get("/")) return response->get_header_value("Location");
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "no answer";
}

}  // namespace

TEST(HandoffTool, SeedsAnInstallationThatTheInstallerPicksUp) {
    TempDir dir;
    const auto seeded = seed(dir, kSecret + "\n");
    ASSERT_EQ(seeded.exitStatus, 0) << seeded.err;
    const std::string path = installProgressHandoffPath(dir.path().string());
    // seed prints the written path, which must be the one installProgressHandoffPath derives from
    // the directory.
    EXPECT_EQ(seeded.out, "已写入 " + path + "\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Only the owner read and write bits may be set on the file that holds the secret key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto record = loadInstallHandoff(path);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->SecretKey, kSecret);  // the line break of the input is not part of it
    EXPECT_EQ((*record)->Config.AppID, "com.velmora.qmz");
    // seed leaves Configured false; the installer's form turns it true, as the later show output
    // checks.
    EXPECT_FALSE((*record)->Configured);

    const int port = testing_support::freePort();
    const std::vector<std::string> argv = {kInstaller, "-addr", "127.0.0.1:" + std::to_string(port),
                                           "-target-dir", dir.path().string()};
    {
        BackgroundProcess installer(argv, dir.path().string());
        // With a seeded but unconfigured record the home page points to /config; after a valid
        // form it points to /setup.
        EXPECT_EQ(homeRedirect(port), "/config");
        httplib::Client client("127.0.0.1", port);
        auto posted = client.Post("/config", testing_support::validConfigForm());
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->body, "{\"success\":true}\n");
        EXPECT_EQ(homeRedirect(port), "/setup");
        // Both streams are searched: the restored-state line must be there, and none of the listed
        // secrets may appear in either.
        const std::string log = installer.out() + installer.err();
        EXPECT_NE(log.find("安装交接状态已恢复 hasConfig=false installed=false"), std::string::npos)
            << log;
        for (const std::string& secret :
             {kSecret, std::string("secret1"), std::string("db-pass-word")}) {
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        }
    }
    // The accepted configuration survives a restart.
    BackgroundProcess restarted(argv, dir.path().string());
    EXPECT_EQ(homeRedirect(port), "/setup");
    EXPECT_TRUE(restarted.waitForOutput("安装交接状态已恢复 hasConfig=true installed=false", 5));

    // show masks every password and secret.
    const auto shown = runProcess({kTool, "show", path}, dir.path().string());
    ASSERT_EQ(shown.exitStatus, 0) << shown.err;
    EXPECT_NE(shown.out.find("\"AccessKey\": \"ak-demo\""), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"SecretKey\": \"********\""), std::string::npos);
    EXPECT_NE(shown.out.find("\"Configured\": true"), std::string::npos);
    for (const std::string& secret :
         {kSecret, std::string("secret1"), std::string("db-pass-word")}) {
        EXPECT_EQ(shown.out.find(secret), std::string::npos) << secret;
    }
}

// Reseeding an edited record keeps the Config fields seed does not set, and keeps Configured,
// while the app id and both copies of the secret key take the new values; a "\r\n" ending is
// trimmed just like "\n".
TEST(HandoffTool, ReseedingReplacesTheKeysAndKeepsTheConfiguration) {
    TempDir dir;
    ASSERT_EQ(seed(dir, "first").exitStatus, 0);
    const std::string path = installProgressHandoffPath(dir.path().string());
    auto record = loadInstallHandoff(path);
    InstallHandoff changed = **record;
    changed.Config.AppAddr = ":7000";
    changed.Configured = true;
    ASSERT_TRUE(saveInstallHandoff(path, changed));
    ASSERT_EQ(seed(dir, "second\r\n", {"-app-id", "com.example.other"}).exitStatus, 0);
    auto reseeded = loadInstallHandoff(path);
    ASSERT_TRUE(reseeded && *reseeded);
    EXPECT_EQ((*reseeded)->Config.AppAddr, ":7000");
    EXPECT_EQ((*reseeded)->Config.AppID, "com.example.other");
    EXPECT_EQ((*reseeded)->Config.SecretKey, "second");
    EXPECT_EQ((*reseeded)->SecretKey, "second");
    EXPECT_TRUE((*reseeded)->Configured);
}

TEST(HandoffTool, RefusesCorruptFilesAndSecretsOnTheCommandLine) {
    TempDir dir;
    const std::string path = installProgressHandoffPath(dir.path().string());
    fs::create_directories(fs::path(path).parent_path());
    // A four-byte file holding only the magic is too short to be a container, so show and seed
    // both fail with that decode error.
    std::ofstream(path, std::ios::binary) << "KVRO";

    const auto shown = runProcess({kTool, "show", path}, dir.path().string());
    EXPECT_EQ(shown.exitStatus, 1);
    // Errors go to stderr, prefixed with the program name and the file path.
    EXPECT_EQ(shown.err, "vx-handoff: " + path + ": invalid data: too short\n");

    const auto seeded = seed(dir, kSecret);
    EXPECT_EQ(seeded.exitStatus, 1);
    EXPECT_NE(seeded.err.find("invalid data: too short"), std::string::npos) << seeded.err;
    std::ifstream in(path, std::ios::binary);
    // seed must leave a file it cannot read exactly as it was.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "KVRO");

    TempDir clean;
    struct Case {
        std::vector<std::string> extra;
        std::string input;
        std::string error;
    };
    // A secret is never accepted as a flag value, two secret sources are refused, and a secret of
    // only whitespace counts as empty; no refusal may echo the secret back.
    const Case cases[] = {
        {{"-secret", kSecret}, "", "unknown option: -secret"},
        {{"-secret-file", "/nonexistent"},
         "",
         "give exactly one of -secret-stdin and -secret-file"},
        {{}, " \n", "the secret key is empty"},
    };
    for (const auto& c : cases) {
        const auto refused = seed(clean, c.input, c.extra);
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find(kSecret), std::string::npos);
    }
    // None of the refused runs may create the file.
    EXPECT_FALSE(fs::exists(installProgressHandoffPath(clean.path().string())));

    // -secret-file reads the secret from a file; the corrupt handoff file serves here only as a
    // non-empty secret, and seed succeeds in the clean directory.
    const auto fromFile = runProcess({kTool, "seed", "-dir", clean.path().string(), "-server-url",
                                      "https://r", "-access-key", "ak", "-secret-file", path},
                                     clean.path().string());
    EXPECT_EQ(fromFile.exitStatus, 0) << fromFile.err;
}

// A writer stopped by a full disk in the middle of its save leaves the previous file whole:
// "ulimit -f" makes the kernel refuse every byte past a small file size, as a full disk would.
TEST(HandoffTool, ASaveCutShortByAFullDiskKeepsThePreviousFile) {
    TempDir dir;
    ASSERT_EQ(seed(dir, kSecret).exitStatus, 0);
    // The progress file sits at .installer/handoff under the seeded directory.
    const fs::path progress = dir.path() / ".installer" / "handoff";
    const std::string before = testing_support::readText(progress);

    // 64 KiB of secret makes the new record larger than the file-size limit allows.
    const std::string hugeSecret(64 * 1024, 's');
    // The shell sets the size limit, ignores SIGXFSZ so an oversized write fails with "File too
    // large" instead of killing the tool, then execs the tool with $0 as its path and the
    // remaining words as its arguments.
    const auto cut =
        runProcess({"/bin/sh", "-c", "ulimit -f 16; trap '' XFSZ; exec \"$0\" \"$@\"", kTool,
                    "seed", "-dir", dir.path().string(), "-server-url", "https://other.example",
                    "-access-key", "ak-other", "-secret-stdin"},
                   dir.path().string(), 30, hugeSecret);
    EXPECT_NE(cut.exitStatus, 0);
    EXPECT_NE(cut.err.find("File too large"), std::string::npos) << cut.err;
    EXPECT_EQ(testing_support::readText(progress), before);
    InstallHandoff record;
    ASSERT_TRUE(decodeInstallHandoff(before, record));
    EXPECT_EQ(record.AccessKey, "ak-demo");
    // Nothing of the cut save is left beside the file.
    for (const auto& entry : fs::directory_iterator(progress.parent_path())) {
        // Only the final file may remain in its directory, so the aborted write left no temporary
        // file behind.
        EXPECT_EQ(entry.path().filename(), "handoff");
    }
    struct stat info {};
    ASSERT_EQ(::stat(progress.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

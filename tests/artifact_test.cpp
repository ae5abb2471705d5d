/*
 * Tests the installer's download of a single release file against a local release service.
 * downloadFile streams the served body to a staged path, checks its SHA-256 against the manifest's
 * digest, reports progress through the installer's notify callback and logs to stdout; most tests
 * capture fd 1, and some fd 2, to read that log. InstallerHarness builds an installer over a
 * temporary directory and records every notification, and fileAt turns a path on the service into
 * a File. The cases cover HTTP errors, truncation, resuming with Range and If-Range, skipping an
 * already verified staged file, replacing links and other non-regular files, the free-space check,
 * cancellation, failed writes and artifactFilename's choice of a name.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>
#include <csignal>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "archive/unpack.hpp"
#include "archives.hpp"
#include "artifact.hpp"
#include "installer.hpp"
#include "raw_http.hpp"
#include "release_service.hpp"
#include "test_support.hpp"

using namespace vx;

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// One call of the installer's notify callback, its three arguments kept in the order they were
// passed.
struct Notification {
    std::string kind, message, detail;
};

// An installer over a fresh installation directory, with its notifications recorded.
struct InstallerHarness {
    TempDir dir;
    std::unique_ptr<Installer> installer;
    std::vector<Notification> notifications;

    // Creates the installer for <temp>/inst with stdout captured, so the creation log stays out of
    // the test output; a failed creation throws with the error's message.
    explicit InstallerHarness(const std::string& serverURL = "http://127.0.0.1:1") {
        Config config = acceptedConfig(dir.path().string() + "/inst");
        config.ServerURL = serverURL;
        FdCapture out(1);
        auto created = NewInstaller(config);
        if (!created) throw std::runtime_error(created.error().message);
        installer = std::move(*created);
        // The lambda keeps `this`, so a harness must stay where it was built: a moved or copied
        // harness would still have its events pushed into the original's vector.
        installer->notify = [this](const std::string& kind, const std::string& message,
                                   const std::string& detail) {
            notifications.push_back({kind, message, detail});
        };
    }
    // The installation directory handed to the config; tests that place files build their targets
    // beneath it.
    std::string target() const { return dir.path().string() + "/inst"; }
    // Keeps only the "download" events, the progress reports, and drops warnings and any other
    // kinds.
    std::vector<Notification> downloads() const {
        std::vector<Notification> list;
        for (const auto& n : notifications) {
            if (n.kind == "download") list.push_back(n);
        }
        return list;
    }
};

// The URL is the service's base URL plus the path. An empty sha256 means the manifest names no
// digest, and the later tests show that such a file is always fetched again.
File fileAt(const ReleaseService& service, const std::string& path, const std::string& name,
            const std::string& sha256 = "") {
    File file;
    file.Name = name;
    file.URL = service.baseURL() + path;
    file.SHA256 = sha256;
    return file;
}

}  // namespace

// Non-ASCII text stays raw, a quote is escaped with a backslash, -1 stands for an unknown total,
// and "note" appears only when one is passed.
TEST(DownloadProgressJSON, QuotesTheLabelLikePrintfQ) {
    EXPECT_EQ(downloadProgressJSON("系统文件 app", 0, -1),
              R"({"label":"系统文件 app","loaded":0,"total":-1})");
    EXPECT_EQ(downloadProgressJSON("a\"b", 1, 2, "n"),
              R"({"label":"a\"b","loaded":1,"total":2,"note":"n"})");
}

TEST(DownloadFile, StreamsVerifiesAndReports) {
    ReleaseService service;
    // 10 * 1024 * 1024 = 10485760 bytes, the total that the first and last progress reports must
    // carry; the fixed seed makes the bytes the same on every run.
    std::string content(10 * 1024 * 1024, '\0');
    std::mt19937 random(7);
    for (auto& c : content) c = static_cast<char>(random());
    service.serveFile("/files/app.bin", ServedFile{content});
    InstallerHarness harness;
    FdCapture out(1);
    const std::string destination = harness.installer->stageDir() + "/system/bin/app";
    // An upper-case digest matches the computed lower-case one.
    std::string upper = sha256Hex(content);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The measured time gives the upper bound on how many progress reports the throttling may let
    // through.
    const auto started = std::chrono::steady_clock::now();
    auto result = harness.installer->downloadFile(CancelToken(),
                                                  fileAt(service, "/files/app.bin", "app", upper),
                                                  destination, "系统文件 app");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(readText(destination), content);
    // The staged file is written with mode 0755.
    EXPECT_EQ(modeOf(destination), 0755u);

    const auto sent = harness.downloads();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front().message, "系统文件 app");
    EXPECT_EQ(sent.front().detail, R"({"label":"系统文件 app","loaded":0,"total":10485760})");
    EXPECT_EQ(sent.back().detail, R"({"label":"系统文件 app","loaded":10485760,"total":10485760})");
    // Start, first chunk, last chunk, and at most one per 200 ms in between.
    EXPECT_LE(sent.size(), 3u + static_cast<size_t>(elapsed / std::chrono::milliseconds(200)));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind(x, 0) == 0 is a starts-with test: the digest goes out in the query exactly as given,
    // in capitals, and a t parameter follows it.
    EXPECT_EQ(requests[0].query.rfind("sha256=" + upper + "&t=", 0), 0u) << requests[0].query;
    const std::string log = out.text();
    // The start line logs the full URL that was requested, query included.
    EXPECT_NE(log.find("开始下载文件 label=系统文件 app url=" + service.baseURL() +
                       "/files/app.bin?sha256=" + upper + "&t="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("文件下载完成 label=系统文件 app path=" + destination), std::string::npos);
}

// The URL holds a raw blank, yet the file registered under the unescaped path must still be the
// one received.
TEST(DownloadFile, AURLWithABlankInItsPathIsRequestedEscaped) {
    ReleaseService service;
    service.serveFile("/files/my app.bin", ServedFile{"spaced"});
    InstallerHarness harness;
    FdCapture out(1);
    const std::string destination = harness.installer->stageDir() + "/system/app";
    auto result = harness.installer->downloadFile(
        CancelToken(), fileAt(service, "/files/my app.bin", "app"), destination, "app");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(readText(destination), "spaced");
}

// One service with six kinds of answer: a body cut after 50000 of its 100000 bytes, one without
// Content-Length, a 500, an empty body, a gzip-encoded body and a redirect.
TEST(DownloadFile, StatusErrorsTruncationAndUnknownLength) {
    ReleaseService service;
    ServedFile truncated{std::string(100000, 'x')};
    truncated.truncateAfter = 50000;
    service.serveFile("/truncated", truncated);
    ServedFile chunked{std::string(5000, 'y')};
    chunked.announceLength = false;
    service.serveFile("/chunked", chunked);
    ServedFile failing{"oops"};
    failing.status = 500;
    service.serveFile("/failing", failing);
    service.serveFile("/empty", ServedFile{""});
    ServedFile compressed{std::string(200000, 'z')};
    compressed.gzip = true;
    service.serveFile("/compressed", compressed);
    ServedFile moved;
    moved.redirectTo = "/chunked";
    service.serveFile("/moved", moved);

    InstallerHarness harness;
    FdCapture out(1);
    const std::string stage = harness.installer->stageDir();

    // 404: the parent directory is created, the destination is not.
    auto missing = harness.installer->downloadFile(
        CancelToken(), fileAt(service, "/nothing", "缺失"), stage + "/m/missing.bin", "l");
    ASSERT_FALSE(missing);
    // The error quotes the URL with the query the installer appended, so the expected text reads
    // that query back from the service's last request.
    const std::string requested = service.requests().back().query;
    EXPECT_EQ(missing.error().message,
              "下载失败：缺失 HTTP 404，url=" + service.baseURL() + "/nothing?" + requested);
    // The parent directory is created before the status is known, but a failed status never
    // creates the file itself.
    EXPECT_TRUE(fs::is_directory(stage + "/m"));
    EXPECT_FALSE(fs::exists(stage + "/m/missing.bin"));

    auto serverError = harness.installer->downloadFile(
        CancelToken(), fileAt(service, "/failing", "f"), stage + "/f.bin", "l");
    ASSERT_FALSE(serverError);
    EXPECT_EQ(serverError.error().message.rfind("下载失败：f HTTP 500，url=", 0), 0u);

    auto cut = harness.installer->downloadFile(CancelToken(), fileAt(service, "/truncated", "t"),
                                               stage + "/t.bin", "l");
    ASSERT_FALSE(cut);
    // A cut body fails as a transport error that starts with Get "<url>?t=", not as an HTTP status
    // error.
    EXPECT_EQ(cut.error().message.rfind("Get \"" + service.baseURL() + "/truncated?t=", 0), 0u)
        << cut.error().message;
    // The kept part is what the resume test below continues from.
    EXPECT_TRUE(fs::exists(stage + "/t.bin"));  // the partial file stays

    harness.notifications.clear();
    ASSERT_TRUE(harness.installer->downloadFile(CancelToken(), fileAt(service, "/chunked", "c"),
                                                stage + "/c.bin", "c"));
    // Without Content-Length, every progress report in this download carries total -1.
    for (const auto& sent : harness.downloads()) {
        EXPECT_NE(sent.detail.find("\"total\":-1"), std::string::npos) << sent.detail;
    }
    EXPECT_EQ(readText(stage + "/c.bin"), std::string(5000, 'y'));

    harness.notifications.clear();
    ASSERT_TRUE(harness.installer->downloadFile(
        CancelToken(), fileAt(service, "/empty", "e", sha256Hex("")), stage + "/e.bin", "e"));
    ASSERT_EQ(harness.downloads().size(), 1u);
    EXPECT_EQ(harness.downloads()[0].detail, R"({"label":"e","loaded":0,"total":0})");
    EXPECT_TRUE(fs::exists(stage + "/e.bin"));
    EXPECT_EQ(fs::file_size(stage + "/e.bin"), 0u);

    harness.notifications.clear();
    const std::string zs(200000, 'z');
    // The gzip-encoded body is written decoded, since the digest given is that of the 200000 plain
    // bytes, and its progress starts with total -1.
    ASSERT_TRUE(harness.installer->downloadFile(
        CancelToken(), fileAt(service, "/compressed", "z", sha256Hex(zs)), stage + "/z.bin", "z"));
    EXPECT_EQ(readText(stage + "/z.bin"), zs);
    EXPECT_NE(harness.downloads().front().detail.find("\"total\":-1"), std::string::npos);

    // The redirect is followed to /chunked, so the file holds that route's 5000 bytes.
    ASSERT_TRUE(harness.installer->downloadFile(CancelToken(), fileAt(service, "/moved", "r"),
                                                stage + "/r.bin", "r"));
    EXPECT_EQ(readText(stage + "/r.bin"), std::string(5000, 'y'));
}

// The digest carries a trailing blank, which is not trimmed: the same hex digits no longer match,
// and the download fails.
TEST(DownloadFile, DigestMismatchWarnsAndFails) {
    ReleaseService service;
    service.serveFile("/a", ServedFile{"abc"});
    InstallerHarness harness;
    FdCapture out(1);
    FdCapture err(2);
    const std::string good = sha256Hex("abc");
    const std::string stage = harness.installer->stageDir();
    auto blank = harness.installer->downloadFile(
        CancelToken(), fileAt(service, "/a", "a", good + " "), stage + "/a", "系统文件 a");
    ASSERT_FALSE(blank);
    const std::string url = service.baseURL() + "/a?" + service.requests().back().query;
    // The expected value appears with its blank, so "期望=" is followed by the digest and a space
    // before the comma.
    const std::string detail = "a，期望=" + good + " ，实际=" + good + "，url=" + url;
    EXPECT_EQ(blank.error().message, "文件校验未通过：" + detail);
    // A mismatch also sends a "warning" notification with the same detail as the error, and a warn
    // line on stderr.
    const auto& warning = harness.notifications.back();
    EXPECT_EQ(warning.kind, "warning");
    EXPECT_EQ(warning.message, "文件校验未通过");
    EXPECT_EQ(warning.detail, detail);
    EXPECT_NE(err.text().find("installer warn: 文件校验未通过 name=a expected=" + good +
                              "  actual=" + good),
              std::string::npos)
        << err.text();
    // No completion line is logged for a file that failed its check.
    EXPECT_EQ(out.text().find("文件下载完成"), std::string::npos);
}

// A download cut short leaves its part and a record of the answer; the next attempt asks for the
// rest with Range and If-Range. Only a fitting 206 continues the file; a server that ignores
// Range, or a file that changed meanwhile, starts it from zero; a digest that does not match is
// a failure like any other, and the attempt after it starts from zero.
TEST(DownloadFile, ACutDownloadResumesWhereItStoppedOrStartsAgain) {
    // 300000 pseudo-random bytes from seed 5, so the content is the same on every run.
    std::string original(300000, '\0');
    std::mt19937 random(5);
    for (char& c : original) c = static_cast<char>(random());
    // "changed " is 8 characters, so this content has the original's length and differs only in
    // its first 8 bytes.
    const std::string changed = "changed " + original.substr(8);
    struct Case {
        std::string what;
        bool honourRanges;
        std::string retried;   // the content served to the retry
        std::string manifest;  // the digest the manifest names
        bool resumed;          // the retry continues the kept part
        std::string error;     // of the retry; empty: it installs
    };
    const std::vector<Case> cases = {
        {"the same file", true, original, sha256Hex(original), true, ""},
        {"a server that ignores Range", false, original, sha256Hex(original), false, ""},
        {"a file that changed between attempts", true, changed, sha256Hex(changed), false, ""},
        {"a resumed file with another digest", true, original, sha256Hex(changed), true,
         "文件校验未通过"},
    };
    // Each case gets a fresh service and harness, so no part or record of an answer carries over
    // between cases.
    for (const Case& check : cases) {
        SCOPED_TRACE(check.what);
        ReleaseServiceOptions options;
        options.honourRanges = check.honourRanges;
        ReleaseService service(options);
        ServedFile cut{original};
        // The first attempt gets 120000 bytes and then the connection ends, which leaves a
        // 120000-byte part.
        cut.truncateAfter = 120000;
        service.serveFile("/big.bin", cut);
        InstallerHarness harness;
        FdCapture out(1);
        const std::string path = harness.installer->stageDir() + "/system/big.bin";
        const File file = fileAt(service, "/big.bin", "big", check.manifest);

        ASSERT_FALSE(harness.installer->downloadFile(CancelToken(), file, path, "系统文件 big"));
        ASSERT_EQ(fs::file_size(path), 120000u);
        // Nothing was kept before the first attempt, so it asks for the whole file without Range.
        EXPECT_EQ(service.requests().back().headers.count("range"), 0u);
        // The ETag of the first answer, as this service forms it: the first 16 hex digits of the
        // original's SHA-256, in quotes; the retry must send it back as If-Range.
        const std::string firstETag = "\"" + sha256Hex(original).substr(0, 16) + "\"";

        // The retry is served whole, with no cut, so every case can complete.
        service.serveFile("/big.bin", ServedFile{check.retried});
        harness.notifications.clear();
        const auto retried =
            harness.installer->downloadFile(CancelToken(), file, path, "系统文件 big");
        const auto headers = service.requests().back().headers;
        // The rest is asked for, and only if the file is still the one the part came from.
        EXPECT_EQ(headers.count("range") > 0 ? headers.at("range") : "", "bytes=120000-");
        EXPECT_EQ(headers.count("if-range") > 0 ? headers.at("if-range") : "", firstETag);
        ASSERT_FALSE(harness.downloads().empty());
        // Progress starts at the kept size when the part is kept.
        EXPECT_EQ(harness.downloads().front().detail,
                  fmt::format(R"({{"label":"系统文件 big","loaded":{},"total":300000}})",
                              check.resumed ? 120000 : 0));
        // The resume line appears in the log exactly when the case expects the part to be
        // continued.
        EXPECT_EQ(out.text().find("断点续传") != std::string::npos, check.resumed) << out.text();
        if (!check.error.empty()) {
            ASSERT_FALSE(retried);
            EXPECT_EQ(retried.error().message.rfind(check.error, 0), 0u) << retried.error().message;
            // The attempt after a mismatch asks for the whole file again.
            ASSERT_FALSE(harness.installer->downloadFile(CancelToken(), file, path, "l"));
            EXPECT_EQ(service.requests().back().headers.count("range"), 0u);
            continue;
        }
        ASSERT_TRUE(retried) << retried.error().message;
        // In the restart cases the whole new body replaces the part, so the file equals what the
        // retry served.
        EXPECT_TRUE(readText(path) == check.retried);
    }
}

// The staged file is reused only when its bytes hash to the manifest's digest, with the digest
// compared without regard to case; without a digest it is always fetched again.
TEST(DownloadFile, AStagedFileWithTheManifestsDigestIsNotDownloadedAgain) {
    const auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    ReleaseService service;
    service.serveFile("/a", ServedFile{"fresh content"});
    InstallerHarness harness;
    FdCapture out(1);
    const std::string stage = harness.installer->stageDir();
    const std::string digest = sha256Hex("fresh content");
    struct Case {
        std::string what;
        std::string staged;  // left by an earlier run; empty: none
        std::string digest;  // the manifest's
        bool requested;
    };
    const std::vector<Case> cases = {
        {"nothing staged", "", digest, true},
        {"the same bytes", "fresh content", digest, false},
        {"the digest in capitals", "fresh content", upper(digest), false},
        {"bytes that differ", "fresh contenT", digest, true},
        {"no digest in the manifest", "fresh content", "", true},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.what);
        const std::string path = stage + "/a";
        // Each case starts with nothing at the path except what that case writes there.
        fs::remove(path);
        if (!check.staged.empty()) writeText(path, check.staged);
        const size_t before = service.requests().size();
        harness.notifications.clear();
        ASSERT_TRUE(harness.installer->downloadFile(
            CancelToken(), fileAt(service, "/a", "a", check.digest), path, "系统文件 a"));
        EXPECT_EQ(readText(path), "fresh content");
        // The request count grows by one exactly when the case expects a download.
        EXPECT_EQ(service.requests().size(), before + (check.requested ? 1 : 0));
        if (check.requested) continue;
        // A skip sends a single "download" event with loaded and total both 13, the length of
        // "fresh content", and the skip note.
        ASSERT_EQ(harness.notifications.size(), 1u);
        const auto& event = harness.notifications.back();
        EXPECT_EQ(event.kind, "download");
        EXPECT_EQ(event.message, "已校验，跳过下载");
        EXPECT_EQ(event.detail,
                  R"({"label":"系统文件 a","loaded":13,"total":13,"note":"已校验，跳过下载"})");
    }
    EXPECT_NE(
        out.text().find("installer info: 已校验，跳过下载 label=系统文件 a path=" + stage + "/a"),
        std::string::npos)
        << out.text();
}

// Whatever other thing sits at the staged path is removed and replaced by a downloaded regular
// file, and is never read or written through.
TEST(DownloadFile, AnythingButARegularFileAtTheStagedPathIsReplacedNeverFollowed) {
    ReleaseService service;
    service.serveFile("/start.sh", ServedFile{"fresh content"});
    InstallerHarness harness;
    FdCapture out(1);
    const std::string stage = harness.installer->stageDir() + "/system/bin";
    fs::create_directories(stage);
    const std::string path = stage + "/start.sh";
    // The outside file sits beside the installation directory, so a write through a link would
    // change something beyond the staged tree.
    const fs::path outside = harness.dir.path() / "outside.txt";
    const std::string digest = sha256Hex("fresh content");
    struct Case {
        const char* what;
        std::function<void()> leave;  // what an earlier run or another account left there
    };
    const std::vector<Case> cases = {
        {"a link to a file outside", [&] { fs::create_symlink(outside, path); }},
        {"a link to a file outside with the right digest",
         [&] {
             writeText(outside, "fresh content");
             fs::create_symlink(outside, path);
         }},
        {"a link to /dev/null", [&] { fs::create_symlink("/dev/null", path); }},
        {"a dangling link", [&] { fs::create_symlink(stage + "/nowhere", path); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
        {"a directory",
         [&] {
             fs::create_directories(path + "/inner");
             writeText(path + "/inner/x", "x");
         }},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.what);
        // The outside file is reset every round, so that a write through a link would show up as a
        // change.
        writeText(outside, "the operator's own file");
        // remove_all also clears the directory case, with its contents.
        fs::remove_all(path);
        check.leave();
        const std::string outsideBefore = readText(outside);
        const size_t before = service.requests().size();
        auto staged = harness.installer->downloadFile(
            CancelToken(), fileAt(service, "/start.sh", "start.sh", digest), path,
            "系统文件 start");
        ASSERT_TRUE(staged) << staged.error().message;
        EXPECT_EQ(service.requests().size(), before + 1) << "a link is never taken as verified";
        EXPECT_EQ(readText(outside), outsideBefore);
        // symlink_status does not follow links, so this holds only if the path itself is now a
        // regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(readText(path), "fresh content");

        // What is placed is the verified file, whatever is at the staged path by then.
        fs::remove(path);
        fs::create_symlink(outside, path);
        const std::string target = harness.target() + "/bin/start.sh";
        // staged->get() is what downloadFile returned for the verified file; installFileFrom
        // places from it, so the link now put at the path does not change what reaches the target.
        ASSERT_TRUE(installFileFrom(staged->get(), path, target));
        EXPECT_EQ(readText(target), "fresh content");
        fs::remove(path);
    }
    // The placed file replaces a link at the target instead of writing through it.
    const std::string target = harness.target() + "/bin/start.sh";
    fs::remove(target);
    // A link at the target that leads to the operator's file; placing must replace the link rather
    // than write through it.
    fs::create_symlink(outside, target);
    writeText(path, "fresh content");
    // The staged file already has the right digest, so this takes the skip path, and its result
    // still serves installFileFrom.
    auto staged = harness.installer->downloadFile(
        CancelToken(), fileAt(service, "/start.sh", "start.sh", digest), path, "系统文件 start");
    ASSERT_TRUE(staged);
    ASSERT_TRUE(installFileFrom(staged->get(), path, target));
    EXPECT_EQ(readText(outside), "the operator's own file");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(readText(target), "fresh content");
}

TEST(DownloadFile, AFileLargerThanTheFreeSpaceIsRefusedBeforeItsFirstByte) {
    InstallerHarness harness;
    FdCapture out(1);
    const std::string stage = harness.installer->stageDir() + "/system";
    fs::create_directories(stage);
    // The space free for this process, measured on the filesystem of the staging directory.
    const uint64_t free = fs::space(stage).available;
    // A server that announces more than the disk holds (and would then send it).
    testing_support::RawRequestCapture huge(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\nfirst bytes",
                    free * 2 + 1));
    File file;
    file.Name = "big.bin";
    file.URL = huge.baseURL() + "/big.bin";
    auto refused = harness.installer->downloadFile(CancelToken(), file, stage + "/big.bin", "big");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("磁盘空间不足：需要 ", 0), 0u)
        << refused.error().message;
    EXPECT_NE(refused.error().message.find("，可用 "), std::string::npos);
    // A refused file leaves nothing on disk and sends no progress report.
    EXPECT_FALSE(fs::exists(stage + "/big.bin"));
    EXPECT_TRUE(harness.downloads().empty()) << "no progress for a refused file";

    // A file that fits goes through as always.
    ReleaseService service;
    service.serveFile("/small", ServedFile{"fits"});
    ASSERT_TRUE(harness.installer->downloadFile(CancelToken(), fileAt(service, "/small", "small"),
                                                stage + "/small", "small"));
    EXPECT_EQ(readText(stage + "/small"), "fits");
}

TEST(DownloadFile, CancellationStopsALargeDownloadQuickly) {
    ReleaseService service;
    // 64 MiB sent in 16 KiB chunks with 20 ms between them is 4096 chunks, about 82 s; cancelling
    // after 500 ms must end the download within 1.5 s.
    ServedFile slow{std::string(64 * 1024 * 1024, 's')};
    slow.chunkSize = 16 * 1024;
    slow.delayPerChunk = std::chrono::milliseconds(20);
    service.serveFile("/slow", slow);
    InstallerHarness harness;
    FdCapture out(1);
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = harness.installer->downloadFile(CancelToken(stop.get_token()),
                                                  fileAt(service, "/slow", "slow"),
                                                  harness.installer->stageDir() + "/slow", "slow");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    canceller.join();
    ASSERT_FALSE(result);
    // Cancellation is reported with its own kind and the message "context canceled".
    EXPECT_EQ(result.error().message, "context canceled");
    EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

TEST(DownloadFile, AFailedWriteStopsTheTransferWithTheWriteError) {
    ReleaseService service;
    // 16 MiB in 64 KiB chunks 40 ms apart is 256 chunks, about 10 s.
    ServedFile slow{std::string(16 * 1024 * 1024, 'w')};
    slow.chunkSize = 64 * 1024;
    slow.delayPerChunk = std::chrono::milliseconds(40);
    service.serveFile("/big", slow);
    InstallerHarness harness;
    FdCapture out(1);
    FdCapture err(2);
    TempDir dir;
    const std::string destination = dir.path().string() + "/big";
    // Past a file size limit every write fails, as on a full disk (the staged file is always
    // a new regular file, so a device such as /dev/full cannot stand in for the disk).
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    rlimit small = original;
    // 1 << 20 is a 1 MiB limit, which is reached after 16 chunks.
    small.rlim_cur = 1 << 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto started = std::chrono::steady_clock::now();
    auto result = harness.installer->downloadFile(CancelToken(), fileAt(service, "/big", "big"),
                                                  destination, "big");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ::setrlimit(RLIMIT_FSIZE, &original);
    ASSERT_FALSE(result);
    // "File too large" is the system's text for EFBIG; the error names the failed write and the
    // destination.
    EXPECT_NE(result.error().message.find("write " + destination + ": File too large"),
              std::string::npos)
        << result.error().message;
    // Stopped long before the 10 s the whole body takes to arrive.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(out.text().find("文件下载完成"), std::string::npos);
}

// The name is the last segment of the URL's path, with query and fragment dropped and escapes
// decoded; failing that, the last segment of Path, then of Name, then "artifact".
TEST(ArtifactFilename, PrefersTheURLThenPathThenName) {
    struct Case {
        std::string url, path, name, want;
    };
    // Examples: "?file=a.zip" is ignored, giving "download"; the bad escape "%zz" makes the URL
    // unusable, so Path gives "x.tar.gz"; values that end in a slash yield nothing, so the last
    // case falls back to "artifact".
    const Case cases[] = {
        {"https://h/releases/App.ZIP?x=a.zip", "web", "n", "App.ZIP"},
        {"https://h/download?file=a.zip", "web", "n", "download"},
        {"https://h/a%20b.tgz#frag", "", "", "a b.tgz"},
        {"https://h/dir/", "web/site.zip", "n", "site.zip"},
        {"https://h", "", "name.bin", "name.bin"},
        {"", "", "", "artifact"},
        {"https://h/%zz", "p/x.tar.gz", "", "x.tar.gz"},
        {"https://h/", "/", "dir/", "artifact"},
    };
    for (const auto& c : cases) {
        File file;
        file.URL = c.url;
        file.Path = c.path;
        file.Name = c.name;
        EXPECT_EQ(artifactFilename(file), c.want) << c.url;
    }
}

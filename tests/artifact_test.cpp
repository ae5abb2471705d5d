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

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Every path below `root`, so a test can see that nothing else appeared.
std::set<std::string> treeOf(const fs::path& root) {
    std::set<std::string> paths;
    if (!fs::exists(root)) return paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.insert(fs::relative(entry.path(), root).string());
    }
    return paths;
}

struct Notification {
    std::string kind, message, detail;
};

// An installer over a fresh installation directory, with its notifications recorded.
struct InstallerHarness {
    TempDir dir;
    std::unique_ptr<Installer> installer;
    std::vector<Notification> notifications;

    explicit InstallerHarness(const std::string& serverURL = "http://127.0.0.1:1") {
        Config config = acceptedConfig(dir.path().string() + "/inst");
        config.ServerURL = serverURL;
        FdCapture out(1);
        auto created = NewInstaller(config);
        if (!created) throw std::runtime_error(created.error().message);
        installer = std::move(*created);
        installer->notify = [this](const std::string& kind, const std::string& message,
                                   const std::string& detail) {
            notifications.push_back({kind, message, detail});
        };
    }
    std::string target() const { return dir.path().string() + "/inst"; }
    std::vector<Notification> downloads() const {
        std::vector<Notification> list;
        for (const auto& n : notifications) {
            if (n.kind == "download") list.push_back(n);
        }
        return list;
    }
};

File fileAt(const ReleaseService& service, const std::string& path, const std::string& name,
            const std::string& sha256 = "") {
    File file;
    file.Name = name;
    file.URL = service.baseURL() + path;
    file.SHA256 = sha256;
    return file;
}

}  // namespace

TEST(DownloadProgressJSON, QuotesTheLabelLikePrintfQ) {
    EXPECT_EQ(downloadProgressJSON("系统文件 app", 0, -1),
              R"({"label":"系统文件 app","loaded":0,"total":-1})");
    EXPECT_EQ(downloadProgressJSON("a\"b", 1, 2, "n"),
              R"({"label":"a\"b","loaded":1,"total":2,"note":"n"})");
}

TEST(DownloadFile, StreamsVerifiesAndReports) {
    ReleaseService service;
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
    const auto started = std::chrono::steady_clock::now();
    auto result = harness.installer->downloadFile(CancelToken(),
                                                  fileAt(service, "/files/app.bin", "app", upper),
                                                  destination, "系统文件 app");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(readText(destination), content);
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
    EXPECT_EQ(requests[0].query.rfind("sha256=" + upper + "&t=", 0), 0u) << requests[0].query;
    const std::string log = out.text();
    EXPECT_NE(log.find("开始下载文件 label=系统文件 app url=" + service.baseURL() +
                       "/files/app.bin?sha256=" + upper + "&t="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("文件下载完成 label=系统文件 app path=" + destination), std::string::npos);
}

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
    const std::string requested = service.requests().back().query;
    EXPECT_EQ(missing.error().message,
              "下载失败：缺失 HTTP 404，url=" + service.baseURL() + "/nothing?" + requested);
    EXPECT_TRUE(fs::is_directory(stage + "/m"));
    EXPECT_FALSE(fs::exists(stage + "/m/missing.bin"));

    auto serverError = harness.installer->downloadFile(
        CancelToken(), fileAt(service, "/failing", "f"), stage + "/f.bin", "l");
    ASSERT_FALSE(serverError);
    EXPECT_EQ(serverError.error().message.rfind("下载失败：f HTTP 500，url=", 0), 0u);

    auto cut = harness.installer->downloadFile(CancelToken(), fileAt(service, "/truncated", "t"),
                                               stage + "/t.bin", "l");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message.rfind("Get \"" + service.baseURL() + "/truncated?t=", 0), 0u)
        << cut.error().message;
    EXPECT_TRUE(fs::exists(stage + "/t.bin"));  // the partial file stays

    harness.notifications.clear();
    ASSERT_TRUE(harness.installer->downloadFile(CancelToken(), fileAt(service, "/chunked", "c"),
                                                stage + "/c.bin", "c"));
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
    ASSERT_TRUE(harness.installer->downloadFile(
        CancelToken(), fileAt(service, "/compressed", "z", sha256Hex(zs)), stage + "/z.bin", "z"));
    EXPECT_EQ(readText(stage + "/z.bin"), zs);
    EXPECT_NE(harness.downloads().front().detail.find("\"total\":-1"), std::string::npos);

    ASSERT_TRUE(harness.installer->downloadFile(CancelToken(), fileAt(service, "/moved", "r"),
                                                stage + "/r.bin", "r"));
    EXPECT_EQ(readText(stage + "/r.bin"), std::string(5000, 'y'));
}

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
    const std::string detail = "a，期望=" + good + " ，实际=" + good + "，url=" + url;
    EXPECT_EQ(blank.error().message, "文件校验未通过：" + detail);
    const auto& warning = harness.notifications.back();
    EXPECT_EQ(warning.kind, "warning");
    EXPECT_EQ(warning.message, "文件校验未通过");
    EXPECT_EQ(warning.detail, detail);
    EXPECT_NE(err.text().find("installer warn: 文件校验未通过 name=a expected=" + good +
                              "  actual=" + good),
              std::string::npos)
        << err.text();
    EXPECT_EQ(out.text().find("文件下载完成"), std::string::npos);
}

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
        fs::remove(path);
        if (!check.staged.empty()) writeText(path, check.staged);
        const size_t before = service.requests().size();
        harness.notifications.clear();
        ASSERT_TRUE(harness.installer->downloadFile(
            CancelToken(), fileAt(service, "/a", "a", check.digest), path, "系统文件 a"));
        EXPECT_EQ(readText(path), "fresh content");
        EXPECT_EQ(service.requests().size(), before + (check.requested ? 1 : 0));
        if (check.requested) continue;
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

TEST(DownloadFile, AnythingButARegularFileAtTheStagedPathIsReplacedNeverFollowed) {
    ReleaseService service;
    service.serveFile("/start.sh", ServedFile{"fresh content"});
    InstallerHarness harness;
    FdCapture out(1);
    const std::string stage = harness.installer->stageDir() + "/system/bin";
    fs::create_directories(stage);
    const std::string path = stage + "/start.sh";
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
        writeText(outside, "the operator's own file");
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
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(readText(path), "fresh content");

        // What is placed is the verified file, whatever is at the staged path by then.
        fs::remove(path);
        fs::create_symlink(outside, path);
        const std::string target = harness.target() + "/bin/start.sh";
        ASSERT_TRUE(installFileFrom(staged->get(), path, target));
        EXPECT_EQ(readText(target), "fresh content");
        fs::remove(path);
    }
    // The placed file replaces a link at the target instead of writing through it.
    const std::string target = harness.target() + "/bin/start.sh";
    fs::remove(target);
    fs::create_symlink(outside, target);
    writeText(path, "fresh content");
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
    EXPECT_EQ(result.error().message, "context canceled");
    EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

TEST(DownloadFile, AFailedWriteStopsTheTransferWithTheWriteError) {
    ReleaseService service;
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
    small.rlim_cur = 1 << 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto started = std::chrono::steady_clock::now();
    auto result = harness.installer->downloadFile(CancelToken(), fileAt(service, "/big", "big"),
                                                  destination, "big");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ::setrlimit(RLIMIT_FSIZE, &original);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("write " + destination + ": File too large"),
              std::string::npos)
        << result.error().message;
    // Stopped long before the 10 s the whole body takes to arrive.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(out.text().find("文件下载完成"), std::string::npos);
}

TEST(ArtifactFilename, PrefersTheURLThenPathThenName) {
    struct Case {
        std::string url, path, name, want;
    };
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

TEST(SafeJoin, RefusesNamesThatLeaveTheRoot) {
    TempDir dir;
    const std::string root = dir.path().string();
    for (const char* bad :
         {"../x", "/etc/x", "a/../../x", "..\\x", "./", ".", "", "..", "a/..", "\\etc\\x"}) {
        auto joined = safeJoin(root, bad);
        ASSERT_FALSE(joined) << bad;
        EXPECT_EQ(joined.error().message, std::string("压缩包包含非法路径：") + bad);
    }
    EXPECT_EQ(*safeJoin(root, "./bin/app"), root + "/bin/app");
    EXPECT_EQ(*safeJoin(root, "a/../b"), root + "/b");
    EXPECT_EQ(*safeJoin(root, "a\\b"), root + "/a/b");
    EXPECT_EQ(*safeJoin(root + "/sub/..", "c//d/"), root + "/c/d");
}

TEST(Unzip, WritesEntriesWithTheirRecordedModes) {
    TempDir dir;
    const std::string archive = (dir.path() / "a.zip").string();
    writeZip(archive, {
                          {"bin/", "", 3, unixAttributes(040755), true},
                          {"bin/run", "#!/bin/sh\n", 3, unixAttributes(0100750)},
                          {"dos.txt", "dos", 0, 0x20},
                          {"readonly.txt", "ro", 0, 0x21},
                          {"dosdir", "", 0, 0x10, true},
                          {"other.bin", "other", 10, unixAttributes(0100755)},
                          {"link", "target/path", 3, unixAttributes(0120777)},
                          {"a/../b.txt", "b", 3, unixAttributes(0100644)},
                      });
    const fs::path out = dir.path() / "out";
    FdCapture capture(1);
    ASSERT_TRUE(unzip(archive, out.string()));
    EXPECT_EQ(readText(out / "bin/run"), "#!/bin/sh\n");
    EXPECT_EQ(modeOf(out / "bin/run"), 0750u);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(modeOf(out / "dos.txt"), 0666u & ~mask);
    EXPECT_EQ(modeOf(out / "readonly.txt"), 0444u);
    EXPECT_TRUE(fs::is_directory(out / "dosdir"));
    EXPECT_EQ(modeOf(out / "other.bin"), 0u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "link")));
    EXPECT_EQ(readText(out / "link"), "target/path");
    EXPECT_EQ(readText(out / "b.txt"), "b");

    // Placing again over an existing file replaces the content and keeps the mode.
    fs::permissions(out / "bin/run", fs::perms(0700));
    writeZip(archive, {{"bin/run", "new", 3, unixAttributes(0100755)}});
    ASSERT_TRUE(unzip(archive, out.string()));
    EXPECT_EQ(readText(out / "bin/run"), "new");
    EXPECT_EQ(modeOf(out / "bin/run"), 0700u);
}

TEST(Unzip, RefusesBadArchivesAndHostileNames) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    for (const char* name : {"../x", "/etc/x", "a/../../x", "..\\x"}) {
        const std::string archive = (dir.path() / "bad.zip").string();
        writeZip(archive, {{"ok.txt", "ok"}, {name, "evil"}});
        auto result = unzip(archive, out.string());
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().message, std::string("压缩包包含非法路径：") + name);
    }
    // Every name is checked before anything is written.
    EXPECT_EQ(treeOf(dir.path()), (std::set<std::string>{"bad.zip"}));
    writeText(dir.path() / "not.zip", "this is not a zip archive");
    auto notZip = unzip((dir.path() / "not.zip").string(), out.string());
    ASSERT_FALSE(notZip);
    EXPECT_NE(notZip.error().message.find("Not a zip archive"), std::string::npos)
        << notZip.error().message;
    const std::string missing = (dir.path() / "missing.zip").string();
    auto notThere = unzip(missing, out.string());
    ASSERT_FALSE(notThere);
    EXPECT_EQ(notThere.error().message, "zip: " + missing + ": No such file");
    // An archive cut short: its central directory is gone.
    writeZip((dir.path() / "cut.zip").string(), {{"a.txt", std::string(5000, 'a')}});
    const std::string whole = readText(dir.path() / "cut.zip");
    writeText(dir.path() / "cut.zip", whole.substr(0, whole.size() - 30));
    auto cut = unzip((dir.path() / "cut.zip").string(), out.string());
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().message.find("Not a zip archive"), std::string::npos)
        << cut.error().message;
}

namespace {

void putLittleEndian(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A zip of one deflated entry whose headers declare `declaredSize` bytes, with the CRC of the
// whole content: only the size tells that the data is longer.
std::string zipDeclaring(const std::string& name, const std::string& content,
                         uint32_t declaredSize) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string packed(deflateBound(&stream, content.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    deflate(&stream, Z_FINISH);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                 static_cast<uInt>(content.size())));

    std::string zip;
    putLittleEndian(zip, 0x04034b50, 4);
    putLittleEndian(zip, 20, 2);  // version needed
    putLittleEndian(zip, 0, 2);   // flags
    putLittleEndian(zip, 8, 2);   // deflate
    putLittleEndian(zip, 0, 4);   // time and date
    putLittleEndian(zip, crc, 4);
    putLittleEndian(zip, packed.size(), 4);
    putLittleEndian(zip, declaredSize, 4);
    putLittleEndian(zip, name.size(), 2);
    putLittleEndian(zip, 0, 2);
    zip += name + packed;
    const size_t central = zip.size();
    putLittleEndian(zip, 0x02014b50, 4);
    putLittleEndian(zip, 0x0314, 2);  // made by Unix
    putLittleEndian(zip, 20, 2);
    putLittleEndian(zip, 0, 2);
    putLittleEndian(zip, 8, 2);
    putLittleEndian(zip, 0, 4);
    putLittleEndian(zip, crc, 4);
    putLittleEndian(zip, packed.size(), 4);
    putLittleEndian(zip, declaredSize, 4);
    putLittleEndian(zip, name.size(), 2);
    putLittleEndian(zip, 0, 2);               // extra
    putLittleEndian(zip, 0, 2);               // comment
    putLittleEndian(zip, 0, 2);               // disk
    putLittleEndian(zip, 0, 2);               // internal attributes
    putLittleEndian(zip, 0100644u << 16, 4);  // external attributes
    putLittleEndian(zip, 0, 4);               // local header offset
    zip += name;
    const size_t centralSize = zip.size() - central;
    putLittleEndian(zip, 0x06054b50, 4);
    putLittleEndian(zip, 0, 4);
    putLittleEndian(zip, 1, 2);
    putLittleEndian(zip, 1, 2);
    putLittleEndian(zip, centralSize, 4);
    putLittleEndian(zip, central, 4);
    putLittleEndian(zip, 0, 2);
    return zip;
}

}  // namespace

TEST(Unzip, AnEntryThatFailsEndsTheRunWithNothingWrittenAfterIt) {
    // Many entries, so the inflating threads run well ahead of the writer: small text ones, and
    // large random ones that span many reads of the archive.
    struct Case {
        int entries;
        size_t baseSize;
        bool random;
    };
    for (const Case& shape : {Case{300, 100, false}, Case{40, 300 * 1024, true}}) {
        TempDir dir;
        std::mt19937 random(11);
        std::vector<testing_support::ZipEntry> entries;
        for (int i = 0; i < shape.entries; ++i) {
            std::string content(shape.baseSize + static_cast<size_t>(i) * 37,
                                static_cast<char>('a' + i % 26));
            if (shape.random) {
                for (auto& c : content) c = static_cast<char>(random());
            }
            entries.push_back({fmt::format("d{}/f{:03}.txt", i % 7, i), content});
        }
        const std::string archive = (dir.path() / "crc.zip").string();
        writeZip(archive, entries);
        // Damage the checksum that the central directory records for the middle entry.
        const int failing = shape.entries / 2;
        std::string bytes = readText(archive);
        const std::string damaged = entries[static_cast<size_t>(failing)].name;
        for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
             at = bytes.find("PK\x01\x02", at + 4)) {
            if (bytes.compare(at + 46, damaged.size(), damaged) == 0) bytes[at + 16] ^= 0x55;
        }
        writeText(archive, bytes);

        const fs::path out = dir.path() / "out";
        auto result = unzip(archive, out.string());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "zip: " + damaged + ": CRC error");
        for (int i = 0; i < shape.entries; ++i) {
            const auto& entry = entries[static_cast<size_t>(i)];
            if (i < failing) {
                EXPECT_EQ(readText(out / entry.name), entry.content) << entry.name;
            } else {
                EXPECT_FALSE(fs::exists(out / entry.name)) << entry.name;
            }
        }
        // No temporary file is left beside the written ones.
        size_t files = 0;
        for (const auto& item : fs::recursive_directory_iterator(out)) {
            files += item.is_regular_file();
        }
        EXPECT_EQ(files, static_cast<size_t>(failing));
    }
}

namespace {

// Bytes this process has passed to write(2) so far, all threads together.
uint64_t bytesWrittenByThisProcess() {
    std::istringstream io(readText("/proc/self/io"));
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "wchar:") return value;
    }
    return 0;
}

}  // namespace

TEST(Unzip, AFailedMemberStopsEveryMemberInflatingAfterIt) {
    TempDir dir;
    std::vector<testing_support::ZipEntry> entries;
    entries.push_back({"a-first.txt", "the first member, whose checksum is damaged"});
    // Large members right behind it, on the other inflating thread; then enough small ones for
    // the threaded path.
    for (int i = 0; i < 2; ++i) {
        entries.push_back({fmt::format("big{}.bin", i), std::string(size_t{128} << 20, '\0')});
    }
    for (int i = 0; i < 16; ++i) entries.push_back({fmt::format("s{:02}.txt", i), "small"});
    const std::string archive = (dir.path() / "first-fails.zip").string();
    writeZip(archive, entries);
    entries.clear();
    std::string bytes = readText(archive);
    const size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    bytes[central + 16] ^= 0x55;  // the first central entry is the first member
    writeText(archive, bytes);

    const fs::path out = dir.path() / "out";
    const uint64_t before = bytesWrittenByThisProcess();
    auto result = unzip(archive, out.string());
    const uint64_t written = bytesWrittenByThisProcess() - before;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "zip: a-first.txt: CRC error");
    // Not the 256 MiB of the members behind it: they stopped at their next piece.
    EXPECT_LT(written, uint64_t{32} << 20);
    size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(out)) files += item.is_regular_file();
    EXPECT_EQ(files, 0u) << "a staged member was left behind";
}

TEST(Unzip, DataLongerThanItsDeclaredSizeIsRefused) {
    TempDir dir;
    const fs::path archive = dir.path() / "bomb.zip";
    const fs::path out = dir.path() / "out";
    writeText(archive, zipDeclaring("big.bin", std::string(10 * 1024 * 1024, 'z'), 10));
    auto result = unzip(archive.string(), out.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "zip: big.bin: not a valid zip file");
    EXPECT_LE(fs::exists(out / "big.bin") ? fs::file_size(out / "big.bin") : 0u, 10u);

    writeText(archive, zipDeclaring("exact.bin", "0123456789", 10));
    ASSERT_TRUE(unzip(archive.string(), out.string()));
    EXPECT_EQ(readText(out / "exact.bin"), "0123456789");
}

TEST(InstallFile, AFullDiskNeverLeavesAHalfWrittenTarget) {
    TempDir dir;
    const fs::path source = dir.path() / "new-app";
    const fs::path target = dir.path() / "bin" / "app";
    writeText(source, std::string(1 << 20, 'n'));
    writeText(target, "old executable");
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read);
    // The child's file size limit stands in for a full disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        const Status copied = installFile(source.string(), target.string());
        _exit(!copied && copied.error().message.find("File too large") != std::string::npos ? 0
                                                                                            : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readText(target), "old executable");
    EXPECT_EQ(treeOf(dir.path() / "bin"), (std::set<std::string>{"app"}));

    // A complete copy replaces the target and keeps its mode.
    ASSERT_TRUE(installFile(source.string(), target.string()));
    EXPECT_EQ(readText(target).size(), 1u << 20);
    EXPECT_EQ(modeOf(target), 0740u);
}

TEST(Untargz, ALargeStreamCutShortKeepsTheWholeFilesBeforeTheCut) {
    // Over 1 MiB compressed, so the stream is inflated on a second thread.
    TempDir dir;
    std::mt19937 random(3);
    std::vector<testing_support::TarEntry> entries;
    for (int i = 0; i < 3; ++i) {
        std::string content(1 << 20, '\0');
        for (auto& c : content) c = static_cast<char>(random());
        entries.push_back({fmt::format("part{}.bin", i), content});
    }
    const std::string archive = (dir.path() / "big.tar.gz").string();
    testing_support::writeTar(archive, entries);
    const fs::path whole = dir.path() / "whole";
    ASSERT_TRUE(untargz(archive, whole.string()));
    for (const auto& entry : entries) EXPECT_EQ(readText(whole / entry.name), entry.content);

    const std::string bytes = readText(archive);
    writeText(archive, bytes.substr(0, bytes.size() / 2));
    const fs::path cut = dir.path() / "cut";
    auto result = untargz(archive, cut.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "gzip: unexpected EOF");
    EXPECT_EQ(readText(cut / "part0.bin"), entries[0].content);
    EXPECT_EQ(treeOf(cut), (std::set<std::string>{"part0.bin"}));
}

TEST(Untargz, WritesFilesAndDirectoriesAndSkipsLinks) {
    TempDir dir;
    const std::string archive = (dir.path() / "a.tar.gz").string();
    writeTar(archive, {
                          {"./bin/", "", TarType::Directory, 0700},
                          {"./bin/app", "app", TarType::File, 04755},
                          {"docs/readme", "hello", TarType::File, 0640},
                          {"a/../b", "b", TarType::File, 0600},
                          {"link", "", TarType::Symlink, 0777, "/etc/passwd"},
                          {"hard", "", TarType::Hardlink, 0644, "docs/readme"},
                      });
    const fs::path out = dir.path() / "out";
    ASSERT_TRUE(untargz(archive, out.string()));
    EXPECT_EQ(readText(out / "bin/app"), "app");
    EXPECT_EQ(modeOf(out / "bin/app"), 0755u);  // set-user-ID does not reach the file
    EXPECT_EQ(modeOf(out / "bin"), 0755u);
    EXPECT_EQ(modeOf(out / "docs/readme"), 0640u);
    EXPECT_EQ(readText(out / "b"), "b");
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "hard")));
}

TEST(Untargz, RefusesHostileNamesEvenOfSkippedEntries) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    const std::string archive = (dir.path() / "bad.tar.gz").string();
    struct Case {
        TarEntry entry;
        std::string name;
    };
    const Case cases[] = {
        {{"./", "", TarType::Directory}, "./"},
        {{"../x", "evil"}, "../x"},
        {{"/etc/x", "evil"}, "/etc/x"},
        {{"a/../../x", "evil"}, "a/../../x"},
        {{"..\\x", "evil"}, "..\\x"},
        {{"../link", "", TarType::Symlink, 0777, "/etc"}, "../link"},
    };
    for (const auto& c : cases) {
        writeTar(archive, {{"ok.txt", "ok"}, c.entry});
        auto result = untargz(archive, out.string());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, "压缩包包含非法路径：" + c.name);
    }
    EXPECT_EQ(treeOf(dir.path()), (std::set<std::string>{"bad.tar.gz", "out", "out/ok.txt"}));

    writeTar(archive, {{"plain.txt", "x"}}, false);
    auto notGzip = untargz(archive, out.string());
    ASSERT_FALSE(notGzip);
    EXPECT_EQ(notGzip.error().message, "gzip: invalid header");

    // Found by fuzzing: a stream for which the tar reader gives no error text.
    const auto noText =
        untargz(std::string(TESTS_DIR) + "/fixtures/tar-without-error-text.tar.gz", out.string());
    ASSERT_FALSE(noText);
    EXPECT_EQ(noText.error().message.rfind("tar: ", 0), 0u);

    const std::string whole = gzipCompress(
        "not a tar stream at all, but long enough to fill a block" + std::string(600, 'x'));
    writeText(dir.path() / "junk.tar.gz", whole);
    EXPECT_FALSE(untargz((dir.path() / "junk.tar.gz").string(), out.string()));
}

namespace {

// One raw ustar header block with a correct checksum, for entries no tar writer makes.
std::string rawTarHeader(const std::string& name, char type, const std::string& data) {
    std::string block(512, '\0');
    block.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
    block.replace(100, 7, "0000644");
    block.replace(124, 11, fmt::format("{:011o}", data.size()));
    block[156] = type;
    block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(263, 2, "00");
    block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (const char c : block) sum += static_cast<unsigned char>(c);
    block.replace(148, 7, fmt::format("{:06o}", sum) + '\0');
    std::string padded = data;
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return block + padded;
}

std::string paxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

const std::string kEndBlocks(1024, '\0');

}  // namespace

TEST(Untargz, FollowsTheTarFormatOnDamagedAndUnusualStreams) {
    TempDir dir;
    const fs::path archive = dir.path() / "a.tar.gz";
    const fs::path out = dir.path() / "out";
    const std::string good = rawTarHeader("ok.txt", '0', "ok");
    struct Case {
        std::string label;
        std::string tar;
        std::string error;  // empty: success
    };
    std::string flippedName = rawTarHeader("bad.txt", '0', "x");
    flippedName[0] ^= 0x01;
    std::string zeroChecksum = rawTarHeader("bad.txt", '0', "x");
    zeroChecksum.replace(148, 8, std::string(8, '\0'));
    const Case cases[] = {
        {"flipped name byte", good + flippedName + kEndBlocks, "tar: invalid tar header"},
        {"zeroed checksum", good + zeroChecksum + kEndBlocks, "tar: invalid tar header"},
        {"garbage for end blocks", good + std::string(1024, 'G'), "tar: invalid tar header"},
        {"cut in the data", good.substr(0, 512) + "o", "tar: unexpected EOF"},
        {"empty stream", "", ""},
        {"end blocks only", kEndBlocks, ""},
        {"contiguous entry", good + rawTarHeader("contig.bin", '7', "c") + kEndBlocks, ""},
        {"global header",
         good + rawTarHeader("pax_global_header", 'g', paxRecord("comment", "x")) + kEndBlocks, ""},
        {"global header leading out",
         good + rawTarHeader("../global", 'g', paxRecord("comment", "x")) + kEndBlocks,
         "压缩包包含非法路径：../global"},
        {"global header whose path leads out",
         good + rawTarHeader("g", 'g', paxRecord("path", "/etc/x")) + kEndBlocks,
         "压缩包包含非法路径：/etc/x"},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        writeText(archive, gzipCompress(c.tar));
        const Status result = untargz(archive.string(), out.string());
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.label << ": " << result.error().message;
        } else {
            ASSERT_FALSE(result) << c.label;
            EXPECT_EQ(result.error().message, c.error) << c.label;
        }
        // Nothing but regular files and directories is ever written.
        for (const auto& name : treeOf(out)) {
            EXPECT_TRUE(name == "ok.txt") << c.label << " wrote " << name;
        }
    }
}

TEST(ApplyArtifact, UnpacksByNameAndCopiesEverythingElse) {
    TempDir dir;
    const fs::path out = dir.path() / "target";
    writeZip((dir.path() / "App.ZIP").string(), {{"index.html", "zip"}});
    writeTar((dir.path() / "site.TGZ").string(), {{"tgz.html", "tgz"}});
    writeTar((dir.path() / "plain.tar").string(), {{"inner", "x"}}, false);
    writeText(dir.path() / "lone.gz", gzipCompress("g"));
    writeText(dir.path() / "download", "raw");
    for (const char* name : {"App.ZIP", "site.TGZ", "plain.tar", "lone.gz", "download"}) {
        ASSERT_TRUE(applyArtifact((dir.path() / name).string(), out.string())) << name;
    }
    EXPECT_EQ(readText(out / "index.html"), "zip");
    EXPECT_EQ(readText(out / "tgz.html"), "tgz");
    EXPECT_TRUE(fs::is_regular_file(out / "plain.tar"));
    EXPECT_FALSE(fs::exists(out / "inner"));
    EXPECT_TRUE(fs::is_regular_file(out / "lone.gz"));
    EXPECT_EQ(readText(out / "download"), "raw");
    EXPECT_EQ(modeOf(out / "download"), 0755u);
}

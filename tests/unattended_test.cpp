// The unattended installation (installer -answers FILE) over the real binary, the release-service
// fixture and the test PostgreSQL, beside a wizard run with the same values.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "db/pg.hpp"
#include "release_service.hpp"
#include "test_support.hpp"

using namespace vx;

namespace fs = std::filesystem;
using testing_support::BackgroundProcess;
using testing_support::readText;
using testing_support::ReleaseService;
using testing_support::runProcess;
using testing_support::TempDir;
using testing_support::testClusterURL;
using testing_support::writeText;

namespace {

// Paths of the installer and handoff tool binaries, each run as a child process.
const std::string kInstaller = INSTALLER_BINARY;
const std::string kHandoffTool = HANDOFF_TOOL_BINARY;

// A database of its own on the test cluster, dropped at the end.
class ScratchDatabase {
  public:
    // The name is "vx_u" and eight lowercase hex digits of a random 32-bit value, so 0x00ab12cd
    // gives vx_u00ab12cd, a valid unquoted identifier. A failed CREATE is ignored, so a test then
    // fails on its first query.
    ScratchDatabase() : name_(fmt::format("vx_u{:08x}", std::random_device()())) {
        run("CREATE DATABASE " + name_);
    }
    // FORCE drops the database even while connections to it remain open.
    ~ScratchDatabase() { run("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
    const std::string& name() const { return name_; }
    // The rows of a query in this database, a line each, fields joined by "|".
    std::string query(const std::string& sql) const {
        // Keeps the cluster URL up to and including its last '/', then appends this database's
        // name in place of the one there.
        const std::string url = testClusterURL().substr(0, testClusterURL().rfind('/') + 1) + name_;
        auto connection = PgConnection::connect(url);
        if (!connection) return "connect: " + connection.error().message;
        auto rows = (*connection)->exec(sql);
        if (!rows) return "query: " + rows.error().error.message;
        std::string text;
        for (const auto& row : rows->rows) {
            // SQL NULL shows as the text NULL, and booleans as PostgreSQL prints them, t or f.
            for (size_t i = 0; i < row.size(); ++i)
                text += (i ? "|" : "") + row[i].value_or("NULL");
            text += "\n";
        }
        return text;
    }

  private:
    // Runs on the cluster URL's own database, since a database cannot be dropped over a connection
    // to itself; errors are ignored.
    static void run(const std::string& sql) {
        auto connection = PgConnection::connect(testClusterURL());
        if (connection) (void)(*connection)->exec(sql);
    }
    std::string name_;
};

// The sample release, its start command replaced by one that returns at once, served by the
// fixture; and an installation directory seeded for it.
struct Release {
    // Declared before service, so the directory is made first and removed only after the service
    // is gone.
    TempDir dir;
    ReleaseService service;
    explicit Release(std::chrono::milliseconds fileDelay = std::chrono::milliseconds(0))
        : service(options(fileDelay)) {
        const auto made =
            runProcess({SAMPLE_RELEASE_BINARY, "--out", (dir.path() / "release").string(),
                        "--standin", STANDIN_BINARY, "--tool", kHandoffTool, "--with-migrations"},
                       dir.path().string());
        EXPECT_EQ(made.exitStatus, 0) << made.err;
        setStartCommand("echo system-started");
        service.setFileDirectory((dir.path() / "release" / "files").string());
    }
    void setStartCommand(const std::string& command) {
        const fs::path manifestPath = dir.path() / "release" / "manifest.json";
        // ordered_json keeps key order, so the rewritten manifest differs only in the start
        // command; the service is pointed at the file again after each change.
        auto manifest = nlohmann::ordered_json::parse(readText(manifestPath));
        manifest["system"]["startCommand"] = command;
        writeText(manifestPath, manifest.dump(2));
        service.setManifestFile(manifestPath.string());
    }
    static testing_support::ReleaseServiceOptions options(std::chrono::milliseconds fileDelay) {
        testing_support::ReleaseServiceOptions options;
        options.fileDelay = fileDelay;
        return options;
    }
    // Seeds an installation directory with the service URL and access key; the secret key goes on
    // standard input, not in the arguments.
    std::string seed(const std::string& name) const {
        const std::string target = (dir.path() / name).string();
        fs::create_directories(target);
        const auto seeded =
            runProcess({kHandoffTool, "seed", "-dir", target, "-server-url", service.baseURL(),
                        "-access-key", "ak-test", "-secret-stdin"},
                       dir.path().string(), 30, "sk-test");
        EXPECT_EQ(seeded.exitStatus, 0) << seeded.err;
        return target;
    }
    size_t fileRequests() const {
        size_t count = 0;
        // rfind with position 0 is a prefix test; the count of file downloads shows whether a run
        // reached the download step.
        for (const auto& request : service.requests())
            count += request.path.rfind("/files/", 0) == 0;
        return count;
    }
};

nlohmann::json answersFor(const std::string& database, int appPort) {
    const std::string url = testClusterURL();
    const size_t at = url.find('@');
    const size_t colon = url.find(':', at);
    const size_t slash = url.find('/', colon);
    return {{"AppAddr", fmt::format("127.0.0.1:{}", appPort)},
            {"AdminName", "管理员"},
            {"AdminUsername", "boss"},
            {"AdminPassword", "s3cret!pw"},
            {"AdminConfirmPassword", "s3cret!pw"},
            {"DbHost", url.substr(at + 1, colon - at - 1)},
            {"DbPort", url.substr(colon + 1, slash - colon - 1)},
            {"DbName", database},
            {"DbUsername", "postgres"},
            {"DbPassword", ""},
            {"RedisHost", "localhost"},
            {"RedisPort", "6379"}};
}

// Mode 0600 by default, since the installer refuses an answers file that others can read.
std::string writeAnswers(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    writeText(path, text);
    ::chmod(path.c_str(), mode);
    return path.string();
}

// Every file below `root` but the handoff file, with its content.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(item.path(), root).string();
        if (relative == ".handoff" || relative == "start.log") continue;
        // Paths relative to the root let two installations compare equal; directories count as
        // "<dir>", so empty ones are compared too.
        tree[relative] = item.is_regular_file() ? readText(item.path()) : "<dir>";
    }
    return tree;
}

// The handoff file as vx-handoff shows it, without what differs from one installation to
// another by nature: the time, the directory and the database's name.
nlohmann::json comparableHandoff(const std::string& targetDir) {
    const auto shown = runProcess({kHandoffTool, "show", targetDir + "/.handoff"}, targetDir);
    // Parsing without exceptions yields a discarded value on bad output. Standard error is then
    // returned as a JSON string, so a failed show makes the comparisons fail with its message
    // shown.
    auto json = nlohmann::json::parse(shown.out, nullptr, false);
    if (!json.is_object()) return shown.err;
    json.erase("InstalledAt");
    json["Config"].erase("TargetDir");
    json["Config"]["DB"].erase("Name");
    json["Config"].erase("AppAddr");
    return json;
}

// Whether the process has a listening TCP socket.
bool listens(int pid) {
    std::set<std::string> inodes;
    for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
        std::error_code error;
        const std::string target = fs::read_symlink(fd.path(), error).string();
        // A socket's link reads socket:[INODE]; substr(8, size - 9) keeps only the digits.
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(readText(table));
        std::string line;
        // The first line of each table is a header.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // The fourth field is the state, where 0A means LISTEN, and the tenth is the socket
            // inode.
            if (state == "0A" && inodes.count(inode) > 0) return true;
        }
    }
    return false;
}

}  // namespace

class Unattended : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT in SetUp skips the test body.
        ASSERT_FALSE(testClusterURL().empty())
            << "VX_TEST_PG_URL is not set: run the tests through "
               "scripts/test.sh, which starts PostgreSQL";
    }
};

TEST_F(Unattended, RefusedAnswersExitWithStatusTwoAndDownloadNothing) {
    Release release;
    const std::string target = release.seed("inst");
    ScratchDatabase database;
    nlohmann::json mismatch = answersFor(database.name(), testing_support::freePort());
    mismatch["AdminConfirmPassword"] = "other";
    nlohmann::json number = answersFor(database.name(), 1);
    // An integer where a string is required.
    number["DbPort"] = 5432;
    nlohmann::json unknown = answersFor(database.name(), 1);
    // A misspelt key, which must be rejected rather than ignored.
    unknown["DbPasword"] = "typo";
    struct Case {
        std::string what;
        std::string text;
        mode_t mode;
        std::string message;
    };
    // The last case holds 2 << 20 bytes, that is 2 MiB of 'a', twice the limit.
    const std::vector<Case> cases = {
        {"invalid JSON", "{\"AppAddr\": ", 0600, "应答文件不是有效的 JSON"},
        {"not an object", "[1]", 0600, "应答文件必须是一个 JSON 对象"},
        {"unknown key", unknown.dump(), 0600, "应答文件含有未知的字段 \"DbPasword\""},
        {"not a string", number.dump(), 0600, "应答文件中 \"DbPort\" 的值必须是字符串"},
        {"readable by others", answersFor(database.name(), 1).dump(), 0644, "chmod 600"},
        {"a form error", mismatch.dump(), 0600, "超级管理员两次输入的密码不一致"},
        // Refusals never quote the text: it holds passwords.
        {"a password without its closing quote",
         "{\"AppAddr\": \"x\",\n  \"DbPassword\": \"s3cret!pw-rest-of-file", 0600,
         "应答文件不是有效的 JSON：第 2 行第 40 列（字段 \"DbPassword\" "
         "处）：字符串缺少结尾的引号"},
        {"invalid UTF-8 in a password", "{\"DbPassword\": \"s3cret!pw\xff\"}", 0600,
         "（字段 \"DbPassword\" 处）：含有无效的 UTF-8 字节"},
        {"a tab in a password", "{\"DbPassword\": \"s3cret!pw\tx\"}", 0600,
         "（字段 \"DbPassword\" 处）：字符串中有未转义的控制字符"},
        {"a password left unquoted", "{\"DbPassword\": s3cret!pw}", 0600, "无法识别的值"},
        {"over 1 MiB", "{\"AppAddr\": \"" + std::string(size_t{2} << 20, 'a') + "\"}", 0600,
         "超过 1 MiB"},
    };
    // Every case rewrites the same answers path with its own text and mode.
    for (const Case& check : cases) {
        SCOPED_TRACE(check.what);
        const std::string answers =
            writeAnswers(release.dir.path() / "answers.json", check.text, check.mode);
        const auto result =
            runProcess({kInstaller, "-answers", answers, "-target-dir", target}, target);
        // Exit status 2 marks a refusal; the run must name the reason, yet print neither the
        // password nor a JSON library exception name.
        EXPECT_EQ(result.exitStatus, 2) << result.out << result.err;
        EXPECT_NE((result.out + result.err).find(check.message), std::string::npos)
            << result.out << result.err;
        EXPECT_EQ((result.out + result.err).find("s3cret!pw"), std::string::npos);
        EXPECT_EQ((result.out + result.err).find("json.exception"), std::string::npos);
    }
    // No case reaches the download step.
    EXPECT_EQ(release.fileRequests(), 0u);
    // The same answers from standard input need no file mode.
    const auto fromStdin = runProcess({kInstaller, "-answers", "-", "-target-dir", target}, target,
                                      30, mismatch.dump());
    EXPECT_EQ(fromStdin.exitStatus, 2);
    EXPECT_NE(fromStdin.err.find("超级管理员两次输入的密码不一致"), std::string::npos);
}

TEST_F(Unattended, AFailedRunThenASuccessfulOneInstallsWhatTheWizardInstalls) {
    Release release;
    const std::string unattendedDir = release.seed("unattended");
    ScratchDatabase unattendedDb;
    const int appPort = testing_support::freePort();
    // First against a database that does not exist: the run fails, the progress file stays.
    nlohmann::json answers = answersFor(unattendedDb.name() + "_missing", appPort);
    std::string answersFile = writeAnswers(release.dir.path() / "a.json", answers.dump());
    const auto failed = runProcess(
        {kInstaller, "-answers", answersFile, "-target-dir", unattendedDir}, unattendedDir, 60);
    // Exit 1 marks a failed installation, unlike 2 for refused answers; the progress file under
    // .installer stays for the next run.
    EXPECT_EQ(failed.exitStatus, 1) << failed.out << failed.err;
    EXPECT_NE(failed.err.find("安装失败："), std::string::npos) << failed.err;
    EXPECT_TRUE(fs::exists(fs::path(unattendedDir) / ".installer" / "handoff"));

    answers["DbName"] = unattendedDb.name();
    answersFile = writeAnswers(release.dir.path() / "a.json", answers.dump());
    const auto installed = runProcess(
        {kInstaller, "-answers", answersFile, "-target-dir", unattendedDir, "-show-password"},
        unattendedDir, 60);
    // ASSERT, because the later checks read the installed tree.
    ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
    // Started in the background: its output goes to start.log in the installation directory.
    EXPECT_NE(installed.out.find("系统已在后台启动：进程 "), std::string::npos) << installed.out;
    EXPECT_NE(readText(fs::path(unattendedDir) / "start.log").find("system-started"),
              std::string::npos);
    EXPECT_NE(installed.out.find("  帐号：boss\n  密码：s3cret!pw\n"), std::string::npos)
        << installed.out;
    // Not a terminal: plain lines, no carriage returns. The failed run left every file staged
    // and verified: none is downloaded again, and each says so.
    EXPECT_NE(installed.err.find("系统文件 start.sh：已校验，跳过下载（"), std::string::npos)
        << installed.err;
    EXPECT_EQ(installed.err.find('\r'), std::string::npos);
    // A successful run removes its progress directory.
    EXPECT_FALSE(fs::exists(fs::path(unattendedDir) / ".installer"));
    // Without -show-password the summary hides it; no output ever holds it then.
    const auto again = runProcess(
        {kInstaller, "-answers", answersFile, "-target-dir", unattendedDir}, unattendedDir, 60);
    // A second run over the installed directory also succeeds.
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ((again.out + again.err).find("s3cret!pw"), std::string::npos);

    // The same values through the wizard, into another directory and database.
    const std::string wizardDir = release.seed("wizard");
    ScratchDatabase wizardDb;
    const int wizardPort = testing_support::freePort();
    BackgroundProcess wizard(
        {kInstaller, "-addr", fmt::format("127.0.0.1:{}", wizardPort), "-target-dir", wizardDir},
        wizardDir);
    // Waits for the startup banner before sending, so the port is listening.
    ASSERT_TRUE(wizard.waitForOutput("安装器已启动", 10));
    httplib::Client client("127.0.0.1", wizardPort);
    httplib::MultipartFormDataItems form;
    nlohmann::json wizardAnswers = answersFor(wizardDb.name(), appPort);
    for (const auto& [key, value] : wizardAnswers.items()) {
        // get<std::string> requires every answer to be a string, which answersFor guarantees.
        form.push_back({key, value.get<std::string>(), "", ""});
    }
    auto configured = client.Post("/config", form);
    ASSERT_TRUE(configured && configured->body.find("\"success\":true") != std::string::npos);
    // The setup response is an event stream read whole, so the read timeout must cover the whole
    // installation.
    client.set_read_timeout(60, 0);
    auto setup = client.Post("/setup", "", "text/plain");
    ASSERT_TRUE(setup);
    EXPECT_NE(setup->body.find("event: complete"), std::string::npos) << setup->body;
    // The wizard process exits with 0 once setup completes.
    EXPECT_EQ(wizard.wait(30), 0);

    EXPECT_EQ(treeOf(unattendedDir).count("public/device/index.html"), 1u);
    EXPECT_EQ(comparableHandoff(unattendedDir).value("Version", ""), "v1.0.0");
    // Same files and the same handoff as the wizard run, apart from the fields comparableHandoff
    // removes.
    EXPECT_EQ(treeOf(unattendedDir), treeOf(wizardDir));
    EXPECT_EQ(comparableHandoff(unattendedDir), comparableHandoff(wizardDir));
    const std::string tables =
        "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1";
    EXPECT_EQ(unattendedDb.query(tables), wizardDb.query(tables));
    // Migration version 2, not dirty.
    EXPECT_EQ(unattendedDb.query("SELECT version, dirty FROM iot_migrations"), "2|f\n");
    const std::string admin =
        "CREATE EXTENSION IF NOT EXISTS pgcrypto; SELECT id, name, username, "
        "enabled, password = crypt('s3cret!pw', password) FROM iot_admins";
    // crypt(plain, hash) reuses the salt stored in hash, so it equals hash only for the right
    // password; the final t means the stored hash matches.
    EXPECT_EQ(unattendedDb.query(admin), "1|管理员|boss|t|t\n");
    EXPECT_EQ(unattendedDb.query(admin), wizardDb.query(admin));
}

TEST_F(Unattended, SigintDuringADownloadEndsTheRunAndALaterRunSucceeds) {
    // Slow files: 20 ms per 64 KiB, so the stand-in system (about half a megabyte) takes a while.
    Release release(std::chrono::milliseconds(20));
    const std::string target = release.seed("inst");
    ScratchDatabase database;
    const std::string answersFile =
        writeAnswers(release.dir.path() / "a.json",
                     answersFor(database.name(), testing_support::freePort()).dump());
    BackgroundProcess run({kInstaller, "-answers", answersFile, "-target-dir", target}, target);
    // The first download progress line shows that the run is inside the slow download when the
    // signal arrives.
    ASSERT_TRUE(run.waitForOutput("系统文件 standin-system 下载：0%", 20)) << run.err();
    // No listening socket while it runs.
    EXPECT_FALSE(listens(run.pid()));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(run.pid(), SIGINT);
    // Exit 1 within two seconds, so the run is cancelled promptly and reports a cancellation
    // rather than a raw context error.
    EXPECT_EQ(run.wait(5), 1) << run.err();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
    EXPECT_NE(run.err().find("安装已取消"), std::string::npos) << run.err();
    EXPECT_EQ(run.err().find("安装失败：context canceled"), std::string::npos) << run.err();
    // The progress file survives for the later run.
    EXPECT_TRUE(fs::exists(fs::path(target) / ".installer" / "handoff"));

    const auto later =
        runProcess({kInstaller, "-answers", answersFile, "-target-dir", target}, target, 90);
    EXPECT_EQ(later.exitStatus, 0) << later.err;
    // The later run applies the migrations to the same database.
    EXPECT_EQ(database.query("SELECT version, dirty FROM iot_migrations"), "2|f\n");
}

TEST_F(Unattended, ASignalEndsTheWaitForAnswersOnStandardInput) {
    Release release;
    const std::string target = release.seed("inst");
    // A pipe that stays open and silent, as when the answers come from a program that hangs.
    const fs::path fifo = release.dir.path() / "answers.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // On Linux, O_RDWR opens a FIFO without waiting for a reader and holds a writer, so the
    // installer's standard input never reaches end of file.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        // exec gives the installer the shell's pid, so the signal reaches it; $0, $1 and $2 are
        // the three words after the script.
        BackgroundProcess run(
            {"/bin/sh", "-c", "exec \"$0\" -answers - -target-dir \"$1\" < \"$2\"", kInstaller,
             target, fifo.string()},
            target);
        ASSERT_TRUE(run.waitForOutput("安装器版本", 10)) << run.err();
        // Gives the installer time to start reading standard input before the signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(run.pid(), signal);
        EXPECT_EQ(run.wait(5), 1) << run.err();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
        EXPECT_NE(run.err().find("安装已取消"), std::string::npos) << run.err();
    }
    ::close(writer);
    // Neither signal let a run reach the downloads.
    EXPECT_EQ(release.fileRequests(), 0u);
}

TEST_F(Unattended, TheHandOverLeavesTheSystemRunningInASessionOfItsOwnAndReturns) {
    Release release;
    ScratchDatabase database;
    struct Case {
        const char* what;
        std::string command;
        std::vector<std::string> flags;
        int exitStatus;
        std::string out, err;  // parts of the installer's output
        bool keepsRunning;
    };
    // In the second case, standard error must hold the exit status and then the system's own error
    // output, in that order.
    const std::vector<Case> cases = {
        {"a system that keeps running",
         "echo system-up; exec sleep 60",
         {},
         0,
         "系统已在后台启动：进程 ",
         "",
         true},
        {"a system that fails at once",
         "echo cannot-bind >&2; exit 3",
         {},
         1,
         "",
         "启动系统失败：exit status 3\ncannot-bind",
         false},
        {"-start=none",
         "echo should-not-run",
         {"-start=none"},
         0,
         "未启动系统（-start=none）。在安装目录 ",
         "",
         false},
        {"-start=wait", "echo waited-for", {"-start=wait"}, 0, "waited-for", "", false},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.what);
        release.setStartCommand(check.command);
        // A directory per case, numbered by the case's index in cases.
        const std::string target = release.seed("inst-" + std::to_string(&check - cases.data()));
        // Tables from the previous case are dropped, so each installation migrates the shared
        // database afresh.
        database.query("DROP TABLE IF EXISTS iot_migrations, iot_admins, iot_device");
        const std::string answersFile =
            writeAnswers(release.dir.path() / "a.json",
                         answersFor(database.name(), testing_support::freePort()).dump());
        std::vector<std::string> argv = {kInstaller, "-answers", answersFile, "-target-dir",
                                         target};
        argv.insert(argv.end(), check.flags.begin(), check.flags.end());
        const auto started = std::chrono::steady_clock::now();
        const auto result = runProcess(argv, target, 60);
        // Under 20 s even for sleep 60, because the installer does not wait for a system it leaves
        // in the background.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(result.exitStatus, check.exitStatus) << result.out << result.err;
        EXPECT_NE(result.out.find(check.out), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(check.err), std::string::npos) << result.err;
        const std::string log = readText(fs::path(target) / "start.log");
        // Only the default start mode writes start.log; -start=none and -start=wait leave none.
        if (check.flags.empty()) {
            EXPECT_NE(log, "") << "the system's output goes to start.log";
        } else {
            EXPECT_FALSE(fs::exists(fs::path(target) / "start.log"));
        }
        if (!check.keepsRunning) continue;
        const size_t at = result.out.find("进程 ");
        ASSERT_NE(at, std::string::npos);
        // stoi reads the digits after "进程 " and stops at the first non-digit.
        const int pid = std::stoi(result.out.substr(at + std::string("进程 ").size()));
        // Signal 0 only tests that the process exists.
        EXPECT_EQ(::kill(pid, 0), 0) << "the system no longer runs";
        // A session leader's session id equals its pid.
        EXPECT_EQ(::getsid(pid), pid) << "not in a session of its own";
        EXPECT_NE(log.find("system-up"), std::string::npos) << log;
        ::kill(pid, SIGKILL);
    }
    // An unknown mode is refused before anything happens.
    const auto refused = runProcess({kInstaller, "-answers", "-", "-start=later"}, ".", 10, "{}");
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_NE(refused.err.find("invalid value \"later\" for flag -start"), std::string::npos);
}

/*
 * Tests runStartCommand, which runs a trimmed shell command in a working directory and logs the
 * command and directory to standard output. It reports a failure as an error whose message names
 * the exit status, the killing signal or the failed chdir. Each test captures standard output so
 * the log line and the command's own output can be checked together. Files the command writes into
 * a temp directory show where and how it ran.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <vector>

#include <filesystem>
#include <fstream>

#include "start_command.hpp"
#include "test_support.hpp"

using namespace vx;

namespace fs = std::filesystem;
using testing_support::readText;

namespace {}  // namespace

TEST(RunStartCommand, BlankCommandRunsAndLogsNothing) {
    testing_support::FdCapture out(1);
    // A command of only whitespace succeeds without the directory being used, so even a missing
    // directory is no error, and nothing is logged.
    EXPECT_TRUE(runStartCommand(" \n\t\r\n ", "/nonexistent/dir"));
    EXPECT_EQ(out.text(), "");
}

TEST(RunStartCommand, RunsShellTextInTheAbsoluteDirectory) {
    testing_support::TempDir dir;
    testing_support::FdCapture out(1);
    // The log shows the command with its surrounding spaces removed, and dir + "/./" is logged and
    // used as dir itself, as the pwd output confirms.
    auto result = runStartCommand("  echo one > a.txt && pwd > where.txt; echo done  ",
                                  dir.path().string() + "/./");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(readText(dir.path() / "a.txt"), "one\n");
    EXPECT_EQ(readText(dir.path() / "where.txt"), dir.path().string() + "\n");
    const std::string log = out.text();
    EXPECT_NE(log.find("installer info: 正在启动系统 command=echo one > a.txt && pwd > where.txt; "
                       "echo done workdir=" +
                       dir.path().string() + "\n"),
              std::string::npos)
        << log;
    // The system's own output lands on the installer's standard output.
    EXPECT_NE(log.find("done\n"), std::string::npos);
}

TEST(RunStartCommand, RelativeDirectoryIsTakenFromTheWorkingDirectory) {
    testing_support::TempDir dir;
    fs::create_directories(dir.path() / "sub");
    const auto saved = fs::current_path();
    // "sub/../sub" resolves against the current directory to dir/sub; the current directory is
    // restored before any assertion so a failure cannot leave the process inside the temp
    // directory.
    fs::current_path(dir.path());
    testing_support::FdCapture out(1);
    auto result = runStartCommand("pwd > where.txt", "sub/../sub");
    fs::current_path(saved);
    ASSERT_TRUE(result);
    EXPECT_EQ(readText(dir.path() / "sub" / "where.txt"), (dir.path() / "sub").string() + "\n");
    EXPECT_NE(out.text().find("workdir=" + (dir.path() / "sub").string()), std::string::npos);
}

TEST(RunStartCommand, AnEmptyDirectoryIsTheWorkingDirectory) {
    testing_support::TempDir dir;
    const auto saved = fs::current_path();
    fs::current_path(dir.path());
    testing_support::FdCapture out(1);
    // An empty directory means the process's current directory.
    auto result = runStartCommand("pwd > where.txt", "");
    fs::current_path(saved);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(readText(dir.path() / "where.txt"), dir.path().string() + "\n");
}

TEST(RunStartCommand, ReportsExitStatusSignalAndMissingDirectory) {
    testing_support::TempDir dir;
    testing_support::FdCapture out(1);
    auto exited = runStartCommand("exit 3", dir.path().string());
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error().message, "exit status 3");

    // The shell kills itself with SIGKILL, reported as "signal: killed".
    auto killed = runStartCommand("kill -9 $$", dir.path().string());
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().message, "signal: killed");

    const std::string missing = (dir.path() / "missing").string();
    // A chdir failure is reported with the system's error text, and the command does not run.
    auto absent = runStartCommand("touch should-not-exist", missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, "chdir " + missing + ": No such file or directory");
}

TEST(RunStartCommand, StandardInputIsTheNullDevice) {
    testing_support::TempDir dir;
    testing_support::FdCapture out(1);
    // cat reads end of input at once from the null device, so it neither blocks nor reads the
    // test's own input, and in.txt stays empty.
    ASSERT_TRUE(runStartCommand("cat > in.txt", dir.path().string()));
    EXPECT_EQ(readText(dir.path() / "in.txt"), "");
}

// The system starts as a fresh process would: default signal dispositions, nothing blocked, and
// no descriptor of the installer beyond the three standard streams.
TEST(RunStartCommand, TheSystemInheritsACleanProcessState) {
    testing_support::TempDir dir;
    testing_support::FdCapture out(1);
    // The test process ignores SIGPIPE, blocks SIGUSR1 and holds a directory descriptor without
    // close-on-exec; the checks below expect none of these to reach the command.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    const int leaked = ::open(dir.path().c_str(), O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaked, 0);

    // Each check reads /proc/self of the process doing it (ls, grep), which inherits its state
    // from the shell that runStartCommand starts.
    auto result = runStartCommand(
        "ls /proc/self/fd > fds.txt; grep -E '^Sig(Ign|Blk)' /proc/self/status > signals.txt; "
        "seq 1 200000 | head -n 1 > pipe.txt 2> pipe-errors.txt",
        dir.path().string());
    ::close(leaked);
    // Restored before any assertion so a failure leaves the test process as it was.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    std::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(result) << result.error().message;

    // ls itself holds one more descriptor while it reads the directory.
    std::istringstream fds(readText(dir.path() / "fds.txt"));
    std::vector<int> open;
    for (int fd = 0; fds >> fd;) open.push_back(fd);
    // Descriptors 0, 1 and 2 plus the one ls uses to read /proc/self/fd make at most four.
    EXPECT_LE(open.size(), 4u) << readText(dir.path() / "fds.txt");
    for (const int fd : open) EXPECT_NE(fd, leaked) << "the installer's descriptor reached it";
    // Signals 32 and 33 belong to the C library, whose process creation keeps them ignored.
    std::istringstream signals(readText(dir.path() / "signals.txt"));
    std::string label;
    std::string blockedMask;
    std::string ignoredMask;
    // grep prints the SigBlk line before the SigIgn line, each a label and a hex mask, in the
    // order /proc/self/status lists them.
    signals >> label >> blockedMask >> label >> ignoredMask;
    EXPECT_EQ(std::stoull(blockedMask, nullptr, 16), 0u);
    // Signal n is bit n − 1, so signals 32 and 33 are bits 31 and 32: 0x80000000 | 0x100000000 =
    // 0x180000000, masked out before requiring no other ignored signal.
    EXPECT_EQ(std::stoull(ignoredMask, nullptr, 16) & ~0x180000000ull, 0u) << ignoredMask;
    // head keeps the first line of seq's output; it must be "1\n", with nothing on head's standard
    // error.
    EXPECT_EQ(readText(dir.path() / "pipe.txt"), "1\n");
    EXPECT_EQ(readText(dir.path() / "pipe-errors.txt"), "");
}

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "start_command.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using testing_support::readText;

namespace {}  // namespace

TEST(RunStartCommand, BlankCommandRunsAndLogsNothing) {
    testing_support::FdCapture out(1);
    EXPECT_TRUE(runStartCommand(" \n\t\r\n ", "/nonexistent/dir"));
    EXPECT_EQ(out.text(), "");
}

TEST(RunStartCommand, RunsShellTextInTheAbsoluteDirectory) {
    testing_support::TempDir dir;
    testing_support::FdCapture out(1);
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
    fs::current_path(dir.path());
    testing_support::FdCapture out(1);
    auto result = runStartCommand("pwd > where.txt", "sub/../sub");
    fs::current_path(saved);
    ASSERT_TRUE(result);
    EXPECT_EQ(readText(dir.path() / "sub" / "where.txt"), (dir.path() / "sub").string() + "\n");
    EXPECT_NE(out.text().find("workdir=" + (dir.path() / "sub").string()), std::string::npos);
}

TEST(RunStartCommand, ReportsExitStatusSignalAndMissingDirectory) {
    testing_support::TempDir dir;
    testing_support::FdCapture out(1);
    auto exited = runStartCommand("exit 3", dir.path().string());
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error().message, "exit status 3");

    auto killed = runStartCommand("kill -9 $$", dir.path().string());
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().message, "signal: killed");

    const std::string missing = (dir.path() / "missing").string();
    auto absent = runStartCommand("touch should-not-exist", missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, "chdir " + missing + ": No such file or directory");
}

TEST(RunStartCommand, StandardInputIsTheNullDevice) {
    testing_support::TempDir dir;
    testing_support::FdCapture out(1);
    ASSERT_TRUE(runStartCommand("cat > in.txt", dir.path().string()));
    EXPECT_EQ(readText(dir.path() / "in.txt"), "");
}

/*
 * Checks how installer log lines are built and where they go. formatLogLine joins a timestamp, a
 * level, a message and fields into one newline-terminated line, trimming the ends and escaping
 * control characters so every call yields exactly one line. logInfo, logWarn and logError stamp
 * the local time themselves and write info to standard output, and warnings and errors to standard
 * error.
 */
#include <gtest/gtest.h>

#include <regex>

#include "logger.hpp"
#include "test_support.hpp"

using namespace vx;

TEST(FormatLogLine, MatchesTheInstallerLineFormat) {
    EXPECT_EQ(
        formatLogLine("2025-03-09 08:07:06", "info", "安装器已启动", {"addr=:1324", "targetDir=."}),
        "[2025-03-09 08:07:06] installer info: 安装器已启动 addr=:1324 targetDir=.\n");
    EXPECT_EQ(formatLogLine("t", "warn", "m", {}), "[t] installer warn: m\n");
    EXPECT_EQ(formatLogLine("t", "error", "m", {}), "[t] installer error: m\n");
    // A level shorter than five characters with its colon is padded on the right.
    EXPECT_EQ(formatLogLine("t", "ok", "m", {}), "[t] installer ok:   m\n");
}

TEST(FormatLogLine, TrimsMessageAndJoinedFields) {
    EXPECT_EQ(formatLogLine("t", "info", "  x  ", {}), "[t] installer info: x\n");
    // The trailing empty field would end the line with a space after a=1; trimming the end removes
    // it.
    EXPECT_EQ(formatLogLine("t", "info", "  x  ", {"a=1", ""}), "[t] installer info: x a=1\n");
    // Empty fields in the middle keep their spaces; only the ends are trimmed.
    EXPECT_EQ(formatLogLine("t", "info", "x", {"", "a=1", "", "b=2", ""}),
              "[t] installer info: x a=1  b=2\n");
    // U+3000 counts as whitespace, so a field made only of it vanishes along with its separator.
    EXPECT_EQ(formatLogLine("t", "info", "\u3000x\u3000", {"\u3000"}), "[t] installer info: x\n");
    EXPECT_EQ(formatLogLine("t", "info", "安装器版本", {"v0.0.9"}),
              "[t] installer info: 安装器版本 v0.0.9\n");
}

TEST(FormatLogLine, EscapesControlCharactersSoEveryLineIsOne) {
    // Escaping the line feed keeps text that imitates a second log line on the first; other
    // control bytes such as 0x01 and 0x7f become \xNN.
    EXPECT_EQ(
        formatLogLine("t", "info", "a\nb", {"host=x\n[t] installer error: y", "q=\r\t\x01\x7f"}),
        "[t] installer info: a\\nb host=x\\n[t] installer error: y q=\\r\\t\\x01\\x7f\n");
    EXPECT_EQ(formatLogLine("t", "info", "数据\u3000", {"é"}), "[t] installer info: 数据 é\n");
}

// The timestamp is the local time at the call, so only its shape is matched.
TEST(LogLine, WritesInfoToStdoutAndErrorsToStderrWithLocalTime) {
    std::string out;
    {
        testing_support::FdCapture capture(1);
        logInfo("你好", {"k=v"});
        out = capture.text();
    }
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] installer info: 你好 k=v\n)")))
        << out;
    std::string err;
    {
        testing_support::FdCapture capture(2);
        logError("启动安装器失败", Error("boom"));
        logError("只有消息");
        logWarn("w");
        err = capture.text();
    }
    EXPECT_NE(err.find("installer error: 启动安装器失败 boom\n"), std::string::npos) << err;
    EXPECT_NE(err.find("installer error: 只有消息\n"), std::string::npos) << err;
    EXPECT_NE(err.find("installer warn: w\n"), std::string::npos) << err;
}

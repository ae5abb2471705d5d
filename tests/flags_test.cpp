/*
 * Table-driven tests of parseFlags and usageText. Each case passes an argument list and a string
 * that collects complaints, then checks the parsed addr and targetDir or the error message, along
 * with the complaint text. Accepted lines must leave no complaints. Refused lines must leave the
 * error, a newline and the whole usage. A help flag leaves only the usage. The last test pins the
 * exact usage text, with flags in name order and their defaults.
 */
#include <gtest/gtest.h>

#include "main.hpp"

using namespace vx;

namespace {

// One accepted command line and the addr and targetDir it must yield; an empty args list yields
// the defaults :1324 and ".".
struct FlagCase {
    std::vector<std::string> args;
    std::string addr;
    std::string targetDir;
};

}  // namespace

TEST(ParseFlags, AcceptsEveryFlagForm) {
    const FlagCase cases[] = {
        {{}, ":1324", "."},
        {{"-addr", ":8080"}, ":8080", "."},
        {{"--addr", ":8080"}, ":8080", "."},
        {{"-addr=:8080"}, ":8080", "."},
        {{"--target-dir=/opt/iot"}, ":1324", "/opt/iot"},
        {{"-target-dir", "rel/dir", "-addr", "127.0.0.1:9"}, "127.0.0.1:9", "rel/dir"},
        // A value may itself start with a dash.
        {{"-target-dir", "-odd"}, ":1324", "-odd"},
        {{"-addr="}, "", "."},
        // The last of repeated flags wins.
        {{"-addr", ":1", "-addr", ":2"}, ":2", "."},
        // A non-flag ends parsing: the rest, flags included, is ignored.
        {{"-addr", ":1", "extra", "-bogus", "-target-dir", "x"}, ":1", "."},
        {{"-", "-addr", ":1"}, ":1324", "."},
        {{"--", "-addr", ":1"}, ":1324", "."},
        {{"-addr", ":1", "--", "-bogus"}, ":1", "."},
    };
    for (const auto& c : cases) {
        std::string complaints;
        auto flags = parseFlags(c.args, complaints);
        // ASSERT ends the whole test on a refused line before flags-> is read, printing the
        // arguments and the error message.
        ASSERT_TRUE(flags) << testing::PrintToString(c.args) << flags.error().message;
        EXPECT_EQ(flags->addr, c.addr) << testing::PrintToString(c.args);
        EXPECT_EQ(flags->targetDir, c.targetDir) << testing::PrintToString(c.args);
        EXPECT_EQ(complaints, "");
    }
}

TEST(ParseFlags, RefusesBadCommandLinesWithComplaintAndUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"-bogus"}, "flag provided but not defined: -bogus"},
        {{"--bogus=1"}, "flag provided but not defined: -bogus"},
        {{"-addr"}, "flag needs an argument: -addr"},
        {{"---addr", "x"}, "bad flag syntax: ---addr"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        std::string complaints;
        auto flags = parseFlags(c.args, complaints);
        ASSERT_FALSE(flags) << testing::PrintToString(c.args);
        EXPECT_EQ(flags.error().message, c.error);
        // The complaint text is the error line followed by the usage, so any change to the usage
        // changes this expectation too.
        EXPECT_EQ(complaints, c.error + "\n" + usageText());
    }
}

TEST(ParseFlags, HelpPrintsOnlyTheUsage) {
    for (const char* help : {"-h", "-help", "--h", "--help"}) {
        std::string complaints;
        // The valid -addr :1 after the help flag shows that help refuses the whole line instead of
        // being parsed alongside it.
        auto flags = parseFlags({help, "-addr", ":1"}, complaints);
        ASSERT_FALSE(flags);
        EXPECT_EQ(flags.error().message, "flag: help requested");
        EXPECT_EQ(complaints, usageText());
    }
}

TEST(UsageText, NamesTheFlagSetAndListsFlagsInNameOrder) {
    // Each flag takes two lines: the name with its value type, then an indented, tab-led
    // description with any default; boolean flags such as -show-password show no type.
    EXPECT_EQ(
        usageText(),
        "Usage of vx-installer:\n"
        "  -access-token-file string\n"
        "    \t只允许持有此文件中访问令牌的浏览器打开向导\n"
        "  -access-token-stdin\n"
        "    \t从标准输入读取访问令牌\n"
        "  -addr string\n"
        "    \t安装器监听地址 (default \":1324\")\n"
        "  -answers string\n"
        "    \t无人值守安装：从此 JSON 应答文件（- 为标准输入）读取配置并直接安装，不启动网页向导\n"
        "  -answers-insecure-ok\n"
        "    \t允许同组或其他用户可读的应答文件\n"
        "  -export-release string\n"
        "    \t在能连接发布服务的机器上导出发布文件（安装清单与全部文件），供无网络的机器用 "
        "-release-file 安装；使用 -target-dir 中写入的发布服务设置，不改动该目录\n"
        "  -release-file string\n"
        "    \t从发布文件安装，不连接发布服务（网页向导与 -answers 均可）\n"
        "  -show-password\n"
        "    \t无人值守安装完成后显示超级管理员密码\n"
        "  -start string\n"
        "    \t无人值守安装完成后如何启动系统：background "
        "在独立会话中启动并返回（输出写入安装目录的 "
        "start.log），wait 等待启动命令结束，none 不启动 (default \"background\")\n"
        "  -target-dir string\n"
        "    \t安装目录 (default \".\")\n");
}

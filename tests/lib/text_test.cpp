#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/url.hpp"

using namespace vx;

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string input;
        std::string want;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\nabc\n", "abc"},
        {"\u3000管理员\u3000", "管理员"},
        {"\u00a0x\u00a0", "x"},
        {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085y", "y"},
        {"a b", "a b"},
        {"\u3000a\u3000b\u3000", "a\u3000b"},
        // U+200B (zero width space) is not white space.
        {"\u200bz", "\u200bz"},
        // Broken UTF-8 is kept as it is.
        {" \xff ", "\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.input), c.want) << c.input;
}

TEST(CodePointCount, CountsCharactersNotBytes) {
    EXPECT_EQ(codePointCount(""), 0u);
    EXPECT_EQ(codePointCount("abc"), 3u);
    EXPECT_EQ(codePointCount("超级管理员"), 5u);
    EXPECT_EQ(codePointCount("a😀b"), 3u);
    EXPECT_EQ(codePointCount("\xff\xfe"), 2u);
}

TEST(ParseDecimalInt, AcceptsSignAndDigitsOnly) {
    EXPECT_EQ(parseDecimalInt("0"), 0);
    EXPECT_EQ(parseDecimalInt("+5432"), 5432);
    EXPECT_EQ(parseDecimalInt("-1"), -1);
    EXPECT_EQ(parseDecimalInt("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parseDecimalInt("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"", "+", "-", "9223372036854775808", "-9223372036854775809", " 1", "1 ",
                            "0x10", "1e3", "12a", "１２"}) {
        EXPECT_FALSE(parseDecimalInt(bad).has_value()) << bad;
    }
}

TEST(SplitHostPort, FollowsTheStandardSyntax) {
    struct Case {
        std::string input;
        bool ok;
        std::string host;
        std::string port;
    };
    const Case cases[] = {
        {":1883", true, "", "1883"},       {"0.0.0.0:1883", true, "0.0.0.0", "1883"},
        {"[::]:1883", true, "::", "1883"}, {"[::1]:", true, "::1", ""},
        {"1883", false, "", ""},           {"::1:80", false, "", ""},
        {"[::1]80", false, "", ""},        {"[::1", false, "", ""},
        {"a]:80", false, "", ""},          {"host:8[0", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string_view host;
        std::string_view port;
        EXPECT_EQ(splitHostPort(c.input, host, port), c.ok) << c.input;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.input;
        EXPECT_EQ(port, c.port) << c.input;
    }
}

TEST(RedactUserInfo, HidesThePasswordOfEveryURL) {
    const std::pair<std::string, std::string> cases[] = {
        {"postgres://u:pw@h:5432/db", "postgres://u:***@h:5432/db"},
        {R"(invalid URI: "postgres://u:p%40w@[::1:5432/db?x=1")",
         R"(invalid URI: "postgres://u:***@[::1:5432/db?x=1")"},
        {"Get \"https://a:b@h/x\": failed; also http://c:d@e",
         "Get \"https://a:***@h/x\": failed; also http://c:***@e"},
        {"postgres://user@h/db", "postgres://user@h/db"},
        {"no url here: a:b@c", "no url here: a:b@c"},
        {"http://h/p?q=a:b@c", "http://h/p?q=a:b@c"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(redactUserInfo(text), want) << text;
}

// Bytes that are not valid UTF-8 are one character each and never white space.
TEST(InvalidUTF8, CountsOneByteEachAndIsNeverSpace) {
    const std::string overlongSpace = "\xC0\xA0";
    EXPECT_EQ(trimSpace(overlongSpace + "1883"), overlongSpace + "1883");
    EXPECT_EQ(codePointCount(overlongSpace), 2u);
    EXPECT_EQ(codePointCount("\xE0\x80\xAF"), 3u);      // overlong "/"
    EXPECT_EQ(codePointCount("\xED\xA0\x80"), 3u);      // a surrogate
    EXPECT_EQ(codePointCount("\xF4\x90\x80\x80"), 4u);  // above U+10FFFF
    EXPECT_EQ(firstCodePoints(std::string(10, '\xff'), 4), std::string(4, '\xff'));
    EXPECT_EQ(firstCodePoints("a\xE4\xB8\xAD"
                              "b",
                              2),
              "a\xE4\xB8\xAD");
}

// Sizes as the setup page's script writes them (units of 1024, two decimals, a no-break space),
// so the terminal and the disk-space message read the same as the page.
TEST(FormatByteSize, MatchesThePagesUnits) {
    const std::string nbsp = "\u00a0";
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {-5, "0" + nbsp + "B"},
        {0, "0" + nbsp + "B"},
        {1023, "1023" + nbsp + "B"},
        {1024, "1.00" + nbsp + "KB"},
        {1536, "1.50" + nbsp + "KB"},
        {int64_t{300} << 20, "300.00" + nbsp + "MB"},
        {int64_t{1} << 30, "1.00" + nbsp + "GB"},
        {int64_t{5} << 40, "5120.00" + nbsp + "GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatByteSize(bytes), text) << bytes;
}

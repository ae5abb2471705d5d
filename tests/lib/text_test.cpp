/*
 * Table-driven tests for the text helpers: Unicode-aware trimming and code point counting, strict
 * decimal parsing, host:port splitting, password redaction in messages, byte-size formatting,
 * cache-busting query rewriting and quoting of labels with escapes. Each table pairs an input with
 * its exact expected output and streams the input into the failure message, so a failing row can
 * be found. One rule is shared across the helpers: bytes that are not valid UTF-8 count as one
 * character each and are never white space.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/escape.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

using namespace vx;

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string input;
        std::string want;
    };
    // The rows cover ASCII and Unicode spaces (ideographic, no-break, the U+2000 block, line and
    // paragraph separators, NEL), interior spaces that must stay, and inputs that must come back
    // unchanged.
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
    // Both int64 limits parse; the values one step further out appear in the refused list below.
    EXPECT_EQ(parseDecimalInt("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parseDecimalInt("-9223372036854775808"), INT64_MIN);
    // Only an optional sign followed by ASCII digits is accepted. A lone sign, a value just past
    // either limit, a surrounding space, hex, an exponent, trailing letters and full-width digits
    // all give no value.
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
    // Host and port may each be empty, but a colon is required. An IPv6 host needs brackets, and
    // the closing bracket must be followed directly by the colon. A bracket anywhere else is
    // refused.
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
        // When an input is refused, its host and port outputs are not checked.
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.input;
        EXPECT_EQ(port, c.port) << c.input;
    }
}

TEST(RedactUserInfo, HidesThePasswordOfEveryURL) {
    // Only the password between user: and @ in a URL authority becomes ***. This also happens
    // inside quotes, for several URLs in one message, for a percent-encoded password, and in a URL
    // whose host is malformed. A user without a password, user:pass@ text without a scheme, and
    // a:b@ inside a query stay as written.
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
    // C0 A0 is an overlong two-byte form, so it counts as two invalid bytes rather than a space,
    // and trimming keeps it.
    const std::string overlongSpace = "\xC0\xA0";
    EXPECT_EQ(trimSpace(overlongSpace + "1883"), overlongSpace + "1883");
    EXPECT_EQ(codePointCount(overlongSpace), 2u);
    EXPECT_EQ(codePointCount("\xE0\x80\xAF"), 3u);      // overlong "/"
    EXPECT_EQ(codePointCount("\xED\xA0\x80"), 3u);      // a surrogate
    EXPECT_EQ(codePointCount("\xF4\x90\x80\x80"), 4u);  // above U+10FFFF
    // firstCodePoints cuts by code points. Ten 0xff bytes give four. For the second input, 'a'
    // plus one three-byte character make the two code points, so 'b' is dropped.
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
    // Values below 1024 print as whole bytes, and negatives print as 0. From 1024 up, the value is
    // divided by 1024 per unit and shown with two decimals, e.g. 1536/1024 = 1.50 KB. GB is the
    // largest unit, so 5 << 40 prints as 5120.00 GB.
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

TEST(CacheBustedURL, ReencodesTheQuery) {
    struct Case {
        std::string url;
        std::string digest;
        std::string want;
    };
    // The query is rewritten sorted by key, with t set to the given stamp. A non-empty digest sets
    // sha256 and drops every earlier sha256. Pairs that cannot be decoded, empty pairs and pairs
    // containing a semicolon are dropped, and a bare key gains '='. The fragment stays last, and a
    // '?' inside it is not treated as query.
    const Case cases[] = {
        {"http://h/f.bin", "", "http://h/f.bin?t=123"},
        {"http://h/f.bin?a=1&t=5", "ABC", "http://h/f.bin?a=1&sha256=ABC&t=123"},
        {"http://h/f?sha256=old&sha256=older", "new", "http://h/f?sha256=new&t=123"},
        {"http://h/f?b=2&a=x+y&a=z", "", "http://h/f?a=x+y&a=z&b=2&t=123"},
        {"http://h/f?x=1#part?2", "", "http://h/f?t=123&x=1#part?2"},
        {"http://h/f#frag", "", "http://h/f?t=123#frag"},
        {"http://h/f?a=%zz&b=1&c;d=2&&e", "", "http://h/f?b=1&e=&t=123"},
        {"http://h/f?%E4%B8%AD=%2F", "a b/c", "http://h/f?sha256=a+b%2Fc&t=123&%E4%B8%AD=%2F"},
        {"http://h/a%20b.zip", "", "http://h/a%20b.zip?t=123"},
        // What may not stand in a request line is escaped; what may is kept as written.
        {"http://h/a b.zip", "", "http://h/a%20b.zip?t=123"},
        {"http://h/数据/\"x\".zip?q=a b", "",
         "http://h/%E6%95%B0%E6%8D%AE/%22x%22.zip?q=a+b&t=123"},
        {"http://h:80/p@1;v=[2]/a+b", "", "http://h:80/p@1;v=[2]/a+b?t=123"},
        // Not a URL a parser accepts: left as it is.
        {"http://h/bad\x01", "", "http://h/bad\x01"},
        {"http://h/%zz", "", "http://h/%zz"},
        {":nothing", "", ":nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(cacheBustedURL(c.url, c.digest, 123), c.want) << c.url;
    const std::string live = cacheBustedURL("http://h/f", "");
    // Without the third argument t is taken from the clock, so only its size is checked.
    EXPECT_GT(std::stoll(live.substr(live.find("t=") + 2)), 1700000000000000000LL);
}

TEST(QuoteLabel, EscapesWhatDoesNotPrintLikePrintfQ) {
    EXPECT_EQ(quoteLabel("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(quoteLabel("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
    EXPECT_EQ(quoteLabel(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
    EXPECT_EQ(quoteLabel("\xff"
                         "ok"),
              R"("\xffok")");
    EXPECT_EQ(quoteLabel("\u00a0\u3000\u200b"), R"("\u00a0\u3000\u200b")");
    // Printable characters outside ASCII, emoji included, stay as UTF-8.
    EXPECT_EQ(quoteLabel("😀é"), "\"😀é\"");
    // Every code point that does not print as itself is escaped: format characters, private
    // use, tags, unassigned code points; letters of every script stay.
    const std::pair<std::string, std::string> escapes[] = {
        {"\u061c", "\\u061c"},         {"\ufff9", "\\ufff9"},         {"\ue000", "\\ue000"},
        {"\U000f0000", "\\U000f0000"}, {"\U000e0041", "\\U000e0041"}, {"\u0378", "\\u0378"},
        {"\u200d", "\\u200d"},         {"\U0001fffe", "\\U0001fffe"}, {"\u0e01", "\u0e01"},
        {"\U00020000", "\U00020000"},  {"\u0301", "\u0301"},          {"\u20ac", "\u20ac"},
    };
    for (const auto& [raw, shown] : escapes) {
        EXPECT_EQ(quoteLabel(raw), "\"" + shown + "\"") << shown;
    }
}

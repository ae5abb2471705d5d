/*
 * Checks the helpers that build the setup-complete result and the setup event stream. They infer
 * the base URL from the listen address and the request, pick and order installed front-ends, and
 * normalise URL paths and versions. They also encode the payload as JSON and turn setup events
 * into server-sent-event text. requestWith and release build the minimal RequestInfo and
 * ComponentRelease inputs these helpers read.
 */
#include <gtest/gtest.h>

#include "installer.hpp"
#include "setup_result.hpp"
#include "web.hpp"

using namespace vx;

namespace {

// Sets only host, headers and TLS; the host may carry a port, as a Host header does.
RequestInfo requestWith(std::string host,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        bool tls = false) {
    RequestInfo info;
    info.host = std::move(host);
    info.headers = std::move(headers);
    info.tls = tls;
    return info;
}

// Adds one File per path, in order; To is the version string.
ComponentRelease release(std::string key, std::string to, std::vector<std::string> paths) {
    ComponentRelease component;
    component.Key = std::move(key);
    component.To = std::move(to);
    for (auto& path : paths) {
        File file;
        file.Path = std::move(path);
        component.Files.push_back(file);
    }
    return component;
}

}  // namespace

TEST(SetupComplete, TheWorkedExample) {
    Config config;
    config.AppAddr = ":1324";
    config.TargetDir = "/opt/app";
    config.Admin.Username = "admin";
    config.Admin.Password = "p\"<&>'x";
    installPlan plan;
    plan.Components = {release("device", "1.2.0", {"/public/device/index.html"})};
    const RequestInfo request = requestWith("192.0.2.10:1324");
    const auto payload = buildSetupCompletePayload(&request, config, plan);
    EXPECT_EQ(payload.BaseURL, "http://192.0.2.10");
    ASSERT_EQ(payload.Releases.size(), 1u);
    EXPECT_EQ(payload.Releases[0].CodePath, "/opt/app/public/device/index.html");
    EXPECT_EQ(payload.Releases[0].URL, "http://192.0.2.10/device/index.html");
    EXPECT_EQ(payload.Releases[0].Version, "v1.2.0");
    EXPECT_EQ(
        encodeSetupCompletePayload(payload),
        R"({"adminPassword":"p\"\u003c\u0026\u003e'x","adminUsername":"admin",)"
        R"("message":"初始化完成","baseUrl":"http://192.0.2.10","releases":[)"
        R"({"codePath":"/opt/app/public/device/index.html","key":"device",)"
        R"("label":"设备充值端","url":"http://192.0.2.10/device/index.html","version":"v1.2.0"}]})");

    // A component with an unknown key is dropped, giving an empty releases array, and with no
    // request the host is localhost.
    installPlan none;
    none.Components = {release("other", "1", {"x"})};
    const std::string empty =
        encodeSetupCompletePayload(buildSetupCompletePayload(nullptr, config, none));
    EXPECT_NE(empty.find(R"("baseUrl":"http://localhost","releases":[]})"), std::string::npos)
        << empty;
}

// Unknown keys such as "Admin" and "extra" are dropped, and the later wap entry replaces the
// earlier one. Blank paths are skipped, so device, having none left, is dropped. Output follows a
// fixed order, wap before admin, and joining "." with "public/" gives "public".
TEST(SetupComplete, FrontEndSelectionAndOrder) {
    const std::vector<ComponentRelease> releases = {
        release(" admin ", "V2", {"public/admin/index.html"}),
        release("Admin", "9", {"ignored"}),
        release("wap", "1.0", {"first"}),
        release("wap", "", {"  ", "public/"}),
        release("device", " ", {" ", "\t"}),
        release("extra", "1", {"x"}),
    };
    const auto entries = buildInstalledReleaseURLs(".", "http://h/", releases);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Key, "wap");
    EXPECT_EQ(entries[0].Label, "二合一充值端");
    EXPECT_EQ(entries[0].URL, "http://h/");
    EXPECT_EQ(entries[0].CodePath, "public");
    EXPECT_EQ(entries[0].Version, "");
    EXPECT_EQ(entries[1].Key, "admin");
    EXPECT_EQ(entries[1].Label, "管理端/代理端");
    EXPECT_EQ(entries[1].URL, "http://h/admin/index.html");
    EXPECT_EQ(entries[1].CodePath, "public/admin/index.html");
    EXPECT_EQ(entries[1].Version, "vV2");
}

// releaseURLPath trims and removes a leading "public" only when a slash follows, matching case. It
// always starts with "/". releaseVersion adds "v" unless the trimmed value starts with lower-case
// v. joinBaseURL trims the base and drops its trailing slashes. firstHeaderValue keeps the trimmed
// first comma item.
TEST(SetupComplete, PathAndVersionHelpers) {
    EXPECT_EQ(releaseURLPath("public/admin/index.html"), "/admin/index.html");
    EXPECT_EQ(releaseURLPath(" /public/admin/index.html "), "/admin/index.html");
    EXPECT_EQ(releaseURLPath("public/"), "/");
    EXPECT_EQ(releaseURLPath("Public/x"), "/Public/x");
    EXPECT_EQ(releaseURLPath("public"), "/public");
    EXPECT_EQ(releaseURLPath(""), "/");
    EXPECT_EQ(releaseVersion(""), "");
    EXPECT_EQ(releaseVersion("  "), "");
    EXPECT_EQ(releaseVersion("1.0"), "v1.0");
    EXPECT_EQ(releaseVersion("v2"), "v2");
    EXPECT_EQ(releaseVersion("V2"), "vV2");
    EXPECT_EQ(joinBaseURL(" http://h// ", "/a"), "http://h/a");
    EXPECT_EQ(joinBaseURL("  ", "/a"), "/a");
    EXPECT_EQ(firstHeaderValue(" HTTPS, http "), "HTTPS");
    EXPECT_EQ(firstHeaderValue("  "), "");
}

TEST(SetupComplete, ListenAddressesAndHosts) {
    struct Case {
        std::string listen;
        std::string host;
        std::string want;
    };
    const Case cases[] = {
        {":1324", "192.0.2.10:1324", "http://192.0.2.10"},
        {"0.0.0.0:8080", "example.com", "http://example.com"},
        {"[::]:8080", "example.com:99", "http://example.com"},
        {"", "[2001:db8::5]:1324", "http://[2001:db8::5]"},
        {"198.51.100.7:8080", "example.com", "http://198.51.100.7"},
        {"[2001:db8::1]:8080", "example.com", "http://[2001:db8::1]"},
        {"[::1]", "example.com", "http://[::1]"},
        {"::1", "example.com", "http://example.com"},
        {"myhost", "example.com", "http://myhost"},
        {"a b:1", "example.com", "http://a%20b"},
        {":1324", "", "http://localhost"},
    };
    for (const auto& c : cases) {
        const RequestInfo request = requestWith(c.host);
        EXPECT_EQ(inferAppBaseURL(c.listen, &request), c.want) << c.listen << " " << c.host;
    }
    EXPECT_EQ(inferAppBaseURL("0.0.0.0:1", nullptr), "http://localhost");
    // With more than one colon and no brackets the string is not split: it all becomes the host
    // and the port is empty.
    EXPECT_EQ(splitListenAddr("host:1:2"), (std::pair<std::string, std::string>{"host:1:2", ""}));
    EXPECT_EQ(splitListenAddr("a:b"), (std::pair<std::string, std::string>{"a", "b"}));
    EXPECT_TRUE(isWildcardHost("[::]"));
    EXPECT_TRUE(isWildcardHost(""));
    EXPECT_FALSE(isWildcardHost("::1"));
    EXPECT_EQ(urlHostWithoutPort("[fe80::1]"), "[fe80::1]");
}

// Header names match in any case. The first X-Forwarded-Proto value wins when it is http or https,
// even over TLS. Otherwise X-Forwarded-Ssl "on", in any case and trimmed, or TLS gives https. The
// host is the first X-Forwarded-Host value without port or brackets, else the Host name.
TEST(SetupComplete, ForwardingHeaders) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool tls;
        std::string scheme;
        std::string host;
    };
    const Case cases[] = {
        {{{"X-Forwarded-Proto", "HTTPS, http"}}, false, "https", "h"},
        {{{"x-forwarded-proto", "ftp"}, {"X-Forwarded-Ssl", " ON "}}, false, "https", "h"},
        {{{"X-Forwarded-Proto", "ftp"}}, true, "https", "h"},
        {{{"X-Forwarded-Proto", "http"}}, true, "http", "h"},
        {{{"X-Forwarded-Host", "203.0.113.5:8443, other.example"}}, false, "http", "203.0.113.5"},
        {{{"X-Forwarded-Host", "[2001:db8::2]"}}, false, "http", "2001:db8::2"},
        {{}, false, "http", "h"},
    };
    for (const auto& c : cases) {
        const RequestInfo request = requestWith("h:80", c.headers, c.tls);
        EXPECT_EQ(requestScheme(&request), c.scheme);
        EXPECT_EQ(requestHostName(&request), c.host);
    }
    EXPECT_EQ(requestScheme(nullptr), "http");
    EXPECT_EQ(requestHostName(nullptr), "localhost");
}

// Details longer than 240 characters are cut, and a note gives the count dropped. Download details
// pass whole at any length. An empty detail leaves the bare message, and an unknown kind becomes
// progress.
TEST(SetupEvents, AdapterCutsLongDetailsAndKeepsDownloadsWhole) {
    const std::string exact(240, 'x');
    EXPECT_EQ(setupEventFor("warning", "注意", exact),
              (std::pair<std::string, std::string>{"warning", "注意: " + exact}));
    std::string chinese;
    for (int i = 0; i < 241; ++i) chinese += "字";
    // 241 three-byte characters: 240 are kept, 720 bytes, and the note counts the one dropped.
    EXPECT_EQ(setupEventFor("warning", "注意", chinese).second,
              "注意: " + chinese.substr(0, 240 * 3) + "...（已截断 1 字符）");
    const std::string longJSON =
        R"({"label":")" + std::string(500, 'a') + R"(","loaded":1,"total":2})";
    EXPECT_EQ(setupEventFor("download", "label", longJSON),
              (std::pair<std::string, std::string>{"download", longJSON}));
    EXPECT_EQ(setupEventFor("error", "失败", ""),
              (std::pair<std::string, std::string>{"error", "失败"}));
    EXPECT_EQ(setupEventFor("surprise", "m", "d"),
              (std::pair<std::string, std::string>{"progress", "m: d"}));
    // Each \n becomes a space and \r is kept, so "a\nb\r\nc" gives "a b\r c", framed as one event
    // ending in a blank line.
    EXPECT_EQ(formatSetupEvent("progress", "a\nb\r\nc"), "event: progress\ndata: a b\r c\n\n");
}

/*
 * Tests the release-service API client: how it signs requests (six headers, a canonical parameter
 * string, an HMAC-SHA256 signature and random nonces), joins URLs, normalizes versions, turns
 * error replies into operator messages and decodes the install manifest JSON. The
 * FetchInstallManifest tests run the client against a local ReleaseService fixture over plain HTTP
 * or over HTTPS with a test CA, a raw request capture, a listener that never answers, and a
 * forwarding proxy built in the test. They check what reached the service, the client's error
 * text, and the log lines that FdCapture collects from file descriptor 1. The proxy test sets
 * environment variables for each case and removes them again before the next one.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <httplib.h>

#include "api.hpp"
#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "fs/file_io.hpp"
#include "raw_http.hpp"
#include "release_service.hpp"
#include "test_support.hpp"

using namespace vx;

using testing_support::FdCapture;
using testing_support::ReleaseService;
using testing_support::ReleaseServiceOptions;

namespace {

// A client with a fixed app id, the built-in installAppVersion and the secret "sk-test". The
// optional CA path goes to the release-service HTTP client, so HTTPS tests can trust the fixture's
// certificate. Several tests check that this secret never shows up in headers or logs.
APIClient clientFor(const std::string& serverURL, std::optional<std::string> ca = {},
                    const std::string& accessKey = "ak-test") {
    return APIClient(accessKey, "com.velmora.qmz", installAppVersion, newReleaseServiceClient(ca),
                     "sk-test", serverURL);
}

// `auto [name, value]` copies each pair, so lower-casing `name` leaves the input untouched.
// Lookups then work whatever case the client used. A name that comes again overwrites the earlier
// value.
std::map<std::string, std::string> lowerHeaders(const HttpHeaders& headers) {
    std::map<std::string, std::string> map;
    for (auto [name, value] : headers) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        map[name] = value;
    }
    return map;
}

// Exercises the decoder on several points: startCommand keeps its surrounding blanks, the extra
// system.migrations and changelogs fields decode, and a component without "files" is accepted. The
// counts here (2 components, 1 top-level migration) are the ones the log line in the HTTP test
// expects.
const char* const kManifest = R"({
  "system": {"version": "v1.2.0", "startCommand": "  ./start.sh  ", "name": "IoT",
             "files": [{"name": "app", "path": "bin/app", "downloadUrl": "http://x/app",
                        "sha256": "AB", "extract": false}],
             "migrations": [{"name": "ignored.sql"}], "changelogs": [{"items": ["a", "b"]}]},
  "components": [{"key": "admin", "to": "1.0.0", "files": []}, {"key": "wap"}],
  "migrations": [{"name": "1_init.up.sql", "downloadUrl": "http://x/1"}]
})";

}  // namespace

// The canonical string lists access_key, app_version, nonce and timestamp in that order, joined
// with "&" and "=" without escaping. An access key of "a&b=c" therefore appears raw inside it.
TEST(Signature, HeadersAndCanonicalTextAgreeAndTheServiceAcceptsThem) {
    const APIClient client = clientFor("http://release.invalid", {}, "a&b=c");
    const SignedRequest request = client.NewRequest();
    const auto headers = lowerHeaders(request.headers);
    ASSERT_EQ(headers.size(), 6u);
    EXPECT_EQ(headers.at("x-app-id"), "com.velmora.qmz");
    EXPECT_EQ(headers.at("x-app-version"), "v0.0.9");
    EXPECT_EQ(headers.at("x-access-key"), "a&b=c");
    EXPECT_EQ(request.canonical,
              "access_key=a&b=c&app_version=v0.0.9&nonce=" + headers.at("x-request-nonce") +
                  "&timestamp=" + headers.at("x-request-timestamp"));
    EXPECT_EQ(headers.at("x-request-signature"), hmacSHA256Hex("sk-test", request.canonical));
    EXPECT_EQ(headers.at("x-request-signature").size(), 64u);
    const long timestamp = std::stol(headers.at("x-request-timestamp"));
    // The timestamp header is in whole seconds and must lie within 2 seconds of the test's clock.
    EXPECT_LE(std::labs(timestamp - static_cast<long>(std::time(nullptr))), 2);

    ReleaseServiceOptions expected;
    expected.accessKey = "a&b=c";
    std::set<std::string> seen;
    // The checker records each accepted nonce in `seen`. Sending the same headers again is
    // therefore refused as a replay.
    EXPECT_EQ(testing_support::checkSignedRequest(headers, expected, seen), "");
    EXPECT_EQ(testing_support::checkSignedRequest(headers, expected, seen), "nonce replayed");

    struct Tamper {
        std::string header;
        std::string value;
        std::string rejection;
    };
    // Shifted from each tampered request's own timestamp: a new request may fall in the next
    // second, and then the first request's timestamp + 1 would be no change at all.
    const std::string kOneSecondLater = "+1";
    // Each tamper starts from a fresh request with a new nonce. A rejection can then come only
    // from the changed header. Timestamp "100" yields "stale timestamp" rather than a signature
    // mismatch, so the checker tests age before the signature.
    const Tamper tampers[] = {
        {"x-request-signature", std::string(64, '0'), "signature mismatch"},
        {"x-request-timestamp", kOneSecondLater, "signature mismatch"},
        {"x-request-timestamp", "100", "stale timestamp"},
        {"x-app-version", "v9", "signature mismatch"},
        {"x-access-key", "other", "unknown access key"},
        {"x-request-nonce", "short", "malformed nonce"},
    };
    for (const auto& tamper : tampers) {
        auto changed = lowerHeaders(client.NewRequest().headers);
        std::string& value = changed[tamper.header];
        // "+1" marks a relative change: a timestamp t becomes t+1, which changes the signed text
        // while staying fresh.
        value =
            tamper.value == kOneSecondLater ? std::to_string(std::stol(value) + 1) : tamper.value;
        EXPECT_EQ(testing_support::checkSignedRequest(changed, expected, seen), tamper.rejection)
            << tamper.header;
    }
}

TEST(Signature, KnownAnswer) {
    // RFC 4231 test case 2.
    EXPECT_EQ(hmacSHA256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The arguments are access key, app version, nonce and timestamp, in the order they appear in
    // the output.
    EXPECT_EQ(canonicalParameters("k", "v1", "n", "1"),
              "access_key=k&app_version=v1&nonce=n&timestamp=1");
}

// Fifty signatures made within the same second still all differ, because each request draws a new
// nonce.
TEST(Signature, RequestsInOneSecondDifferAndNoncesUseTheAlphabet) {
    const APIClient client = clientFor("http://release.invalid");
    std::set<std::string> signatures;
    for (int i = 0; i < 50; ++i) signatures.insert(client.signature().signature);
    EXPECT_EQ(signatures.size(), 50u);
    std::set<char> seen;
    // 2000 nonces of 16 characters give 32000 draws. That is expected to hit every one of the 62
    // alphanumerics (26 + 26 + 10).
    for (int i = 0; i < 2000; ++i) {
        const std::string nonce = randomNonce(16);
        ASSERT_EQ(nonce.size(), 16u);
        for (const char c : nonce) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << nonce;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), 62u);
}

// url() trims blanks and trailing slashes from the base and leading slashes from the path, then
// joins them with one "/". A base path such as "/base" is kept.
TEST(APIClientURL, JoinsWithExactlyOneSlash) {
    EXPECT_EQ(clientFor("https://r.example").url("/api/license/install"),
              "https://r.example/api/license/install");
    EXPECT_EQ(clientFor("  https://r.example///  ").url("/api/license/install"),
              "https://r.example/api/license/install");
    EXPECT_EQ(clientFor("https://r.example/base/").url("//api/license/install"),
              "https://r.example/base/api/license/install");
}

// The input is trimmed, and only a lower-case leading "v" counts. So "V1.2.0" gets a second prefix
// and becomes "vV1.2.0".
TEST(NormalizeTransportVersion, AddsALowerCaseV) {
    EXPECT_EQ(normalizeTransportVersion("1.2.0"), "v1.2.0");
    EXPECT_EQ(normalizeTransportVersion(" v1.2.0 "), "v1.2.0");
    EXPECT_EQ(normalizeTransportVersion("V1.2.0"), "vV1.2.0");
}

// The message is built from the status plus the body's message, detail and error fields. Message
// and detail are joined when both are present, and error is used only when the other two are
// absent. Field names match without regard to case ("Detail"). A blank or HTML body, an array,
// all-empty strings or a non-string value each get the not-JSON suffix.
TEST(ResponseError, BuildsTheOperatorMessage) {
    struct Case {
        long status;
        std::string body;
        std::string want;
    };
    const std::string notJSON = "，响应不是授权 API JSON";
    const Case cases[] = {
        {403, R"({"message":"denied","detail":"expired","error":"E1"})",
         "授权服务器异常：HTTP 403 denied：expired"},
        {500, R"({"error":"E1"})", "授权服务器异常：HTTP 500 E1"},
        {400, R"( {"Detail":"only detail","extra":1} )", "授权服务器异常：HTTP 400 only detail"},
        {502, "<html><body>Bad Gateway</body></html>", "授权服务器异常：HTTP 502" + notJSON},
        {502, "", "授权服务器异常：HTTP 502" + notJSON},
        {502, "  \n ", "授权服务器异常：HTTP 502" + notJSON},
        {502, R"(["message"])", "授权服务器异常：HTTP 502" + notJSON},
        {502, R"({"message":"","detail":"","error":""})", "授权服务器异常：HTTP 502" + notJSON},
        {502, R"({"message":5})", "授权服务器异常：HTTP 502" + notJSON},
    };
    for (const auto& c : cases)
        EXPECT_EQ(responseError(c.status, c.body).message, c.want) << c.body;
}

// Decoding rules shown below: keys match without regard to case, the last duplicate wins, unknown
// fields are ignored, null leaves a field at its default, and a type mismatch names the dotted
// field path.
TEST(DecodeInstallManifest, FollowsTheDecodingRules) {
    auto manifest = decodeInstallManifest(kManifest);
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->System.Version, "v1.2.0");
    EXPECT_EQ(manifest->System.StartCommand, "  ./start.sh  ");
    ASSERT_EQ(manifest->System.Files.size(), 1u);
    EXPECT_EQ(manifest->System.Files[0].URL, "http://x/app");
    EXPECT_EQ(manifest->System.Files[0].SHA256, "AB");
    EXPECT_EQ(manifest->System.Changelogs[0].Items, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(manifest->Components.size(), 2u);
    EXPECT_EQ(manifest->Components[0].Key, "admin");
    EXPECT_EQ(manifest->Components[1].Key, "wap");
    ASSERT_EQ(manifest->Migrations.size(), 1u);

    // "SYSTEM" matches system, "version" overrides the earlier "Version", "unknown" and "extra"
    // are skipped, and a null Components leaves the list empty.
    auto folded = decodeInstallManifest(
        R"({"SYSTEM":{"Version":"first","version":"second","unknown":{"deep":[1]}},"Components":null,"extra":true})");
    ASSERT_TRUE(folded) << folded.error().message;
    EXPECT_EQ(folded->System.Version, "second");
    EXPECT_TRUE(folded->Components.empty());

    // A key that comes again counts where it last stands.
    for (const auto& [json, want] : std::vector<std::pair<std::string, std::string>>{
             {R"({"system":{"version":"1","Version":"2","version":"3"}})", "3"},
             {R"({"system":{"Version":"1","version":"2","Version":"3"}})", "3"},
             {R"({"system":{"version":"1","version":"2","VERSION":"3","version":"4"}})", "4"},
         }) {
        auto repeated = decodeInstallManifest(json);
        ASSERT_TRUE(repeated) << json;
        EXPECT_EQ(repeated->System.Version, want) << json;
    }
    // 200000 nested brackets stop at a depth limit with a fixed message rather than being parsed
    // to the end.
    auto deep = decodeInstallManifest(std::string(200000, '['));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "json: exceeded max depth");

    // A null system keeps its defaults. Null array elements still count, so migrations has two
    // entries.
    auto nulls = decodeInstallManifest(R"({"system":null,"migrations":[null,{"name":null}]})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->Migrations.size(), 2u);
    EXPECT_TRUE(decodeInstallManifest("null"));

    struct Bad {
        std::string json;
        std::string error;
    };
    // Each message names the JSON kind found, the field path and the target type. At the top level
    // it says "value of type InstallManifest" instead of a field.
    const Bad bad[] = {
        {R"({"system":{"version":1}})",
         "json: cannot unmarshal number into field system.version of type string"},
        {R"({"system":{"files":[{"extract":"true"}]}})",
         "json: cannot unmarshal string into field system.files.extract of type bool"},
        {R"({"components":{}})",
         "json: cannot unmarshal object into field components of type array"},
        {R"({"system":[]})",
         "json: cannot unmarshal array into field system of type SystemRelease"},
        {R"([])", "json: cannot unmarshal array into value of type InstallManifest"},
    };
    for (const auto& b : bad) {
        auto decoded = decodeInstallManifest(b.json);
        ASSERT_FALSE(decoded) << b.json;
        EXPECT_EQ(decoded.error().message, b.error);
    }
    auto malformed = decodeInstallManifest(R"({"system":)");
    ASSERT_FALSE(malformed);
    EXPECT_NE(malformed.error().message.find("parse error"), std::string::npos);
    // An HTML page labelled as JSON: the decoder's words, without the library's exception id.
    auto html = decodeInstallManifest("<!DOCTYPE html><html><body>502</body></html>");
    ASSERT_FALSE(html);
    // rfind(..., 0) == 0 is a prefix test: the message must begin with the decoder's position
    // text.
    EXPECT_EQ(html.error().message.rfind("parse error at line 1, column 1: ", 0), 0u)
        << html.error().message;
}

// The trailing "/" on the base URL must not double the slash. Exactly one request arrives, without
// a query, and passes the fixture's signature check. Neither the log nor any header may contain
// the secret.
TEST(FetchInstallManifest, OverHTTPWithSignedHeaders) {
    ReleaseService service;
    service.setManifest(kManifest, "application/json; charset=utf-8");
    FdCapture out(1);
    auto manifest = clientFor(service.baseURL() + "/").FetchInstallManifest();
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->System.Version, "v1.2.0");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/license/install");
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[0].rejection, "");
    const std::string log = out.text();
    EXPECT_NE(log.find("请求安装清单 url=" + service.baseURL() + "/api/license/install\n"),
              std::string::npos);
    EXPECT_NE(log.find("安装清单响应成功 systemVersion=v1.2.0 components=2 migrations=1\n"),
              std::string::npos);
    EXPECT_EQ(log.find("sk-test"), std::string::npos);
    for (const auto& [name, value] : requests[0].headers) {
        EXPECT_EQ(value.find("sk-test"), std::string::npos) << name;
    }
}

TEST(FetchInstallManifest, HeaderValuesCannotAddHeadersAndBlankOnesAreSent) {
    ReleaseService service;
    service.setManifest(kManifest);
    FdCapture out(1);
    // Header values containing CR or LF are refused before any connection. The error quotes the
    // header name, and the fixture records no request at all.
    for (const char* accessKey : {"ak\r\nX-Injected: 1", "ak\nX-Injected: 1", "ak\rx"}) {
        APIClient injecting(accessKey, "com.velmora.qmz", "v0.0.9", newReleaseServiceClient(),
                            "sk-test", service.baseURL());
        auto refused = injecting.FetchInstallManifest();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  "Get \"" + service.baseURL() +
                      "/api/license/install\": net/http: invalid header field value for "
                      "\"X-Access-Key\"");
    }
    EXPECT_TRUE(service.requests().empty());

    // The fixture's HTTP library drops empty header values; the raw capture shows the line.
    testing_support::RawRequestCapture capture;
    // Only the request head matters here; the result is ignored. A blank app id must still be sent
    // as an empty "X-App-ID:" line.
    APIClient blank("ak", "", "v0.0.9", newReleaseServiceClient(), "sk-test", capture.baseURL());
    (void)blank.FetchInstallManifest();
    EXPECT_NE(capture.head().find("\r\nX-App-ID:\r\n"), std::string::npos) << capture.head();
}

// A reply not labelled as JSON is accepted but yields an empty manifest, and so does an empty JSON
// body. Malformed JSON fails. A non-2xx status goes through responseError, and an unknown access
// key gets the fixture's 401 rejection text.
TEST(FetchInstallManifest, StatusAndContentTypeRules) {
    ReleaseService service;
    FdCapture out(1);
    const APIClient client = clientFor(service.baseURL());

    service.setManifest(kManifest, "text/plain");
    auto plain = client.FetchInstallManifest();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->System.Version, "");

    service.setManifest("", "application/json");
    auto empty = client.FetchInstallManifest();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Components.empty());

    service.setManifest(R"({"system":)", "application/json");
    auto malformed = client.FetchInstallManifest();
    ASSERT_FALSE(malformed);
    EXPECT_NE(malformed.error().message.find("parse error"), std::string::npos);

    service.setManifest(R"({"message":"denied","detail":"expired"})", "application/json", 403);
    auto refused = client.FetchInstallManifest();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "授权服务器异常：HTTP 403 denied：expired");

    const APIClient wrongKey = clientFor(service.baseURL(), {}, "ak-other");
    auto unsigned_ = wrongKey.FetchInstallManifest();
    ASSERT_FALSE(unsigned_);
    EXPECT_EQ(unsigned_.error().message,
              "授权服务器异常：HTTP 401 签名校验失败：unknown access key");
}

TEST(FetchInstallManifest, TransportFailuresKeepTheClientsText) {
    // A free port with no listener makes the connection fail. The error must start with the Get
    // "<url>": prefix the client puts before the transport's own text.
    const int port = testing_support::freePort();
    auto refused = clientFor("http://127.0.0.1:" + std::to_string(port)).FetchInstallManifest();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind(
                  "Get \"http://127.0.0.1:" + std::to_string(port) + "/api/license/install\": ", 0),
              0u)
        << refused.error().message;
    // A file: base URL is refused, with the scheme named in the message.
    auto scheme = clientFor("file:///etc").FetchInstallManifest();
    ASSERT_FALSE(scheme);
    EXPECT_NE(scheme.error().message.find("file"), std::string::npos) << scheme.error().message;
}

TEST(FetchInstallManifest, OverHTTPSWithTheTestCA) {
    ReleaseServiceOptions options;
    options.https = true;
    ReleaseService service(options);
    service.setManifest(kManifest);
    FdCapture out(1);
    // The fixture's CA path makes its self-issued certificate trusted; the same URL without it
    // fails further down.
    auto manifest = clientFor(service.baseURL(), service.caPath()).FetchInstallManifest();
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->System.Version, "v1.2.0");

    // Without the test CA the system's authorities do not know the certificate.
    auto untrusted = clientFor(service.baseURL()).FetchInstallManifest();
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos)
        << untrusted.error().message;
}

// A server that speaks only TLS 1.1 is refused during the handshake, so no request is recorded.
TEST(FetchInstallManifest, RefusesOldTLSAndForeignCertificates) {
    ReleaseServiceOptions old;
    old.https = true;
    old.onlyTLS11 = true;
    ReleaseService oldService(old);
    FdCapture out(1);
    auto oldResult = clientFor(oldService.baseURL(), oldService.caPath()).FetchInstallManifest();
    ASSERT_FALSE(oldResult);
    EXPECT_NE(oldResult.error().message.find("Get \""), std::string::npos);
    EXPECT_TRUE(oldService.requests().empty());

    ReleaseServiceOptions foreign;
    foreign.https = true;
    // A certificate for another host fails verification, and the message names the address
    // dialled, 127.0.0.1.
    foreign.certificateHosts = {"other.example"};
    ReleaseService foreignService(foreign);
    auto foreignResult =
        clientFor(foreignService.baseURL(), foreignService.caPath()).FetchInstallManifest();
    ASSERT_FALSE(foreignResult);
    EXPECT_NE(foreignResult.error().message.find("127.0.0.1"), std::string::npos)
        << foreignResult.error().message;
    EXPECT_TRUE(foreignService.requests().empty());
}

// With port 0 in the zeroed address the kernel picks a port, and getsockname reads it back. The
// handshake must time out after at least 10 seconds and within 13.
TEST(FetchInstallManifest, GivesUpOnATLSHandshakeAfterTenSeconds) {
    // A listener that never accepts: the kernel completes the connection, nobody answers the
    // client's hello.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    FdCapture out(1);
    const auto started = std::chrono::steady_clock::now();
    auto manifest = clientFor("https://127.0.0.1:" + port).FetchInstallManifest();
    const auto waited = std::chrono::steady_clock::now() - started;
    ::close(listener);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message,
              "Get \"https://127.0.0.1:" + port +
                  "/api/license/install\": net/http: TLS handshake timeout");
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_LT(waited, std::chrono::seconds(13));
}

TEST(FetchInstallManifest, HonoursTheProxyEnvironment) {
    ReleaseService service;
    service.setManifest(kManifest);
    // A forwarding proxy of our own that records what passes through it.
    httplib::Server proxy;
    std::vector<std::string> seen;
    std::mutex mu;
    // The proxy records request.target, which for a proxied request is the absolute URL. It
    // forwards only the X- headers, so the fixture's signature check sees what the client signed.
    proxy.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mu);
            seen.push_back(request.target);
        }
        httplib::Client upstream("127.0.0.1", service.port());
        httplib::Headers forwarded;
        for (const auto& [name, value] : request.headers) {
            if (name.rfind("X-", 0) == 0) forwarded.emplace(name, value);
        }
        auto answer = upstream.Get(request.path, forwarded);
        response.status = answer->status;
        response.set_content(answer->body, answer->get_header_value("Content-Type"));
    });
    // Binding before the serving thread starts makes the port known, and the socket listening,
    // before the first request is sent.
    const int port = proxy.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { proxy.listen_after_bind(); });
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(port);
    FdCapture out(1);
    struct Case {
        const char* variable;
        bool cgi;
        bool proxied;
    };
    // Lower-case http_proxy is always honoured. HTTP_PROXY is ignored once REQUEST_METHOD is set,
    // which marks a CGI program whose upper-case variable could come from a request header.
    for (const Case c : {Case{"http_proxy", false, true}, Case{"HTTP_PROXY", false, true},
                         Case{"HTTP_PROXY", true, false}, Case{"http_proxy", true, true}}) {
        setenv(c.variable, proxyURL.c_str(), 1);
        if (c.cgi) setenv("REQUEST_METHOD", "GET", 1);
        seen.clear();
        auto manifest = clientFor(service.baseURL()).FetchInstallManifest();
        // Both variables are removed before the assertions, so a failing case cannot leak a proxy
        // into the next one.
        unsetenv(c.variable);
        unsetenv("REQUEST_METHOD");
        ASSERT_TRUE(manifest) << c.variable << ": " << manifest.error().message;
        std::lock_guard lock(mu);
        if (c.proxied) {
            ASSERT_EQ(seen.size(), 1u) << c.variable;
            EXPECT_EQ(seen[0], service.baseURL() + "/api/license/install");
        } else {
            EXPECT_TRUE(seen.empty()) << c.variable << " used in a CGI program";
        }
    }
    // stop() ends listen_after_bind so the serving thread can be joined before the captured locals
    // go out of scope.
    proxy.stop();
    serving.join();
}

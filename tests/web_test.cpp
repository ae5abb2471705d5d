/*
 * Tests drive the installer wizard through a WizardServer on a local port. An httplib client sends
 * the ordinary requests, and exchangeRaw sends hand-written request bytes that the client library
 * would not produce. The tests cover routing and redirects, method refusals with an Allow header,
 * the configuration page and its escaping, form posting and parser errors, the access-token gate
 * and its cookie, the setup event stream, and the refusal to shut down early. FdCapture on
 * descriptors 1 and 2 lets a test check what the installer logs, and check that passwords and
 * tokens never reach either stream. The last two suites call setupEventText and writeError
 * directly, without a server.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "forms.hpp"
#include "raw_http.hpp"
#include "test_support.hpp"
#include "web.hpp"

using namespace vx;

using testing_support::WizardServer;

namespace {

using testing_support::exchangeRaw;

// The status line and the body of a raw answer.
std::pair<std::string, std::string> statusAndBody(const std::string& answer) {
    // The status line ends at the first CRLF, and the body starts four bytes after the first blank
    // line. For example, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}" gives "HTTP/1.1 200 OK" and "{}". An
    // answer with no header end gives an empty body.
    const size_t bodyStart = answer.find("\r\n\r\n");
    return {answer.substr(0, answer.find("\r\n")),
            bodyStart == std::string::npos ? "" : answer.substr(bodyStart + 4)};
}

// Each entry becomes a part with an empty file name and an empty content type, so the server reads
// it as a plain text field. Because the source is a std::map, the parts go out sorted by name.
httplib::MultipartFormDataItems formItems(const std::map<std::string, std::string>& values) {
    httplib::MultipartFormDataItems items;
    for (const auto& [name, value] : values) items.push_back({name, value, "", ""});
    return items;
}

// Copies the shared valid values into a map, so that a test can overwrite or erase one field
// before posting.
std::map<std::string, std::string> validFormValues() {
    const FormValues values = testing_support::validConfigValues();
    return {values.begin(), values.end()};
}

}  // namespace

// An empty Config means nothing is held yet, so every GET path must redirect to /config. The paths
// with encoded CR or LF check that the request path never leaks into the Location header or adds a
// header line.
TEST(WizardRoutes, FreshInstallerRedirectsToTheConfigurationPage) {
    WizardServer server(Config{});
    httplib::Client client("127.0.0.1", server.port());
    for (const char* path : {"/", "/setup", "/favicon.ico", "/some/deep/path?x=1", "/x%0a", "/x%0d",
                             "/%0d%0aSet-Cookie:%20a=b", "/config%0a"}) {
        auto response = client.Get(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 302) << path;
        EXPECT_EQ(response->get_header_value("Location"), "/config") << path;
    }
    auto head = client.Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 302);
    EXPECT_EQ(head->get_header_value("Location"), "/config");
}

TEST(WizardRoutes, OtherMethodsGet405WithAllow) {
    WizardServer server(Config{});
    // Methods the HTTP library knows, and methods no HTTP library knows.
    for (const auto& [request, allow] : {
             // The Allow list follows the path, not whether the method is known. The home page and
             // unknown paths list GET and HEAD, while the form, check-db and shutdown routes also
             // list POST.
             std::pair{"POST /", "GET, HEAD"},
             std::pair{"PUT /config", "GET, HEAD, POST"},
             std::pair{"DELETE /shutdown", "GET, HEAD, POST"},
             std::pair{"PUT /check-db", "GET, HEAD, POST"},
             std::pair{"FOO /config", "GET, HEAD, POST"},
             std::pair{"BREW /coffee", "GET, HEAD"},
         }) {
        const std::string answer =
            exchangeRaw(server.port(),
                        std::string(request) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusAndBody(answer).first, "HTTP/1.1 405 Method Not Allowed") << request;
        EXPECT_NE(answer.find(std::string("Allow: ") + allow + "\r\n"), std::string::npos)
            << answer;
    }
    // GET of a POST route falls to the home redirect.
    httplib::Client client("127.0.0.1", server.port());
    auto getCheck = client.Get("/check-db");
    ASSERT_TRUE(getCheck);
    EXPECT_EQ(getCheck->status, 302);
}

// The field values carry quotes and angle brackets, which checks how they are escaped inside value
// attributes. The password must not be rendered at all, not even in escaped form.
TEST(WizardRoutes, ConfigurationPageShowsTheDefaultsAndNoPasswords) {
    Config config;
    config.DB.Password = "db-secret-<x>";
    config.DB.SSLMode = "verify-ca";
    config.DB.Name = "a\"b<c>";
    WizardServer server(config);
    httplib::Client client("127.0.0.1", server.port());
    auto page = client.Get("/config");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string& html = page->body;
    EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(html.find("<title>配置程序</title>"), std::string::npos);
    EXPECT_NE(html.find("name=\"AppAddr\" value=\":1324\""), std::string::npos);
    EXPECT_NE(html.find("name=\"AdminName\" value=\"超级管理员\""), std::string::npos);
    EXPECT_NE(html.find("name=\"DbPort\" value=\"5432\""), std::string::npos);
    EXPECT_NE(html.find("name=\"RedisDatabase\" value=\"0\""), std::string::npos);
    EXPECT_NE(html.find("data-selected=\"verify-ca\""), std::string::npos);
    // The quote and angle brackets come back as entities, so the stored name cannot close the
    // value attribute or open a tag.
    EXPECT_NE(html.find("value=\"a&quot;b&lt;c&gt;\""), std::string::npos);
    EXPECT_EQ(html.find("db-secret"), std::string::npos);
    for (const char* section : {"应用配置", "超级管理员", "PostgreSQL 数据库配置", "MQTT 配置",
                                "Redis 配置", "下一步", "重置", "<code>.handoff</code>"}) {
        EXPECT_NE(html.find(section), std::string::npos) << section;
    }
}

// A port of 0 is outside 1-65535. The refusal still uses status 200, with a JSON body whose detail
// and error hold the same message. The held snapshot keeps hasConfig false and the DB name from
// acceptedConfig.
TEST(WizardRoutes, RejectedFormAnswersJSONErrorAndKeepsTheHeldConfiguration) {
    WizardServer server(testing_support::acceptedConfig());
    httplib::Client client("127.0.0.1", server.port());
    auto values = validFormValues();
    values["DbPort"] = "0";
    // The capture starts before the post, so the warn line written while the request is handled
    // lands in it.
    testing_support::FdCapture stderrCapture(2);
    auto response = client.Post("/config", formItems(values));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
    const auto reply = nlohmann::json::parse(response->body);
    const std::string message = "数据库端口必须是 1-65535 之间的数字（当前值：0）";
    EXPECT_EQ(reply.at("detail"), message);
    EXPECT_EQ(reply.at("error"), message);
    EXPECT_NE(stderrCapture.text().find("installer warn: 请求处理失败 " + message),
              std::string::npos);
    EXPECT_FALSE(server.app().snapshot().hasConfig);
    EXPECT_EQ(server.app().snapshot().config.DB.Name, "iot");
}

TEST(WizardRoutes, UrlEncodedBodyIsRefusedByTheFormParser) {
    WizardServer server(testing_support::acceptedConfig());
    httplib::Client client("127.0.0.1", server.port());
    // A urlencoded body is refused before any field is read. The error text must match the
    // parser's message word for word.
    auto response = client.Post("/config", "AppAddr=%3A1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(response);
    const auto reply = nlohmann::json::parse(response->body);
    EXPECT_EQ(reply.at("error"), "request Content-Type isn't multipart/form-data");
}

// After a valid post the snapshot holds the form. The log lines name only the app address and the
// hosts.
TEST(WizardRoutes, AcceptedFormIsHeldAndLeadsToTheSetupPage) {
    WizardServer server(testing_support::acceptedConfig());
    httplib::Client client("127.0.0.1", server.port());
    testing_support::FdCapture stdoutCapture(1);
    testing_support::FdCapture stderrCapture(2);
    auto response = client.Post("/config", formItems(validFormValues()));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "{\"success\":true}\n");
    const auto held = server.app().snapshot();
    EXPECT_TRUE(held.hasConfig);
    EXPECT_EQ(held.config.AppAddr, ":8080");
    EXPECT_EQ(held.config.DB.SSLMode, "require");
    // TargetDir comes from the server's own target directory, not from any form field.
    EXPECT_EQ(held.config.TargetDir, server.targetDir().string());
    const std::string out = stdoutCapture.text();
    EXPECT_NE(out.find("提交安装配置"), std::string::npos);
    EXPECT_NE(out.find("安装配置已保存 appAddr=:8080 dbHost=db.local redisHost=cache"),
              std::string::npos);
    // Each secret from the form is checked against both stdout and stderr.
    for (const char* secret : {"secret1", "db-pass-word", "redis-pass-word", "sk-test"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(stderrCapture.text().find(secret), std::string::npos) << secret;
    }

    // Once a configuration is held, home redirects to /setup instead of /config.
    auto home = client.Get("/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->get_header_value("Location"), "/setup");
    auto setup = client.Get("/setup");
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->status, 200);
    for (const char* text : {"<title>正在初始化应用</title>", "id=\"log\"", "准备开始初始化...",
                             "id=\"result\"", "id=\"resultContent\"", "id=\"copy\"", "一键复制",
                             "id=\"retry\"", "id=\"done\"", "安装过程中请不要关闭此页面。"}) {
        EXPECT_NE(setup->body.find(text), std::string::npos) << text;
    }
    // The reloaded form shows the stored values with every password field empty.
    auto page = client.Get("/config");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("name=\"AppAddr\" value=\":8080\""), std::string::npos);
    // The password input is rendered with an empty value, and the stored password text appears
    // nowhere on the page.
    EXPECT_NE(page->body.find("name=\"DbPassword\" value=\"\""), std::string::npos);
    EXPECT_EQ(page->body.find("db-pass-word"), std::string::npos);
}

// The host value holds a newline, a carriage return and an escape sequence. The log must show them
// as backslash escapes inside the same line.
TEST(WizardRoutes, FormValuesCannotForgeLogLines) {
    WizardServer server(testing_support::acceptedConfig());
    httplib::Client client("127.0.0.1", server.port());
    testing_support::FdCapture stdoutCapture(1);
    auto values = validFormValues();
    values["DbHost"] = "127.0.0.1\n[2099-01-01 00:00:00] installer error: forged\r\x1b[2J";
    auto response = client.Post("/config", formItems(values));
    ASSERT_TRUE(response);
    const std::string out = stdoutCapture.text();
    EXPECT_NE(out.find("dbHost=127.0.0.1\\n[2099-01-01 00:00:00] installer error: "
                       "forged\\r\\x1b[2J redisHost="),
              std::string::npos)
        << out;
    // Walks every newline-terminated line of stdout. Each must start with "[", as the installer's
    // own lines do, so an unescaped newline in a value would start a line with other text. Text
    // after the last newline is not checked.
    for (size_t start = 0, end = out.find('\n'); end != std::string::npos;
         start = end + 1, end = out.find('\n', start)) {
        EXPECT_EQ(out.compare(start, 1, "["), 0)
            << "a line the installer did not write: " << out.substr(start, end - start);
    }
}

// With nothing held, POST /setup answers 400 with plain UTF-8 text instead of starting a run.
TEST(WizardRoutes, SetupWithoutConfigurationAnswers400) {
    WizardServer server(Config{});
    httplib::Client client("127.0.0.1", server.port());
    auto response = client.Post("/setup", "", "text/plain");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->body, "安装配置未完成\n");
    EXPECT_EQ(response->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST(WizardRoutes, PostsWithoutABodyAreAnsweredAtOnce) {
    WizardServer server(testing_support::acceptedConfig());
    for (const char* path : {"/shutdown", "/setup"}) {
        // As "curl -X POST" sends it: no Content-Length, so no body.
        const auto started = std::chrono::steady_clock::now();
        const std::string answer =
            exchangeRaw(server.port(), std::string("POST ") + path +
                                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // The two-second bound shows that the server answered without waiting for a body the
        // request never announced.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
        EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << path << ": " << answer;
    }
}

// Setting accessToken puts every route behind the gate. Refusals are 403 with a message and never
// set a cookie, so only a correct token starts a session.
TEST(AccessGate, OnlyABrowserHoldingTheTokenReachesTheWizard) {
    WizardServer server(testing_support::acceptedConfig());
    const std::string token = "s3cret token/+";
    server.app().accessToken = token;
    testing_support::FdCapture out(1);
    testing_support::FdCapture err(2);
    httplib::Client client("127.0.0.1", server.port());

    // A wrong token, a missing token and an unknown path all get the same 403.
    for (const char* path : {"/", "/config", "/setup?token=wrong", "/nothing"}) {
        auto refused = client.Get(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 403) << path;
        EXPECT_NE(refused->body.find("需要访问令牌"), std::string::npos) << path;
        EXPECT_FALSE(refused->has_header("Set-Cookie")) << path;
    }
    auto post = client.Post("/shutdown", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403);
    // The gate answers a form post at its head: the announced body is never waited for.
    for (const char* path : {"/config", "/check-db"}) {
        const auto started = std::chrono::steady_clock::now();
        // The request announces 1,000,000 body bytes and sends none. A 403 within two seconds
        // shows the gate answers on the headers alone.
        const std::string answer = exchangeRaw(
            server.port(), std::string("POST ") + path +
                               " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                               "boundary=b\r\nContent-Length: 1000000\r\n\r\n");
        EXPECT_EQ(statusAndBody(answer).first, "HTTP/1.1 403 Forbidden") << path;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
    }

    // The token once in the address: a cookie, and the same path without the token.
    auto admitted = client.Get("/config?token=s3cret%20token%2F%2B");
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->status, 302);
    EXPECT_EQ(admitted->get_header_value("Location"), "/config");
    const std::string cookie = admitted->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    // Lax: a link to the wizard clicked in a mail or a chat carries the cookie; cross-site
    // subrequests never do.
    EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos) << cookie;
    // The cookie value must be something other than the token, so a leaked cookie does not reveal
    // the token.
    EXPECT_EQ(cookie.find(token), std::string::npos) << "the cookie holds the token itself";

    // Keeps only name=value, the text before the first semicolon, and puts an unrelated cookie
    // ahead of it. This checks that the gate finds its own cookie among several.
    const httplib::Headers withCookie = {
        {"Cookie", "other=1; " + cookie.substr(0, cookie.find(';'))}};
    auto page = client.Get("/config", withCookie);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto home = client.Get("/", withCookie);
    ASSERT_TRUE(home);
    // With the cookie, home behaves as without a gate: nothing is held, so it redirects to
    // /config.
    EXPECT_EQ(home->status, 302);
    EXPECT_EQ(home->get_header_value("Location"), "/config");
    // A cookie under the gate's name whose value the server never issued gets 403.
    auto forged =
        client.Get("/config", {{"Cookie", "vx_installer_access=" + std::string(64, '0')}});
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 403);

    // The redirect that drops the token never leaves this host.
    for (const auto& [asked, location] :
         {std::pair{"//evil.example/?token=s3cret%20token%2F%2B", "/evil.example/"},
          std::pair{"///?token=s3cret%20token%2F%2B", "/"}}) {
        // A browser would read a Location that starts with two slashes as another host. The
        // expected value shows that leading slashes collapse to one, so "//x/" becomes "/x/" and
        // "///" becomes "/".
        auto bounced = client.Get(asked);
        ASSERT_TRUE(bounced) << asked;
        EXPECT_EQ(bounced->status, 302) << asked;
        EXPECT_EQ(bounced->get_header_value("Location"), location) << asked;
    }

    // After everything above, neither output stream may contain any part of the token.
    EXPECT_EQ(out.text().find("s3cret"), std::string::npos);
    EXPECT_EQ(err.text().find("s3cret"), std::string::npos);
}

// Only percent decoding is applied to the token, so "+" stays a plus and is not read as a space.
TEST(AccessGate, ATokenIsComparedAsTypedAfterPercentDecodingOnly) {
    WizardServer server(testing_support::acceptedConfig());
    server.app().accessToken = "a+b/c=";  // as a base64 recipe makes them
    httplib::Client client("127.0.0.1", server.port());
    // The first two queries spell "a+b/c=" literally and percent-encoded, and both pass. In the
    // third, %20 decodes to a space, which does not match the plus, so it gets 403.
    for (const auto& [query, status] :
         {std::pair{"?token=a+b/c=", 302}, std::pair{"?token=a%2Bb%2Fc%3D", 302},
          std::pair{"?token=a%20b/c=", 403}}) {
        auto answer = client.Get(std::string("/config") + query);
        ASSERT_TRUE(answer) << query;
        EXPECT_EQ(answer->status, status) << query;
    }
}

// Raw posts carry bodies that the form parser rejects. Each still gets 200 with a JSON error that
// names the parse failure. The chunked case is parsed fully, so it fails at field validation
// instead.
TEST(WizardRoutes, FormsTheParserCannotTakeGetTheFormErrorReply) {
    WizardServer server(testing_support::acceptedConfig());
    testing_support::FdCapture err(2);
    const std::string part =
        "--b\r\nContent-Disposition: form-data; name=\"AppAddr\"\r\n\r\n:1\r\n";
    struct Case {
        std::string label;
        std::string head;  // after the request line
        std::string body;
        std::string error;
    };
    const std::string filePart =
        "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n";
    // 40 << 20 is 40 MiB of file data, over the 32 MiB body limit. 2 << 20 is 2 MiB of text, over
    // the 1 MiB field limit.
    const Case cases[] = {
        {"a file over 32 MiB, counted and dropped, never kept",
         "Content-Type: multipart/form-data; boundary=b\r\n",
         filePart + std::string(40 << 20, 'x') + "\r\n--b--\r\n", "http: request body too large"},
        {"text fields over 1 MiB", "Content-Type: multipart/form-data; boundary=b\r\n",
         part + std::string(2 << 20, 'x') + "\r\n--b--\r\n", "multipart: message too large"},
        {"not multipart", "Content-Type: application/x-www-form-urlencoded\r\n", "AppAddr=:1",
         "request Content-Type isn't multipart/form-data"},
        {"no boundary", "Content-Type: multipart/form-data\r\n", part + "--b--\r\n",
         "no multipart boundary param in Content-Type"},
        {"no closing boundary", "Content-Type: multipart/form-data; boundary=b\r\n", part,
         "unexpected EOF"},
        {"boundary in another case", "Content-Type: multipart/form-data; boundary=B\r\n",
         part + "--b--\r\n", "multipart: NextPart: EOF"},
        {"no body at all", "Content-Type: multipart/form-data; boundary=b\r\n", "",
         "multipart: NextPart: EOF"},
        // Parsed the same way whatever the media type's case, the parameter's quoting and the
        // transfer coding: the form is read, so the reply is the first validation message.
        {"media type in capitals, unquoted name, chunked",
         "Content-Type: Multipart/Form-Data; BOUNDARY=\"b\"\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: none\r\n",
         "", "超级管理员密码长度必须是 6-20 位"},
    };
    for (const auto& c : cases) {
        std::string head = c.head;
        std::string body = c.body;
        // For the chunked case the placeholder header is removed, and the body is built as two
        // chunks. The first is 50 bytes (hex 32). The second holds the rest, with a chunk
        // extension. A zero chunk and a trailer close the body.
        if (head.find("chunked") != std::string::npos) {
            // erase(pos) removes everything from the placeholder to the end. Because the
            // placeholder is the last header in that case, nothing else is lost.
            head.erase(head.find("Content-Length: none\r\n"));
            const std::string form =
                "--b\r\nContent-Disposition: form-data; name=AppAddr\r\n\r\n:1\r\n--b--\r\n";
            // In two chunks, the second cutting the closing delimiter in half.
            body = fmt::format("{:x}\r\n{}\r\n{:x};ext=1\r\n{}\r\n0\r\nTrailer: t\r\n\r\n", 50,
                               form.substr(0, 50), form.size() - 50, form.substr(50));
        } else {
            // Every other case announces the exact body length, so the server reads the whole body
            // before parsing it.
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        const std::string answer =
            exchangeRaw(server.port(), "POST /config HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                           head + "\r\n" + body);
        const auto [status, replyBody] = statusAndBody(answer);
        EXPECT_EQ(status, "HTTP/1.1 200 OK") << c.label;
        // Asserting a non-empty body first keeps the JSON parse below from throwing on a cut-off
        // answer.
        ASSERT_FALSE(replyBody.empty()) << c.label << ": " << answer;
        const auto reply = nlohmann::json::parse(replyBody);
        EXPECT_EQ(reply.at("error"), c.error) << c.label;
    }
    // The body-size failure is also logged to stderr as a warning line.
    EXPECT_NE(err.text().find("installer warn: 请求处理失败 http: request body too large"),
              std::string::npos);

    // A part that carries a file name is a file, not the field's value.
    httplib::Client client("127.0.0.1", server.port());
    auto values = validFormValues();
    values.erase("AppAddr");
    auto items = formItems(values);
    // AppAddr is sent as a file part with a name and a content type. The server does not take it
    // as the field's value, so validation reports the address as missing.
    items.push_back({"AppAddr", ":8080", "addr.txt", "text/plain"});
    auto response = client.Post("/config", items);
    ASSERT_TRUE(response);
    EXPECT_EQ(nlohmann::json::parse(response->body).at("error"), "缺少 HTTP 地址");
}

// For an absolute-form target the scheme and host are ignored and only the path is routed. Nothing
// is held, so /setup goes to /config, and an empty path is treated as home.
TEST(WizardRoutes, AnAbsoluteFormTargetIsRoutedByItsPath) {
    WizardServer server(testing_support::acceptedConfig());
    struct Case {
        std::string target;
        std::string status;
        std::string location;
    };
    const Case cases[] = {
        {"http://127.0.0.1/config", "HTTP/1.1 200 OK", ""},
        {"http://example.com:1324/setup", "HTTP/1.1 302 Found", "/config"},
        {"http://example.com", "HTTP/1.1 302 Found", "/config"},
        {"https://example.com/anything?x=1", "HTTP/1.1 302 Found", "/config"},
    };
    for (const auto& c : cases) {
        const std::string answer = exchangeRaw(
            server.port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusAndBody(answer).first, c.status) << c.target;
        if (!c.location.empty()) {
            EXPECT_NE(answer.find("Location: " + c.location + "\r\n"), std::string::npos) << answer;
        }
    }
    // A target host that matches the Host header is routed the same way and serves the
    // configuration page.
    const std::string page = exchangeRaw(
        server.port(), "GET http://h/config HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(page.find("配置"), std::string::npos);
}

TEST(WizardRoutes, EveryClientCanReadTheEventStreamToItsEnd) {
    WizardServer server(testing_support::acceptedConfig());
    httplib::Client client("127.0.0.1", server.port());
    // An absolute-form POST reaches the form route like any other.
    const std::string refused = exchangeRaw(
        server.port(), "POST http://h/config HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // An absolute-form POST with no Content-Type reaches the form handler and gets the multipart
    // refusal, not a routing error.
    EXPECT_NE(statusAndBody(refused).second.find("\"error\":\"request Content-Type isn't"),
              std::string::npos)
        << refused;
    // Holding a valid configuration lets the POST /setup requests below start a run, not get a
    // 400.
    ASSERT_TRUE(client.Post("/config", formItems(validFormValues())));

    // The run fails at once (no release service): one error event, then the stream ends. An
    // HTTP/1.0 client gets it without chunked coding, delimited by the end of the connection.
    const std::string old = exchangeRaw(server.port(), "POST /setup HTTP/1.0\r\n\r\n");
    // The status line reads HTTP/1.1 even for a 1.0 client. With no chunked coding, the stream's
    // end is marked only by closing the connection, as the Connection header says.
    EXPECT_EQ(statusAndBody(old).first, "HTTP/1.1 200 OK");
    EXPECT_EQ(old.find("Transfer-Encoding"), std::string::npos) << old;
    EXPECT_NE(old.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(old.find("Connection: close\r\n"), std::string::npos);
    // The first event follows the header end directly. The error event follows the blank line that
    // ends an earlier event.
    EXPECT_NE(old.find("\r\n\r\nevent: progress\ndata: "), std::string::npos) << old;
    EXPECT_NE(old.find("\n\nevent: error\ndata: "), std::string::npos) << old;

    // A client that says "Connection: close" gets only that.
    const std::string closing =
        exchangeRaw(server.port(), "POST /setup HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(closing.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(closing.find("keep-alive"), std::string::npos) << closing;
    EXPECT_NE(closing.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    // A chunked stream must end with the zero-length last chunk, so the client sees a complete
    // answer.
    EXPECT_TRUE(closing.ends_with("0\r\n\r\n"));
}

// The shutdown hook is swapped for a counter. The 300 ms wait would catch a shutdown that starts
// in the background after the 400 reply.
TEST(WizardRoutes, ShutdownIsRefusedBeforeAnInstallationCompleted) {
    WizardServer server(testing_support::acceptedConfig());
    std::atomic<int> calls{0};
    server.app().shutdown = [&] { ++calls; };
    httplib::Client client("127.0.0.1", server.port());
    auto response = client.Post("/shutdown", "", "text/plain");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->body, "安装尚未完成\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls.load(), 0);
}

// setupEventText joins the label and text with ": " and keeps at most 240 characters, where an
// invalid byte counts as one. With 300 bytes, 240 stay and the note reports the other 60 as cut.
TEST(SetupEventText, CutsAt240CharactersCountingInvalidBytesOneEach) {
    EXPECT_EQ(setupEventText("m", std::string(240, '\xff')), "m: " + std::string(240, '\xff'));
    EXPECT_EQ(setupEventText("m", std::string(300, '\xff')),
              "m: " + std::string(240, '\xff') + "...（已截断 60 字符）");
    // A sequence cut short still counts as one character per byte, and the cut holds to it.
    const std::string mixed = std::string(239, 'a') + "\xE4\xB8" + "tail";
    EXPECT_EQ(setupEventText("m", mixed),
              "m: " + std::string(239, 'a') + "\xE4...（已截断 5 字符）");
}

TEST(WriteError, EscapesTheDetailForHTMLAndTheJSONForScripts) {
    HttpResponse response;
    testing_support::FdCapture stderrCapture(2);
    // The length of 9 is given so the string keeps the NUL and the text after it instead of
    // stopping at the NUL.
    writeError(response, "bad \"value\" <x> & 'y'", Error(std::string("cause\0nul", 9)));
    const std::string detail =
        "bad &#34;value&#34; &lt;x&gt; &amp; &#39;y&#39;: cause\xEF\xBF\xBDnul";
    const auto reply = nlohmann::json::parse(response.body);
    EXPECT_EQ(reply.at("detail"), detail);
    EXPECT_EQ(reply.at("error"), "bad \"value\" <x> & 'y'");
    EXPECT_EQ(response.body.find('<'), std::string::npos);
    EXPECT_EQ(response.body.find('&'), std::string::npos);
    EXPECT_NE(response.body.find("\\u003cx\\u003e \\u0026"), std::string::npos);
    // detail must be the first key, and the body ends with one newline.
    EXPECT_EQ(response.body.rfind("{\"detail\":", 0), 0u);
    EXPECT_EQ(response.body.back(), '\n');

    HttpResponse plain;
    // With an empty cause, detail is the message alone, with no trailing ": ".
    writeError(plain, "only", Error(""));
    EXPECT_EQ(nlohmann::json::parse(plain.body).at("detail"), "only");
}

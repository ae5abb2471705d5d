/*
 * Serves the installation wizard over HTTP and also runs the same installation without a browser.
 * route maps each method and path to a handler, and every handler first passes the access-token
 * gate in admitted. The wizard's state (config_, hasConfig_, installed_, installing_) is guarded
 * by mu_. Handlers read it through snapshot copies, and saveHandoff writes it to a progress file
 * that restoreHandoff reads back when newWebApp builds the app. The expected order is: post the
 * config, which sets hasConfig_; run the setup, which streams server-sent events and sets
 * installed_ on success; then shut down, which is refused until installed_ is set.
 */
#include "web.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/escape.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "installer.hpp"
#include "logger.hpp"
#include "migrate.hpp"
#include "setup_result.hpp"
#include "templates.hpp"

namespace vx {

namespace {

// Used only to build the Allow header of the 405 reply.
bool isPostPath(std::string_view path) {
    return path == "/config" || path == "/check-db" || path == "/setup" || path == "/shutdown";
}

// The database check answers within this, whatever the server does.
constexpr std::chrono::milliseconds kDatabaseCheckLimit{5000};

// A JSON reply of a form post: status 200, compact, with <, > and & escaped for HTML.
void writeJSONReply(HttpResponse& response, const nlohmann::ordered_json& reply) {
    response.status = 200;
    // The -1 indent gives compact output. Invalid UTF-8 in any string becomes U+FFFD instead of
    // making dump throw.
    response.setContent(
        htmlSafeJSON(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n",
        "application/json");
}

void redirect(HttpResponse& response, const std::string& location) {
    // Only a status and a Location header are set; no body is written.
    response.status = 302;
    response.setHeader("Location", location);
}

}  // namespace

webApp::webApp(Config initial) : config_(std::move(initial)) {}

std::unique_ptr<webApp> newWebApp(Config initial) {
    auto app = std::make_unique<webApp>(std::move(initial));
    // A restore failure is only logged. The app is still returned with the config it was built
    // with, so a damaged handoff file does not stop the wizard.
    if (auto restored = app->restoreHandoff(); !restored) {
        logError("恢复安装交接状态失败", restored.error());
    } else {
        logInfo("安装交接状态恢复完成");
    }
    return app;
}

namespace {

const char* boolText(bool value) {
    return value ? "true" : "false";
}

}  // namespace

Status webApp::restoreHandoff() {
    // The lock is held for the whole restore, so no request sees a half-applied record.
    MutexLock lock(mu_);
    const std::string progressPath = installProgressHandoffPath(config_.TargetDir);
    logInfo("尝试恢复安装交接状态", {"path=" + progressPath});
    std::optional<InstallHandoff> loaded = TRY(loadInstallHandoff(progressPath));
    // The progress file wins; the final handoff file is read only when the progress file yields
    // nothing. A read error from either returns at once through TRY.
    if (!loaded) loaded = TRY(loadInstallHandoff(installHandoffPath(config_.TargetDir)));
    if (!loaded) return {};
    const InstallHandoff& record = *loaded;
    // A record written for another application is not ours to apply.
    if (!record.AppID.empty() && record.AppID != kApplicationID) return {};

    // A stored config replaces the held one only when it names an application. The target
    // directory given at start-up is kept, since the files were found under it.
    if (!record.Config.AppID.empty()) {
        const std::string targetDir = config_.TargetDir;
        config_ = record.Config;
        config_.TargetDir = targetDir;
    }
    if (config_.AppTZ.empty()) config_.AppTZ = kDefaultAppTZ;
    if (config_.DB.Prefix.empty()) config_.DB.Prefix = kDefaultTablePrefix;
    if (config_.DB.MigrationsTable.empty()) config_.DB.MigrationsTable = kDefaultMigrationsTable;
    if (trimSpace(config_.MQTTAddr).empty()) config_.MQTTAddr = kDefaultMQTTAddress;

    if (config_.AccessKey.empty()) config_.AccessKey = record.AccessKey;
    if (config_.SecretKey.empty()) config_.SecretKey = record.SecretKey;
    if (config_.ServerURL.empty())
        config_.ServerURL = std::string(withoutTrailingSlashes(record.ServerURL));

    const InstallAdmin& offered = record.InitialAdmin;
    // The offered admin is taken only as a whole and only when the held admin is entirely empty,
    // so a partly filled admin is never mixed with offered fields.
    const bool heldAdminEmpty = config_.Admin.Username.empty() && config_.Admin.Password.empty() &&
                                config_.Admin.Name.empty();
    const bool offeredAny =
        !offered.Username.empty() || !offered.Password.empty() || !offered.Name.empty();
    if (heldAdminEmpty && offeredAny) config_.Admin = offered;

    // Both conditions must hold. A record marked configured whose config no longer validates
    // leaves hasConfig_ false, and redirectHome then sends the browser to /config.
    hasConfig_ = record.Configured && config_.Validate().has_value();
    installed_ = record.InstalledAt.has_value() && !record.Version.empty();
    logInfo("安装交接状态已恢复",
            {fmt::format("hasConfig={} installed={}", boolText(hasConfig_), boolText(installed_))});
    return {};
}

Status webApp::saveHandoff(const InstallHandoff& additions) {
    MutexLock lock(mu_);
    const std::string path = installProgressHandoffPath(config_.TargetDir);
    // The existing progress record is the base. Only non-empty additions overwrite it, so a later
    // save with empty additions, as acceptConfig makes, keeps earlier Components, Version and
    // InstalledAt.
    InstallHandoff record = TRY(loadInstallHandoff(path)).value_or(InstallHandoff{});
    record.Config = config_;
    if (additions.Components) record.Components = additions.Components;
    if (!additions.Version.empty()) record.Version = additions.Version;
    if (additions.InstalledAt) record.InstalledAt = additions.InstalledAt;
    record.Configured = hasConfig_;
    logInfo("保存安装交接状态", {"path=" + path});
    return saveInstallHandoff(path, record);
}

webApp::Snapshot webApp::snapshot() const {
    MutexLock lock(mu_);
    // Returns copies taken under the lock, so callers can use them without holding mu_.
    return Snapshot{config_, hasConfig_};
}

bool webApp::isInstalled() const {
    MutexLock lock(mu_);
    return installed_;
}

bool webApp::isInstalling() const {
    MutexLock lock(mu_);
    return installing_;
}

HttpHandler webApp::routes() {
    return [this](const HttpRequest& request) { return route(request); };
}

// Picks the handler from the request head. The route's first member is a body reader, which is
// null when the body must not be read. answer defers the gate to handling time; a GET or HEAD of
// any other path redirects home.
HttpRoute webApp::route(const HttpRequest& request) {
    using Handler = void (webApp::*)(const HttpRequest&, HttpResponse&);
    const auto answer = [this](Handler handler) {
        return HttpRoute{nullptr,
                         [this, handler](const HttpRequest& request, HttpResponse& response) {
                             if (admitted(request, response)) (this->*handler)(request, response);
                         }};
    };
    const std::string& method = request.method;
    const std::string& path = request.path;
    if (method == "GET" || method == "HEAD") {
        if (path == "/config") return answer(&webApp::showConfig);
        if (path == "/setup") return answer(&webApp::showSetup);
        return answer(&webApp::redirectHome);
    }
    using FormHandler = void (webApp::*)(const HttpRequest&, HttpResponse&, Result<FormValues>);
    const auto answerForm = [this, &request](FormHandler handler) {
        // The gate decides at the head: a body from a browser without the token is never read.
        HttpResponse gate;
        // A refused head keeps its gate reply, the 403 page or a redirect, and that reply is
        // copied out without ever creating a body reader.
        if (!admitted(request, gate)) {
            return HttpRoute{
                nullptr, [gate](const HttpRequest&, HttpResponse& response) { response = gate; }};
        }
        // The server feeds the body into this reader; the handler receives the parsed form, or its
        // error, through finish.
        auto body = std::make_shared<FormBodyReader>(request.header("Content-Type"));
        return HttpRoute{
            body, [this, body, handler, gate](const HttpRequest& request, HttpResponse& response) {
                response = gate;  // the cookie of a token given in the query
                (this->*handler)(request, response, body->finish());
            }};
    };
    if (method == "POST" && path == "/config") return answerForm(&webApp::postConfig);
    if (method == "POST" && path == "/check-db") {
        return answerForm(&webApp::checkDatabaseSettings);
    }
    // The setup and shutdown posts take no body and never read one.
    if (method == "POST" && path == "/setup") return answer(&webApp::doSetup);
    if (method == "POST" && path == "/shutdown") return answer(&webApp::shutdownServer);
    // The gate runs before the 405, so a browser without the token gets the token page rather than
    // learning which methods exist.
    return HttpRoute{nullptr, [this](const HttpRequest& request, HttpResponse& response) {
                         if (!admitted(request, response)) return;
                         response.setHeader(
                             "Allow", isPostPath(request.path) ? "GET, HEAD, POST" : "GET, HEAD");
                         writePlainError(response, 405, "Method Not Allowed");
                     }};
}

namespace {

constexpr const char* kAccessCookie = "vx_installer_access";

constexpr std::string_view kAccessPage =
    "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>需要访问令牌</title></head>\n<body>\n<h1>需要访问令牌</h1>\n"
    "<p>这个安装向导只对持有访问令牌的浏览器开放。请在向导地址后加上 <code>?token=</code> "
    "和令牌打开，例如 <code>http://服务器地址:1324/?token=令牌</code>。</p>\n"
    "<p>令牌是启动安装器时用 <code>-access-token-file</code> 或 "
    "<code>-access-token-stdin</code> 交给它的那一行文字。打开一次后，浏览器会记住它。</p>\n"
    "</body>\n</html>\n";

// The cookie holds a digest of the token, never the token itself.
std::string accessCookieValue(std::string_view token) {
    // The fixed prefix means the cookie value is not a plain SHA-256 of the token.
    return sha256Hex(std::string("vx-installer-access:") + std::string(token));
}

std::optional<std::string> cookieValue(const HttpRequest& request, std::string_view name) {
    // Every Cookie header is scanned, with the header name matched case-insensitively and the
    // cookie name matched exactly; the first match wins. In "a=1; vx_installer_access=abc" the
    // value is "abc", and a pair without "=" is skipped.
    for (const auto& [headerName, header] : request.headers) {
        if (!equalFoldASCII(headerName, "Cookie")) continue;
        std::string_view cookies = header;
        while (!cookies.empty()) {
            const size_t end = cookies.find(';');
            const std::string_view pair = trimSpace(cookies.substr(0, end));
            // When no ";" remains, end is npos, so substr above took the whole rest and the loop
            // ends.
            cookies = end == std::string_view::npos ? "" : cookies.substr(end + 1);
            const size_t equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
                return std::string(pair.substr(equals + 1));
            }
        }
    }
    return std::nullopt;
}

// The value of the first query parameter of that name, percent-decoded only: a token pasted
// into the address bar keeps a literal "+".
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    for (const std::string_view pair : queryPairs(query)) {
        const size_t equals = pair.find('=');
        // Only the key is decoded with "+" as a blank. "?token" with no "=" gives an empty value,
        // and an undecodable value ends the search with nullopt.
        const auto key = percentDecode(pair.substr(0, equals), true);
        if (!key || *key != name) continue;
        if (equals == std::string_view::npos) return std::string();
        return percentDecode(pair.substr(equals + 1), false);
    }
    return std::nullopt;
}

}  // namespace

bool webApp::admitted(const HttpRequest& request, HttpResponse& response) const {
    // With no token configured, every request is admitted.
    if (!accessToken) return true;
    // The cookie is checked before the query, both with constant-time comparison. A matching query
    // token also sets the cookie, so later requests need no token.
    const std::string expected = accessCookieValue(*accessToken);
    if (const auto cookie = cookieValue(request, kAccessCookie);
        cookie && equalConstantTime(*cookie, expected)) {
        return true;
    }
    if (const auto token = queryValue(request.query, "token");
        token && equalConstantTime(*token, *accessToken)) {
        response.setHeader("Set-Cookie", std::string(kAccessCookie) + "=" + expected +
                                             "; Path=/; HttpOnly; SameSite=Lax");
        // A POST carrying the token in its query is admitted at once, keeping the cookie header on
        // its reply.
        if (request.method != "GET" && request.method != "HEAD") return true;
        // The token leaves the address bar and the history at once. The target stays a path on
        // this host: "//host/..." would send the browser elsewhere.
        std::string path = percentEscape(request.path, "/-._~");
        // Leading slashes are reduced to one, so "//evil/x" becomes "/evil/x" and "/" stays "/".
        // The query is not carried over, which takes the token out of the URL.
        path.erase(0, std::min(path.find_first_not_of('/'), path.size()) - 1);
        redirect(response, path);
        return false;
    }
    response.status = 403;
    response.setHeader("Cache-Control", "no-store");
    response.setContent(std::string(kAccessPage), "text/html; charset=utf-8");
    return false;
}

void webApp::redirectHome(const HttpRequest&, HttpResponse& response) {
    redirect(response, snapshot().hasConfig ? "/setup" : "/config");
}

void webApp::showConfig(const HttpRequest&, HttpResponse& response) {
    render(response, "config", configViewData("", snapshot().config));
}

ConfigAcceptance webApp::acceptConfig(const FormValues& values) {
    const Snapshot current = snapshot();
    // The current config is passed to the form parser along with the values. The result must pass
    // Validate before it replaces anything.
    auto parsed = parseConfigForm(values, current.config);
    if (!parsed) return tl::unexpected(ConfigRefusal{parsed.error().message, std::nullopt});
    if (auto valid = parsed->Validate(); !valid) {
        return tl::unexpected(ConfigRefusal{valid.error().message, std::nullopt});
    }
    {
        // The braces release mu_ before saveHandoff, which takes mu_ itself. The new config is
        // held before the save, so a failed save reports a refusal while the config stays in
        // memory.
        MutexLock lock(mu_);
        config_ = *parsed;
        hasConfig_ = true;
    }
    if (auto saved = saveHandoff(InstallHandoff{}); !saved) {
        return tl::unexpected(ConfigRefusal{"保存配置状态失败", saved.error()});
    }
    logInfo("安装配置已保存", {"appAddr=" + parsed->AppAddr, "dbHost=" + parsed->DB.Host,
                               "redisHost=" + parsed->Redis.Host});
    return {};
}

void webApp::postConfig(const HttpRequest&, HttpResponse& response, Result<FormValues> form) {
    logInfo("提交安装配置");
    // Errors go through writeError, which also logs them; this endpoint's fields do not include
    // the database check's settings.
    if (!form) {
        writeError(response, form.error().message);
        return;
    }
    if (auto accepted = acceptConfig(*form); !accepted) {
        writeError(response, accepted.error().message, accepted.error().cause);
        return;
    }
    writeOK(response);
}

void webApp::checkDatabaseSettings(const HttpRequest&, HttpResponse& response,
                                   Result<FormValues> form) {
    // Only the one info line below is logged: the settings carry a password.
    if (!form) {
        // writeErrorReply is used instead of writeError so that nothing about the refused form is
        // logged.
        writeErrorReply(response, form.error().message);
        return;
    }
    auto db = parseDatabaseForm(*form, snapshot().config.DB);
    if (db) {
        // A validation failure is folded into db so that both kinds of refusal take the single
        // error reply below.
        if (auto valid = validateDatabase(*db); !valid) db = fail(valid.error());
    }
    if (!db) {
        writeErrorReply(response, db.error().message);
        return;
    }
    logInfo("测试数据库连接", {"dbHost=" + db->Host, "dbName=" + db->Name});
    // Blocks this request for at most kDatabaseCheckLimit, 5000 ms.
    const DatabaseCheck check = checkDatabase(*db, kDatabaseCheckLimit);
    if (!check.ok) {
        writeErrorReply(response, check.headline,
                        check.detail.empty() ? std::nullopt : std::optional(Error(check.detail)));
        return;
    }
    nlohmann::ordered_json reply;
    reply["success"] = true;
    reply["detail"] = check.detail;
    writeJSONReply(response, reply);
}

void webApp::showSetup(const HttpRequest&, HttpResponse& response) {
    // Without an accepted config the setup page is never shown.
    if (!snapshot().hasConfig) {
        redirect(response, "/config");
        return;
    }
    render(response, "setup", std::nullopt);
}

namespace {

// Counted in code points, not bytes.
constexpr size_t kDetailLimit = 240;

RequestInfo requestInfo(const HttpRequest& request) {
    RequestInfo info;
    for (const auto& [name, value] : request.headers) info.headers.emplace_back(name, value);
    info.host = request.header("Host");
    return info;
}

// Runs `done` when the scope ends, whichever way it ends.
template <class Done>
struct ScopeExit {
    // The destructor runs done on every exit path, including early returns.
    Done done;
    ~ScopeExit() { done(); }
};
// Lets ScopeExit{lambda} deduce the lambda's type.
template <class Done>
ScopeExit(Done) -> ScopeExit<Done>;

}  // namespace

std::string setupEventText(std::string_view message, std::string_view detail) {
    if (detail.empty()) return std::string(message);
    std::string shown(detail);
    const size_t length = codePointCount(detail);
    // For a 300-code-point detail, the text keeps the first 240 and adds "...（已截断 60 字符）".
    if (length > kDetailLimit) {
        shown = std::string(firstCodePoints(detail, kDetailLimit)) +
                fmt::format("...（已截断 {} 字符）", length - kDetailLimit);
    }
    return std::string(message) + ": " + shown;
}

std::pair<std::string, std::string> setupEventFor(std::string_view kind, std::string_view message,
                                                  std::string_view detail) {
    // A download event carries the detail alone and untruncated. "error" and "warning" keep their
    // kind, and every other kind becomes "progress".
    if (kind == "download") return {"download", std::string(detail)};
    const std::string text = setupEventText(message, detail);
    if (kind == "error" || kind == "warning") return {std::string(kind), text};
    return {"progress", text};
}

std::string formatSetupEvent(std::string_view kind, std::string_view data) {
    std::string flat(data);
    // In a server-sent event a newline would end the data line early, so "a\nb" is sent as "data:
    // a b".
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    return fmt::format("event: {}\ndata: {}\n\n", kind, flat);
}

void webApp::doSetup(const HttpRequest& request, HttpResponse& response) {
    logInfo("提交初始化执行");
    const Snapshot current = snapshot();
    // The check comes before any stream is opened, so a missing config gets a plain 400 rather
    // than an event.
    if (!current.hasConfig) {
        writePlainError(response, 400, "安装配置未完成");
        return;
    }
    response.setHeader("Cache-Control", "no-cache");
    response.setHeader("Connection", "keep-alive");
    // These headers keep caches and buffering proxies such as nginx from holding back events.
    response.setHeader("X-Accel-Buffering", "no");
    const RequestInfo info = requestInfo(request);
    // The snapshot is copied into the stream, so the run uses the config as it was when the
    // request arrived.
    response.setStream("text/event-stream", [this, current, info](StreamWriter& stream) {
        const auto sendEvent = [&stream](std::string_view kind, std::string_view data) {
            // A failed write means the browser went away; the run notices that itself.
            (void)stream.write(formatSetupEvent(kind, data));
        };
        // The connection check is the run's only cancellation source, so closing the browser
        // cancels it.
        runSetup(current, info, sendEvent, [&stream] { return stream.connected(); });
    });
}

void webApp::runWithoutBrowser(
    const std::function<void(std::string_view, std::string_view)>& sendEvent,
    const std::function<bool()>& stillWanted, const std::string& host) {
    RequestInfo request;
    // An IPv6 literal such as "::1" becomes "[::1]" so it can stand as a host in URLs.
    request.host =
        host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
    runSetup(snapshot(), request, sendEvent, stillWanted);
}

void webApp::runSetup(const Snapshot& current, const RequestInfo& request,
                      const std::function<void(std::string_view, std::string_view)>& sendEvent,
                      const std::function<bool()>& clientConnected) {
    bool refused = false;
    {
        // Claims the run under the lock: a second concurrent run sees installing_ and is refused.
        // installed_ is cleared so that shutdown is refused while a run is under way.
        MutexLock lock(mu_);
        refused = installing_;
        if (!refused) {
            installed_ = false;
            installing_ = true;
        }
    }
    if (refused) {
        logWarn("重复提交初始化");
        sendEvent("error", "安装正在执行，请不要重复提交");
        return;
    }
    // Releases the claim on every return below, whether the run succeeds, fails or is cancelled.
    ScopeExit clearInstalling{[this] {
        MutexLock lock(mu_);
        installing_ = false;
    }};

    auto created = NewInstaller(current.config, clientOptions, releaseFile);
    if (!created) {
        logError("创建安装器失败", created.error());
        sendEvent("error", "创建安装器失败: " + created.error().message);
        return;
    }
    Installer& installer = **created;
    // notify holds sendEvent by reference, which is valid because installer is local to this call.
    installer.notify = [&sendEvent](const std::string& kind, const std::string& message,
                                    const std::string& detail) {
        const auto [event, data] = setupEventFor(kind, message, detail);
        sendEvent(event, data);
    };

    // A default std::stop_token can never be stopped, so only the connection check can cancel.
    const CancelToken cancel(std::stop_token(), clientConnected);
    if (auto installed = installer.Install(cancel); !installed) {
        logError("初始化执行失败", installed.error());
        sendEvent("error", installed.error().message);
        return;
    }
    {
        MutexLock lock(mu_);
        // Set only after a successful Install; this is what lets shutdownServer proceed.
        installed_ = true;
    }
    const SetupCompletePayload payload =
        buildSetupCompletePayload(&request, current.config, installer.lastPlan());
    sendEvent("complete", encodeSetupCompletePayload(payload));
    logInfo("初始化执行完成");
    // Receives the command the installer would use to start the installed system.
    if (afterInstall) afterInstall(installer.startCommand());
}

void webApp::shutdownServer(const HttpRequest&, HttpResponse& response) {
    if (!isInstalled()) {
        writePlainError(response, 400, "安装尚未完成");
        return;
    }
    // Writes the reply before calling shutdown.
    writeOK(response);
    // The server sends this reply before it stops serving.
    if (shutdown) shutdown();
}

void writeOK(HttpResponse& response) {
    response.status = 200;
    response.setContent("{\"success\":true}\n", "application/json");
}

// "保存配置状态失败" with a cause of "disk full" gives "保存配置状态失败: disk full". A cause with an empty
// message adds nothing.
std::string errorDetail(std::string_view message, const std::optional<Error>& cause) {
    std::string detail(message);
    if (cause && !cause->message.empty()) {
        detail += ": ";
        detail += cause->message;
    }
    return detail;
}

void writeError(HttpResponse& response, std::string_view message,
                const std::optional<Error>& cause) {
    // The log line holds the full detail, including the cause.
    logWarn("请求处理失败", {errorDetail(message, cause)});
    writeErrorReply(response, message, cause);
}

void writeErrorReply(HttpResponse& response, std::string_view message,
                     const std::optional<Error>& cause) {
    const std::string detail = errorDetail(message, cause);
    nlohmann::ordered_json reply;
    // The detail is HTML-escaped inside the JSON while error is not; writeJSONReply then also
    // escapes <, > and & across the whole reply.
    reply["detail"] = htmlEscape(detail);
    reply["error"] = std::string(message);
    writeJSONReply(response, reply);
}

FormBodyReader::FormBodyReader(std::string_view contentType) : parser_(contentType) {}

// May be called once per body chunk; finish is called once after the last chunk.
void FormBodyReader::consume(std::string_view data) {
    parser_.feed(data);
}

Result<FormValues> FormBodyReader::finish() {
    return parser_.finish();
}

void writePlainError(HttpResponse& response, int status, std::string_view message) {
    response.status = status;
    // nosniff keeps the browser from treating the plain-text message as any other content type.
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setContent(std::string(message) + "\n", "text/plain; charset=utf-8");
}

}  // namespace vx

#include "web.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "digest.hpp"
#include "escape.hpp"
#include "installer.hpp"
#include "logger.hpp"
#include "setup_result.hpp"
#include "templates.hpp"
#include "text.hpp"
#include "url.hpp"

namespace {

// Forms larger than this (the wizard's is a few hundred bytes) are not read at all.
constexpr size_t kMaxFormBytes = size_t{32} << 20;

bool isAbsoluteForm(std::string_view target) {
    return target.starts_with("http://") || target.starts_with("https://");
}

// The path of an absolute-form request target: what follows the authority, "/" when nothing.
std::string pathOfAbsoluteForm(std::string_view target) {
    const size_t authority = target.find("://") + 3;
    const size_t slash = target.find('/', authority);
    return slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
}

bool isPostPath(std::string_view path) {
    return path == "/config" || path == "/setup" || path == "/shutdown";
}

void redirect(httplib::Response& response, const char* location) {
    response.status = 302;
    response.set_header("Location", location);
}

}  // namespace

webApp::webApp(Config initial) : config_(std::move(initial)) {}

std::unique_ptr<webApp> newWebApp(Config initial) {
    auto app = std::make_unique<webApp>(std::move(initial));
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
    const std::string progressPath = installProgressHandoffPath(config_.TargetDir);
    logInfo("尝试恢复安装交接状态", {"path=" + progressPath});
    std::optional<InstallHandoff> loaded = TRY(loadInstallHandoff(progressPath));
    if (!loaded) loaded = TRY(loadInstallHandoff(installHandoffPath(config_.TargetDir)));
    if (!loaded) return {};
    const InstallHandoff& record = *loaded;
    // A record written for another application is not ours to apply.
    if (!record.AppID.empty() && record.AppID != kApplicationID) return {};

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
    const bool heldAdminEmpty = config_.Admin.Username.empty() && config_.Admin.Password.empty() &&
                                config_.Admin.Name.empty();
    const bool offeredAny =
        !offered.Username.empty() || !offered.Password.empty() || !offered.Name.empty();
    if (heldAdminEmpty && offeredAny) config_.Admin = offered;

    hasConfig_ = record.Configured && config_.Validate().has_value();
    installed_ = record.InstalledAt.has_value() && !record.Version.empty();
    logInfo("安装交接状态已恢复",
            {fmt::format("hasConfig={} installed={}", boolText(hasConfig_), boolText(installed_))});
    return {};
}

Status webApp::saveHandoff(const InstallHandoff& additions) {
    std::lock_guard lock(mu_);
    const std::string path = installProgressHandoffPath(config_.TargetDir);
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
    std::lock_guard lock(mu_);
    return Snapshot{config_, hasConfig_};
}

bool webApp::isInstalled() const {
    std::lock_guard lock(mu_);
    return installed_;
}

bool webApp::isInstalling() const {
    std::lock_guard lock(mu_);
    return installing_;
}

void webApp::routes(httplib::Server& server) {
    // A form larger than any wizard's is refused unread by the library (413), and a body its
    // form parser cannot take gets a bare 400; the form route answers both like every refused
    // form, as JSON the page can show. Nothing else changes what the library answers.
    server.set_payload_max_length(kMaxFormBytes);
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& request, httplib::Response& response) {
            const bool formRoute = request.method == "POST" && request.path == "/config";
            if (!formRoute || (response.status != 413 && response.status != 400)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            writeError(response, response.status == 413 ? "http: request body too large"
                                                        : "malformed multipart/form-data body");
            return httplib::Server::HandlerResponse::Handled;
        }));

    // GET and HEAD reach every path through the catch-all; POST only the three form routes.
    server.set_pre_routing_handler([this](const httplib::Request& request,
                                          httplib::Response& response) {
        if (!admitted(request, response)) return httplib::Server::HandlerResponse::Handled;
        const std::string& method = request.method;
        if ((method == "GET" || method == "HEAD") && isAbsoluteForm(request.path)) {
            // "GET http://host/config": the library keeps the whole target as the path, which
            // no route matches; route it by its path here.
            const std::string path = pathOfAbsoluteForm(request.path);
            if (path == "/config") {
                showConfig(request, response);
            } else if (path == "/setup") {
                showSetup(request, response);
            } else {
                redirectHome(request, response);
            }
            return httplib::Server::HandlerResponse::Handled;
        }
        if (method == "GET" || method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        if (method == "POST" && isPostPath(request.path)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        response.set_header("Allow", isPostPath(request.path) ? "GET, HEAD, POST" : "GET, HEAD");
        writePlainError(response, 405, "Method Not Allowed");
        return httplib::Server::HandlerResponse::Handled;
    });

    auto handler = [this](void (webApp::*method)(const httplib::Request&, httplib::Response&)) {
        return httplib::Server::Handler(
            [this, method](const httplib::Request& request, httplib::Response& response) {
                (this->*method)(request, response);
            });
    };
    // The setup and shutdown posts take no body and never read one: a post without a length is
    // answered at once instead of waiting for a body to arrive.
    auto bodyless = [this](void (webApp::*method)(const httplib::Request&, httplib::Response&)) {
        return httplib::Server::HandlerWithContentReader(
            [this, method](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader&) { (this->*method)(request, response); });
    };
    // Exact routes first: the first registered pattern that matches wins.
    server.Get("/config", handler(&webApp::showConfig));
    server.Get("/setup", handler(&webApp::showSetup));
    // Any path at all, line breaks included ("." alone stops at them).
    server.Get("[\\s\\S]*", handler(&webApp::redirectHome));
    server.Post("/config", handler(&webApp::postConfig));
    server.Post("/setup", bodyless(&webApp::doSetup));
    server.Post("/shutdown", bodyless(&webApp::shutdownServer));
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
    return sha256Hex(std::string("vx-installer-access:") + std::string(token));
}

std::optional<std::string> cookieValue(const httplib::Request& request, std::string_view name) {
    for (size_t i = 0; i < request.get_header_value_count("Cookie"); ++i) {
        const std::string header = request.get_header_value("Cookie", i);
        std::string_view cookies = header;
        while (!cookies.empty()) {
            const size_t end = cookies.find(';');
            const std::string_view pair = trimSpace(cookies.substr(0, end));
            cookies = end == std::string_view::npos ? "" : cookies.substr(end + 1);
            const size_t equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
                return std::string(pair.substr(equals + 1));
            }
        }
    }
    return std::nullopt;
}

}  // namespace

bool webApp::admitted(const httplib::Request& request, httplib::Response& response) const {
    if (!accessToken) return true;
    const std::string expected = accessCookieValue(*accessToken);
    if (const auto cookie = cookieValue(request, kAccessCookie);
        cookie && equalConstantTime(*cookie, expected)) {
        return true;
    }
    if (request.has_param("token") &&
        equalConstantTime(request.get_param_value("token"), *accessToken)) {
        response.set_header("Set-Cookie", std::string(kAccessCookie) + "=" + expected +
                                              "; Path=/; HttpOnly; SameSite=Strict");
        if (request.method != "GET" && request.method != "HEAD") return true;
        // The token leaves the address bar and the history at once.
        redirect(response, percentEscape(request.path, "/-._~").c_str());
        return false;
    }
    response.status = 403;
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::string(kAccessPage), "text/html; charset=utf-8");
    return false;
}

void webApp::redirectHome(const httplib::Request&, httplib::Response& response) {
    redirect(response, snapshot().hasConfig ? "/setup" : "/config");
}

void webApp::showConfig(const httplib::Request&, httplib::Response& response) {
    render(response, "config", configViewData("", snapshot().config));
}

void webApp::postConfig(const httplib::Request& request, httplib::Response& response) {
    logInfo("提交安装配置");
    const Snapshot current = snapshot();
    auto form = readMultipartForm(request);
    if (!form) {
        writeError(response, form.error().message);
        return;
    }
    auto parsed = parseConfigForm(*form, current.config);
    if (!parsed) {
        writeError(response, parsed.error().message);
        return;
    }
    if (auto valid = parsed->Validate(); !valid) {
        writeError(response, valid.error().message);
        return;
    }
    {
        std::lock_guard lock(mu_);
        config_ = *parsed;
        hasConfig_ = true;
    }
    if (auto saved = saveHandoff(InstallHandoff{}); !saved) {
        writeError(response, "保存配置状态失败", saved.error());
        return;
    }
    logInfo("安装配置已保存", {"appAddr=" + parsed->AppAddr, "dbHost=" + parsed->DB.Host,
                               "redisHost=" + parsed->Redis.Host});
    writeOK(response);
}

void webApp::showSetup(const httplib::Request&, httplib::Response& response) {
    if (!snapshot().hasConfig) {
        redirect(response, "/config");
        return;
    }
    render(response, "setup", std::nullopt);
}

namespace {

constexpr size_t kDetailLimit = 240;

RequestInfo requestInfo(const httplib::Request& request) {
    RequestInfo info;
    for (const auto& [name, value] : request.headers) info.headers.emplace_back(name, value);
    info.host = request.get_header_value("Host");
    return info;
}

// Runs `done` when the scope ends, whichever way it ends.
template <class Done>
struct ScopeExit {
    Done done;
    ~ScopeExit() { done(); }
};
template <class Done>
ScopeExit(Done) -> ScopeExit<Done>;

}  // namespace

std::string setupEventText(std::string_view message, std::string_view detail) {
    if (detail.empty()) return std::string(message);
    std::string shown(detail);
    const size_t length = codePointCount(detail);
    if (length > kDetailLimit) {
        shown = std::string(firstCodePoints(detail, kDetailLimit)) +
                fmt::format("...（已截断 {} 字符）", length - kDetailLimit);
    }
    return std::string(message) + ": " + shown;
}

std::pair<std::string, std::string> setupEventFor(std::string_view kind, std::string_view message,
                                                  std::string_view detail) {
    if (kind == "download") return {"download", std::string(detail)};
    const std::string text = setupEventText(message, detail);
    if (kind == "error" || kind == "warning") return {std::string(kind), text};
    return {"progress", text};
}

std::string formatSetupEvent(std::string_view kind, std::string_view data) {
    std::string flat(data);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    return fmt::format("event: {}\ndata: {}\n\n", kind, flat);
}

void webApp::doSetup(const httplib::Request& request, httplib::Response& response) {
    logInfo("提交初始化执行");
    const Snapshot current = snapshot();
    if (!current.hasConfig) {
        writePlainError(response, 400, "安装配置未完成");
        return;
    }
    response.set_header("Cache-Control", "no-cache");
    response.set_header("Connection", "keep-alive");
    response.set_header("X-Accel-Buffering", "no");
    const RequestInfo info = requestInfo(request);
    response.set_chunked_content_provider(
        "text/event-stream", [this, current, info](size_t, httplib::DataSink& sink) {
            const auto sendEvent = [&sink](std::string_view kind, std::string_view data) {
                const std::string event = formatSetupEvent(kind, data);
                // A failed write means the browser went away; the run notices that itself.
                sink.write(event.data(), event.size());
            };
            runSetup(current, info, sendEvent, [&sink] { return sink.is_writable(); });
            sink.done();
            return true;
        });
}

void webApp::runSetup(const Snapshot& current, const RequestInfo& request,
                      const std::function<void(std::string_view, std::string_view)>& sendEvent,
                      const std::function<bool()>& clientConnected) {
    {
        std::unique_lock lock(mu_);
        if (installing_) {
            lock.unlock();
            logWarn("重复提交初始化");
            sendEvent("error", "安装正在执行，请不要重复提交");
            return;
        }
        installed_ = false;
        installing_ = true;
    }
    ScopeExit clearInstalling{[this] {
        std::lock_guard lock(mu_);
        installing_ = false;
    }};

    auto created = NewInstaller(current.config, clientOptions);
    if (!created) {
        logError("创建安装器失败", created.error());
        sendEvent("error", "创建安装器失败: " + created.error().message);
        return;
    }
    Installer& installer = **created;
    installer.notify = [&sendEvent](const std::string& kind, const std::string& message,
                                    const std::string& detail) {
        const auto [event, data] = setupEventFor(kind, message, detail);
        sendEvent(event, data);
    };

    const CancelToken cancel(std::stop_token(), clientConnected);
    if (auto installed = installer.Install(cancel); !installed) {
        logError("初始化执行失败", installed.error());
        sendEvent("error", installed.error().message);
        return;
    }
    {
        std::lock_guard lock(mu_);
        installed_ = true;
    }
    const SetupCompletePayload payload =
        buildSetupCompletePayload(&request, current.config, installer.lastPlan());
    sendEvent("complete", encodeSetupCompletePayload(payload));
    logInfo("初始化执行完成");
    if (afterInstall) afterInstall(installer.startCommand());
}

void webApp::shutdownServer(const httplib::Request&, httplib::Response& response) {
    if (!isInstalled()) {
        writePlainError(response, 400, "安装尚未完成");
        return;
    }
    writeOK(response);
    if (!shutdown) return;
    std::thread([hook = shutdown] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        hook();
    }).detach();
}

void writeOK(httplib::Response& response) {
    response.status = 200;
    response.set_content("{\"success\":true}\n", "application/json");
}

void writeError(httplib::Response& response, std::string_view message,
                const std::optional<Error>& cause) {
    std::string detail(message);
    if (cause && !cause->message.empty()) {
        detail += ": ";
        detail += cause->message;
    }
    logWarn("请求处理失败", {detail});
    nlohmann::ordered_json reply;
    reply["detail"] = htmlEscape(detail);
    reply["error"] = std::string(message);
    const std::string body =
        htmlSafeJSON(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    response.status = 200;
    response.set_content(body + "\n", "application/json");
}

Result<FormValues> readMultipartForm(const httplib::Request& request) {
    if (!request.is_multipart_form_data()) {
        return fail("request Content-Type isn't multipart/form-data");
    }
    FormValues form;
    // Text fields of a multipart form arrive among the library's files; a part that carries a
    // file name is a file, never the value of its field.
    for (const auto& [name, item] : request.files) {
        if (item.filename.empty()) form.emplace(name, item.content);
    }
    return form;
}

void writePlainError(httplib::Response& response, int status, std::string_view message) {
    response.status = status;
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

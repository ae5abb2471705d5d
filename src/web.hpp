#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config.hpp"
#include "error.hpp"
#include "handoff.hpp"
#include "http_client.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// The wizard's single state record, shared by every request thread.
class webApp {
  public:
    explicit webApp(Config initial);

    // The held configuration and whether it is a validated one; copied under `mu`.
    struct Snapshot {
        Config config;
        bool hasConfig = false;
    };
    Snapshot snapshot() const;

    // Registers the wizard's routes, the HEAD-like-GET rule and the 405 answers on the server.
    void routes(httplib::Server& server);

    void redirectHome(const httplib::Request& request, httplib::Response& response);
    void showConfig(const httplib::Request& request, httplib::Response& response);
    void postConfig(const httplib::Request& request, httplib::Response& response);
    void showSetup(const httplib::Request& request, httplib::Response& response);
    void doSetup(const httplib::Request& request, httplib::Response& response);
    void shutdownServer(const httplib::Request& request, httplib::Response& response);

    // Restores the held configuration and the flags from the progress handoff file, or from the
    // handoff file when there is none. Runs once, before serving, without the lock.
    Status restoreHandoff();

    // Saves the held configuration and `hasConfig` into the progress handoff file, keeping what
    // the file holds otherwise. Of `additions` only Components, Version and InstalledAt are read.
    // Takes `mu` for the whole load-merge-write; the caller must not hold it.
    Status saveHandoff(const InstallHandoff& additions);

    bool isInstalled() const;
    bool isInstalling() const;

    // Settings of the runs' HTTP clients (a test CA); set before serving begins.
    HttpClientOptions clientOptions;

    // With a token, every route answers 403 to a browser that does not hold it (as "?token=" once,
    // then as a cookie). Set before serving begins; off by default.
    std::optional<std::string> accessToken;

    // Hooks set by the process entry before serving begins; read without the lock afterwards.
    std::function<void(const std::string& startCommand)> afterInstall;
    std::function<void()> shutdown;

  private:
    // Whether the request may pass the access gate; answers it (403, or the redirect that sets
    // the cookie) when not.
    bool admitted(const httplib::Request& request, httplib::Response& response) const;

    // The installation run inside the event stream of POST /setup.
    void runSetup(
        const Snapshot& current, const struct RequestInfo& request,
        const std::function<void(std::string_view kind, std::string_view data)>& sendEvent,
        const std::function<bool()>& clientConnected);

    Config config_;
    bool hasConfig_ = false;
    bool installed_ = false;
    bool installing_ = false;
    mutable std::mutex mu_;
};

// Creates the wizard state from the configuration the process starts with.
std::unique_ptr<webApp> newWebApp(Config initial);

// Sends `{"success":true}` as the JSON reply of a form post.
void writeOK(httplib::Response& response);

// Sends the JSON error reply of a form post and logs it as a warning. The detail is the message,
// followed by ": " and the cause's text when there is one.
void writeError(httplib::Response& response, std::string_view message,
                const std::optional<Error>& cause = std::nullopt);

// Reads the multipart body of a form post into form values; the first value of a repeated name
// wins.
Result<FormValues> readMultipartForm(const httplib::Request& request);

// The text an event carries for a notification: message, ": " and the detail cut to 240
// characters with a note of how many were removed.
std::string setupEventText(std::string_view message, std::string_view detail);

// The event (kind, data) the setup stream sends for a notification of the installation run.
std::pair<std::string, std::string> setupEventFor(std::string_view kind, std::string_view message,
                                                  std::string_view detail);

// One event in its wire form; line feeds in the data become blanks.
std::string formatSetupEvent(std::string_view kind, std::string_view data);

// The HTTP server's plain-text error reply.
void writePlainError(httplib::Response& response, int status, std::string_view message);

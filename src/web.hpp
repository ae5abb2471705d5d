#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "config.hpp"
#include "handoff.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/multipart.hpp"

namespace vx {

// Why a configuration was not taken: the text the page shows, and the failure behind it.
class ReleaseFile;

struct ConfigRefusal {
    std::string message;
    std::optional<Error> cause;
};
using ConfigAcceptance = tl::expected<void, ConfigRefusal>;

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

    // The wizard's router: the routes, HEAD served as GET, 405 with Allow for any other method,
    // and the access gate in front of all of them. It holds a reference to this app.
    HttpHandler routes();
    // The route of one request head; called on the server's event thread.
    HttpRoute route(const HttpRequest& request);

    void redirectHome(const HttpRequest& request, HttpResponse& response);
    void showConfig(const HttpRequest& request, HttpResponse& response);
    // `form` is the request's body as read by the form parser.
    void postConfig(const HttpRequest& request, HttpResponse& response, Result<FormValues> form);
    // POST /config without HTTP: parses, checks, holds and saves the configuration the form
    // values describe (unattended mode calls it with the answers file).
    ConfigAcceptance acceptConfig(const FormValues& values);
    void checkDatabaseSettings(const HttpRequest& request, HttpResponse& response,
                               Result<FormValues> form);
    void showSetup(const HttpRequest& request, HttpResponse& response);
    void doSetup(const HttpRequest& request, HttpResponse& response);
    void shutdownServer(const HttpRequest& request, HttpResponse& response);

    // Restores the held configuration and the flags from the progress handoff file, or from the
    // handoff file when there is none. Runs once, before serving, without the lock.
    Status restoreHandoff();

    // Saves the held configuration and `hasConfig` into the progress handoff file, keeping what
    // the file holds otherwise. Of `additions` only Components, Version and InstalledAt are read.
    // Takes `mu` for the whole load-merge-write; the caller must not hold it.
    Status saveHandoff(const InstallHandoff& additions);

    bool isInstalled() const;
    bool isInstalling() const;

    // The run of POST /setup without a browser (unattended mode): its events go to `sendEvent`,
    // and the run is cancelled once `stillWanted` says no. The summary's links name `host` as
    // the page's name the host the browser used.
    void runWithoutBrowser(
        const std::function<void(std::string_view kind, std::string_view data)>& sendEvent,
        const std::function<bool()>& stillWanted, const std::string& host = "");

    // Settings of the runs' HTTP clients (a test CA); set before serving begins.
    HttpClientOptions clientOptions;
    // Installing from a release file: the manifest and files come from it, not the network.
    std::shared_ptr<const ReleaseFile> releaseFile;

    // With a token, every route answers 403 to a browser that does not hold it (as "?token=" once,
    // then as a cookie). Set before serving begins; off by default.
    std::optional<std::string> accessToken;

    // Hooks set by the process entry before serving begins; read without the lock afterwards.
    // Both run on the worker that answers the request, and must not wait for the server.
    std::function<void(const std::string& startCommand)> afterInstall;
    std::function<void()> shutdown;

  private:
    // Whether the request may pass the access gate; answers it (403, or the redirect that sets
    // the cookie) when not.
    bool admitted(const HttpRequest& request, HttpResponse& response) const;

    // The installation run inside the event stream of POST /setup.
    void runSetup(
        const Snapshot& current, const struct RequestInfo& request,
        const std::function<void(std::string_view kind, std::string_view data)>& sendEvent,
        const std::function<bool()>& clientConnected);

    mutable Mutex mu_;
    Config config_ VX_GUARDED_BY(mu_);
    bool hasConfig_ VX_GUARDED_BY(mu_) = false;
    bool installed_ VX_GUARDED_BY(mu_) = false;
    bool installing_ VX_GUARDED_BY(mu_) = false;
};

// Creates the wizard state from the configuration the process starts with.
std::unique_ptr<webApp> newWebApp(Config initial);

// Sends `{"success":true}` as the JSON reply of a form post.
void writeOK(HttpResponse& response);

// Sends the JSON error reply of a form post and logs it as a warning. The detail is the message,
// followed by ": " and the cause's text when there is one.
// The message, and after ": " the cause's, as the log and the reply's detail give them.
std::string errorDetail(std::string_view message, const std::optional<Error>& cause);

void writeError(HttpResponse& response, std::string_view message,
                const std::optional<Error>& cause = std::nullopt);
// The same reply, not logged (for answers whose detail may concern secrets).
void writeErrorReply(HttpResponse& response, std::string_view message,
                     const std::optional<Error>& cause = std::nullopt);

// Reads the multipart body of a form post as it arrives into form values; the first value of a
// repeated name wins, and only text fields are held (at most 1 MiB of them).
class FormBodyReader : public BodyConsumer {
  public:
    explicit FormBodyReader(std::string_view contentType);
    void consume(std::string_view data) override;
    Result<FormValues> finish();

  private:
    MultipartFormParser parser_;
};

// The text an event carries for a notification: message, ": " and the detail cut to 240
// characters with a note of how many were removed.
std::string setupEventText(std::string_view message, std::string_view detail);

// The event (kind, data) the setup stream sends for a notification of the installation run.
std::pair<std::string, std::string> setupEventFor(std::string_view kind, std::string_view message,
                                                  std::string_view detail);

// One event in its wire form; line feeds in the data become blanks.
std::string formatSetupEvent(std::string_view kind, std::string_view data);

// The HTTP server's plain-text error reply.
void writePlainError(HttpResponse& response, int status, std::string_view message);

}  // namespace vx

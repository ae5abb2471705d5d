#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "base/cancel.hpp"
#include "base/error.hpp"
#include "config.hpp"
#include "fs/file_io.hpp"
#include "handoff.hpp"
#include "net/http_client.hpp"

namespace vx {

// What one run installs, derived from the install manifest.
struct installPlan {
    std::vector<ComponentRelease> Components;
    std::vector<File> MigrationFiles;
    // Filled by the migration step: migration file name to its staged copy.
    std::shared_ptr<std::map<std::string, std::string>> MigrationLocalPaths =
        std::make_shared<std::map<std::string, std::string>>();
    std::vector<File> SystemFiles;
    std::string StartCommand;
    SystemRelease TargetSystem;
    std::string TargetSystemVersion;
};

installPlan buildInstallPlan(const InstallManifest& manifest);

// Notifications of a run: kind ("progress", "download", "warning"), message and detail.
using Notify = std::function<void(const std::string& kind, const std::string& message,
                                  const std::string& detail)>;

// Carries one installation run: fetch the manifest, place files, migrate, hand over.
class Installer {
  public:
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    // Runs the pipeline once on the caller's thread.
    Status Install(const CancelToken& cancel);

    // The one way the pipeline notifies; nothing happens without a callback.
    void emit(std::string_view kind, std::string_view message, std::string_view detail) const;

    void printPlan(const installPlan& plan) const;
    // Removes what writers of an interrupted run left under temporary names.
    Status removeLeftovers() const;

    Status applySystemFiles(const CancelToken& cancel, const installPlan& plan);
    Status applyComponentFiles(const CancelToken& cancel, const installPlan& plan);
    // The staged file, open: what is placed is exactly what was verified.
    Result<UniqueFd> downloadFile(const CancelToken& cancel, const File& file,
                                  const std::string& destination, const std::string& label);
    void emitDownloadProgress(std::string_view label, int64_t loaded, int64_t total) const;
    // The regular file an earlier run left at `destination`, open, when it already has the
    // manifest's digest; then it is reported at 100% and not downloaded again. Anything else
    // there (a link, FIFO, device or directory) is removed.
    Result<std::optional<UniqueFd>> alreadyVerified(const File& file,
                                                    const std::string& destination,
                                                    const std::string& label) const;
    Status migrate(const CancelToken& cancel, installPlan& plan);
    Status ensureInitialSuperAdmin(const CancelToken& cancel);
    Status writeInstallHandoff(const HandoffTime& completedAt, const installPlan& plan) const;

    const Config& config() const { return config_; }
    const std::string& stageDir() const { return stageDir_; }
    const installPlan& lastPlan() const { return lastPlan_; }
    const std::string& startCommand() const { return startCommand_; }

    Notify notify;

  private:
    friend Result<std::unique_ptr<Installer>> NewInstaller(Config config,
                                                           const HttpClientOptions& clientOptions);
    Installer() = default;

    std::unique_ptr<APIClient> api_;
    Config config_;
    std::unique_ptr<HttpClient> downloadClient_;
    std::shared_ptr<HttpClient> httpClient_;
    installPlan lastPlan_;
    std::string stageDir_;
    std::string startCommand_;
};

// Every artifact download must end within this time.
inline constexpr std::chrono::minutes kDownloadLimit{30};

// Builds an Installer for one run: absolute installation directory, staging directory created,
// release-service and download clients ready. Of `clientOptions` only the CA bundle (tests) is
// taken; each client sets its own limits.
Result<std::unique_ptr<Installer>> NewInstaller(Config config,
                                                const HttpClientOptions& clientOptions = {});

}  // namespace vx

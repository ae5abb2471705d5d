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

class ReleaseFile;

// Where a file of the plan waits in the staging tree, and where it is installed.
struct StagedPaths {
    std::string staging;
    std::string target;
};

// A downloaded and verified file of a release, by its path in the staging tree.
struct StagedFile {
    std::string member;  // "system/bin/start.sh", "components/KEY/x.zip", "migrations/1_a.up.sql"
    UniqueFd file;
};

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

    // The staging and target paths of a file, or the refusal of one that would leave them.
    Result<StagedPaths> systemFilePaths(const File& file) const;
    Result<StagedPaths> componentFilePaths(const ComponentRelease& component,
                                           const File& file) const;
    Result<std::string> migrationStaging(const File& file) const;

    Status applySystemFiles(const CancelToken& cancel, const installPlan& plan);
    Status applyComponentFiles(const CancelToken& cancel, const installPlan& plan);
    // Downloads (or, installing from a release file, reads) every file of the plan into the
    // staging tree with the run's verification, placing nothing.
    Result<std::vector<StagedFile>> downloadRelease(const CancelToken& cancel,
                                                    const installPlan& plan);
    // The staged file, open: what is placed is exactly what was verified. From the release file
    // when the run has one, else from the file's URL.
    Result<UniqueFd> downloadFile(const CancelToken& cancel, const File& file,
                                  const std::string& destination, const std::string& label);
    // The manifest: the release file's, or the release service's answer.
    Result<FetchedManifest> fetchManifest() const;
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
    friend Result<std::unique_ptr<Installer>> NewInstaller(
        Config config, const HttpClientOptions& clientOptions,
        std::shared_ptr<const ReleaseFile> releaseFile);
    Installer() = default;

    Result<UniqueFd> readFromRelease(const CancelToken& cancel, const File& file,
                                     const std::string& destination, const std::string& label);
    // The manifest's digest against the bytes' (a warning and a failure when they differ).
    Status checkDigest(const File& file, const std::string& actual, const std::string& source);

    std::unique_ptr<APIClient> api_;
    Config config_;
    std::unique_ptr<HttpClient> downloadClient_;
    std::shared_ptr<HttpClient> httpClient_;
    installPlan lastPlan_;
    std::string stageDir_;
    std::string startCommand_;
    std::shared_ptr<const ReleaseFile> releaseFile_;  // installing without the network
};

// Every artifact download must end within this time.
inline constexpr std::chrono::minutes kDownloadLimit{30};

// Builds an Installer for one run: absolute installation directory, staging directory created,
// release-service and download clients ready. Of `clientOptions` only the CA bundle (tests) is
// taken; each client sets its own limits. With `releaseFile`, the manifest and every file come
// from it, and no request leaves the machine.
Result<std::unique_ptr<Installer>> NewInstaller(
    Config config, const HttpClientOptions& clientOptions = {},
    std::shared_ptr<const ReleaseFile> releaseFile = nullptr);

}  // namespace vx

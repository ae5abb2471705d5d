#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config.hpp"
#include "store/record_time.hpp"

namespace vx {

// An instant with the zone offset it was taken in (see RecordTime).
using HandoffTime = RecordTime;

using ComponentVersions = std::map<std::string, std::string>;

// The record that carries the configuration and the installation's outcome to the installed
// system, and the wizard's state across restarts. A default-constructed record is all-empty.
struct InstallHandoff {
    std::string AccessKey;
    std::string AppID;
    std::optional<ComponentVersions> Components;  // absent and present-but-empty differ
    vx::Config Config = emptyConfig();
    bool Configured = false;
    std::optional<HandoffTime> InstalledAt;
    InstallAdmin InitialAdmin = {"", "", ""};
    std::string SecretKey;
    std::string ServerURL;
    std::string Version;

    bool operator==(const InstallHandoff&) const = default;
};

// The complete file content: magic "KVRO", payload length, record stream, CRC-32.
Result<std::string> encodeInstallHandoff(const InstallHandoff& record);

// Checks the container and reads the record stream into `destination`, which must start empty.
Status decodeInstallHandoff(std::string_view bytes, InstallHandoff& destination);

// Paths below an installation directory, joined and cleaned lexically.
std::string installProgressHandoffPath(std::string_view targetDir);
std::string installHandoffPath(std::string_view targetDir);
std::string installStagePath(std::string_view targetDir);

// A missing file gives no record and no error.
Result<std::optional<InstallHandoff>> loadInstallHandoff(const std::string& path);

// Writes the record (mode 0600 on creation), creating missing parent directories (0755).
Status saveInstallHandoff(const std::string& path, const InstallHandoff& record);

// One component release as the handoff file records it: its key and the version installed.
struct ComponentVersion {
    std::string key;
    std::string version;
};

// Writes the handoff file of a finished installation into the configuration's TargetDir.
Status writeInstallHandoff(const vx::Config& config,
                           const std::vector<ComponentVersion>& components,
                           const std::string& targetVersion, const HandoffTime& completedAt);

// Removes the staging directory and everything below it; a missing one is no error.
Status cleanupInstallStage(std::string_view targetDir);

}  // namespace vx

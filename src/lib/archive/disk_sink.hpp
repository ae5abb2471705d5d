#pragma once

#include "archive/sink.hpp"

namespace vx {

// Unpacks onto the disk. A file is written under a temporary name (beside its target, or in
// the staging directory) and renamed over the target once complete, so a full disk or a bad
// entry never leaves a half-written file at the target.
class DiskSink final : public UnpackSink {
  public:
    Status makeDirectories(const std::string& path) override;
    Result<std::unique_ptr<EntryWriter>> createFile(const std::string& path, mode_t mode) override;
    Result<std::unique_ptr<EntryWriter>> stageFile(const std::string& stagingDirectory,
                                                   const std::string& path, mode_t mode) override;
};

}  // namespace vx

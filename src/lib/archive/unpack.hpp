#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vx {

// The absolute path of an archive entry below `root`, or the refusal of a name that would
// lead outside it ("压缩包包含非法路径：<name>").
Result<std::string> safeJoin(std::string_view root, std::string_view name);

// Copies one file; a missing target is created with mode 0755, an existing one keeps its mode.
// The copy is written beside the target and renamed over it when complete.
Status installFile(const std::string& source, const std::string& target);

// Unpacks zip and tar.gz archives (by their ending, in any letter case) into the destination;
// copies anything else into it.
Status applyArtifact(const std::string& staged, const std::string& destination);

// Regular files and directories only; links and special entries are skipped. The first entry
// that fails ends the extraction; what was written before it stays.
Status unzip(const std::string& archive, const std::string& destination);
Status untargz(const std::string& archive, const std::string& destination);

// The same from a file already open (read from its first byte, whatever its offset), so that
// what is placed is exactly the file that was verified, whatever happens at its path meanwhile.
// `name` stands for the file in messages and, for applyArtifactFrom, chooses the format.
Status installFileFrom(int source, std::string_view name, const std::string& target);
Status applyArtifactFrom(int staged, const std::string& name, const std::string& destination);
Status unzipFrom(int archive, const std::string& name, const std::string& destination);
Status untargzFrom(int archive, const std::string& name, const std::string& destination);

// Writes one unpacked entry from a reader that fills a buffer and returns the byte count, 0 at
// the end, or an error; under a temporary name, renamed over the target once complete.
using ChunkReader = std::function<Result<size_t>(char* buffer, size_t capacity)>;
Status writeReader(const std::string& path, const ChunkReader& read, mode_t mode);

}  // namespace vx

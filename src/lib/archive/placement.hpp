#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "archive/byte_source.hpp"
#include "archive/sink.hpp"
#include "base/error.hpp"

namespace vx {

// The absolute path of an archive entry below `root`, or the refusal of a name that would
// lead outside it ("压缩包包含非法路径：<name>").
Result<std::string> safeJoin(std::string_view root, std::string_view name);

// Writes one unpacked entry from a reader into the sink: under a temporary name, put in place
// at `path` once complete.
Status writeReader(UnpackSink& sink, const std::string& path, const ByteSource& read, mode_t mode);

// Copies one file; a missing target is created with mode 0755, an existing one keeps its mode.
// The copy is written beside the target and renamed over it when complete.
Status installFile(const std::string& source, const std::string& target);
// The same from a file already open (read from its first byte, whatever its offset), so that
// what is placed is exactly the file that was verified, whatever happens at its path meanwhile.
// `name` stands for the file in messages.
Status installFileFrom(int source, std::string_view name, const std::string& target);
// The same for a file of our own that nothing writes to any more (a verified staged file): where
// it lies on the target's file system it is linked into place instead of copied, so its bytes
// are neither written twice nor stored twice. A target that is not a regular file, or a file
// that cannot be linked, takes the copy.
Status placeFileFrom(int source, std::string_view name, const std::string& target);

}  // namespace vx

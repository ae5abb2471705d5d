#pragma once

#include <string>

#include "archive/sink.hpp"
#include "base/error.hpp"

namespace vx {

// Unpacks a gzip-compressed tar archive into the destination: regular files and directories;
// links and special entries are skipped, though every name is checked. The first entry that
// fails ends the extraction; what was written before it stays.
Status untargz(const std::string& archive, const std::string& destination);
// The same from a file already open (read from its first byte, whatever its offset); `name`
// stands for it in messages. Entries go to `sink` (the disk when none is given).
Status untargzFrom(int archive, const std::string& name, const std::string& destination);
Status untargzFrom(int archive, const std::string& name, const std::string& destination,
                   UnpackSink& sink);

}  // namespace vx

#pragma once

#include <string>

#include "archive/sink.hpp"
#include "base/error.hpp"

namespace vx {

// Unpacks a zip archive into the destination: regular files and directories; links and
// special entries are skipped. Every name is checked before anything is written. The first
// member that fails ends the extraction; what was written before it stays, nothing after it.
Status unzip(const std::string& archive, const std::string& destination);
// The same from a file already open; `name` stands for it in messages. Entries go to `sink`
// (the disk when none is given).
Status unzipFrom(int archive, const std::string& name, const std::string& destination);
Status unzipFrom(int archive, const std::string& name, const std::string& destination,
                 UnpackSink& sink);

}  // namespace vx

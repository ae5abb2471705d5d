#pragma once

#include <string>

#include "archive/inflate_engine.hpp"
#include "archive/sink.hpp"
#include "base/error.hpp"

namespace vx {

// Unpacks a zip archive into the destination: regular files and directories; links and
// special entries are skipped. Every name is checked before anything is written. The first
// member that fails ends the extraction; what was written before it stays, nothing after it.
Status unzip(const std::string& archive, const std::string& destination);
// The same from a file already open; `name` stands for it in messages. Entries go to `sink`
// (the disk when none is given). Deflated members are inflated by ISA-L unless `engine` says
// zlib; either way the tree and every failure are libzip's.
Status unzipFrom(int archive, const std::string& name, const std::string& destination);
Status unzipFrom(int archive, const std::string& name, const std::string& destination,
                 UnpackSink& sink, InflateEngine engine = InflateEngine::Isal);

}  // namespace vx

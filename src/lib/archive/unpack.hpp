#pragma once

#include <string>

#include "archive/placement.hpp"
#include "archive/targz.hpp"
#include "archive/zip.hpp"
#include "base/error.hpp"

namespace vx {

// Unpacks zip and tar.gz archives (by their ending, in any letter case) into the destination;
// copies anything else into it.
Status applyArtifact(const std::string& staged, const std::string& destination);
// The same from a file already open; `name` stands for it in messages and chooses the format.
Status applyArtifactFrom(int staged, const std::string& name, const std::string& destination);

}  // namespace vx

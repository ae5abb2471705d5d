#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api.hpp"

namespace vx {

// The detail of a "download" notification; `note` says why a file was not downloaded.
std::string downloadProgressJSON(std::string_view label, int64_t loaded, int64_t total,
                                 std::string_view note = {});

// The staged file name of a manifest file: from its URL's path, its Path or its Name.
std::string artifactFilename(const File& file);

}  // namespace vx

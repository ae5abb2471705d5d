#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vx {

// Lexical path cleaning: repeated separators collapsed, "." elements dropped, ".." elements
// resolved against the element before them; an empty result is ".".
std::string cleanPath(std::string_view path);

// Lexical join: empty elements are skipped, the rest joined with "/" and cleaned.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Whether the cleaned `path` is `root` itself or lies below it (both cleaned, lexically).
bool isWithin(std::string_view root, std::string_view path);

// The absolute, cleaned form of a path, relative ones resolved against the working directory.
Result<std::string> absolutePath(std::string_view path);

// The directory part of a path: "." when it has none, "/" for an entry of the root.
std::string parentDirectory(std::string_view path);

}  // namespace vx

#pragma once

#include <cstddef>
#include <functional>

#include "base/error.hpp"

namespace vx {

// Reads bytes into a buffer: the count, 0 at the end of the stream, or an error.
using ByteSource = std::function<Result<size_t>(char* buffer, size_t capacity)>;

}  // namespace vx

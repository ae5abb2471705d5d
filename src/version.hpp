#pragma once

namespace vx {

// The installer's version: printed at start-up and sent to the release service as the
// application version.
inline constexpr const char* kVersion = "v0.0.9";

}  // namespace vx

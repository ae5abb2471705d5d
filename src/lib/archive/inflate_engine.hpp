#pragma once

namespace vx {

// Which inflater does the work. ISA-L's is about four times as fast as zlib's; zlib's (and
// libzip's) words and exact stopping points are what every failure reports, so the ISA-L paths
// hand anything they cannot finish cleanly back to zlib or libzip.
enum class InflateEngine { Isal, Zlib };

}  // namespace vx

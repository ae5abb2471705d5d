#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/byte_source.hpp"
#include "base/error.hpp"

namespace vx {

// Writes a tar stream of regular files to an open file: ustar headers, with a pax header for a
// name longer than the ustar field or a size beyond its reach. Times, owners and groups are
// zero, so the same files always make the same bytes.
class TarWriter {
  public:
    TarWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    // A file of exactly `size` bytes, read from `read` (fewer bytes is an error).
    Status addFile(std::string_view name, uint64_t size, mode_t mode, const ByteSource& read);
    // The same from bytes in memory.
    Status addFile(std::string_view name, std::string_view content, mode_t mode);
    // The two zero blocks that end the archive.
    Status finish();

  private:
    Status writeHeader(std::string_view name, uint64_t size, mode_t mode, char type);
    Status pad(uint64_t size);

    int fd_;
    std::string path_;
};

}  // namespace vx

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx {

namespace testing_support {

// One entry of a zip archive built for a test.
struct ZipEntry {
    std::string name;
    std::string content;
    uint8_t host = 3;         // made-by host: 0 MS-DOS, 3 Unix, 10 other, ...
    uint32_t attributes = 0;  // external attributes as stored
    bool directory = false;
    int32_t compression = -1;  // a libzip ZIP_CM_* method; -1 for libzip's choice
};

// Unix external attributes for a mode such as 0100755.
inline uint32_t unixAttributes(uint32_t mode) {
    return mode << 16;
}

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries);

enum class TarType { File, Directory, Symlink, Hardlink };

struct TarEntry {
    std::string name;
    std::string content;
    TarType type = TarType::File;
    unsigned mode = 0644;
    std::string linkTarget;
};

// A gzip-compressed tar archive (or an uncompressed one with `gzip` false).
void writeTar(const std::string& path, const std::vector<TarEntry>& entries, bool gzip = true);

// Gzip-compressed bytes of `content`.
std::string gzipCompress(const std::string& content);

}  // namespace testing_support

}  // namespace vx

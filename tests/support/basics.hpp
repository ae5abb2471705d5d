#pragma once

// What tests of both layers need: temporary directories, whole files, free ports, the test
// cluster's URL, digests and a captured descriptor. Nothing of the installer.

#include <filesystem>
#include <string>
#include <string_view>

namespace vx {

namespace testing_support {

// A fresh directory under the system temp dir, removed with everything below it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The whole content of a file (empty when it cannot be read).
std::string readText(const std::filesystem::path& path);
// The permission bits of a path itself (a link is not followed).
unsigned modeOf(const std::filesystem::path& path);

// Writes a file whole, making its parent directories first.
void writeText(const std::filesystem::path& path, const std::string& text);

// The test PostgreSQL cluster's administrator URL from VX_TEST_PG_URL (empty when unset).
std::string testClusterURL();

// Lower-case hexadecimal SHA-256 of some bytes.
std::string sha256Hex(std::string_view data);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Redirects a file descriptor (1 or 2) into a temp file for the life of the object, and writes
// what it caught to the real descriptor at the end.
class FdCapture {
  public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    // Everything written so far.
    std::string text() const;

  private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace testing_support

}  // namespace vx

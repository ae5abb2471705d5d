#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

// Error text of an errno value, in the C library's own words.
std::string errnoText(int errorNumber);

// The failure of a system call on a file as "op path: reason"; a missing file is NotFound.
Error errnoError(std::string_view operation, std::string_view path, int errorNumber);

// Owns one file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Closes now and reports what close() said: a delayed write error shows only here.
    Status close(std::string_view path);

  private:
    int fd_ = -1;
};

Result<UniqueFd> openForReading(const std::string& path);

// Opens for writing, truncating an existing file; `mode` applies when the file is created.
Result<UniqueFd> openForWriting(const std::string& path, mode_t mode);

// Writes all of `data`, resuming after interruptions and short writes.
Status writeAll(int fd, std::string_view data, std::string_view path);

// Reads up to `capacity` bytes; 0 at the end of the file.
Result<size_t> readSome(int fd, char* buffer, size_t capacity, std::string_view path);

// The whole content of a file; ErrorKind::NotFound when it does not exist.
Result<std::string> readWholeFile(const std::string& path);

// Replaces the content of a file; `mode` applies when the file is created.
Status writeWholeFile(const std::string& path, std::string_view content, mode_t mode);

// Creates a directory and its missing ancestors with mode 0755 (before the umask).
Status makeDirectories(const std::string& directory);

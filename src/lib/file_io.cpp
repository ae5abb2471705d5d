/*
 * Wraps POSIX file calls so that errno failures become Error values of the form "op path: reason",
 * with NotFound for ENOENT, and descriptors are owned by UniqueFd. Callers open with
 * openForReading or openForWriting, move data with writeAll or readSome, which retry on EINTR, and
 * call close to learn of delayed write errors. readWholeFile and writeWholeFile chain these calls
 * for a whole file.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

// The returned pointer may point into buffer or at a static string; either way it is copied into
// the std::string before buffer goes out of scope.
std::string errnoText(int errorNumber) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return text;
}

Error errnoError(std::string_view operation, std::string_view path, int errorNumber) {
    // For example, ENOENT on opening "/a/b" gives "open /a/b: " followed by the C library's text,
    // with kind NotFound.
    return Error(fmt::format("{} {}: {}", operation, path, errnoText(errorNumber)),
                 errorNumber == ENOENT ? ErrorKind::NotFound : ErrorKind::Plain);
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The descriptor is cleared before close, so even a failed close releases it, and a second close
// or the destructor does nothing.
Status UniqueFd::close(std::string_view path) {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(errnoError("close", path, errno));
    return {};
}

Result<UniqueFd> openForReading(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started through exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errnoError("open", path, errno));
    return UniqueFd(fd);
}

Result<UniqueFd> openForWriting(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(errnoError("open", path, errno));
    return UniqueFd(fd);
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
    while (!data.empty()) {
        // A short write advances past the bytes written and loops for the rest.
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError("write", path, errno));
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

Result<size_t> readSome(int fd, char* buffer, size_t capacity, std::string_view path) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(errnoError("read", path, errno));
    }
}

Result<std::string> readWholeFile(const std::string& path) {
    UniqueFd input = TRY(openForReading(path));
    std::string content;
    std::array<char, 16384> buffer{};
    for (;;) {
        const size_t count = TRY(readSome(input.get(), buffer.data(), buffer.size(), path));
        // A read of 0 bytes marks the end of the file.
        if (count == 0) return content;
        content.append(buffer.data(), count);
    }
}

Status writeWholeFile(const std::string& path, std::string_view content, mode_t mode) {
    UniqueFd output = TRY(openForWriting(path, mode));
    TRY(writeAll(output.get(), content, path));
    // Closing explicitly returns close's error; after an earlier failure, the destructor closes
    // without reporting.
    return output.close(path);
}

// Walks each slash-delimited prefix. For example, "/x/y" tries "/x" and then "/x/y", and "a/b"
// tries "a" and then "a/b"; the bare root "/" is skipped.
Status makeDirectories(const std::string& directory) {
    if (directory.empty()) return {};
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = directory.find('/', pos + 1);
        const std::string prefix = directory.substr(0, pos);
        if (prefix.empty() || prefix == "/") continue;
        // A failed mkdir is forgiven when a directory stands there, whether it existed before or
        // was created meanwhile. EEXIST over a non-directory is reported as ENOTDIR.
        if (::mkdir(prefix.c_str(), 0755) == 0) continue;
        const int mkdirErrno = errno;
        struct stat info {};
        if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return fail(errnoError("mkdir", prefix, mkdirErrno == EEXIST ? ENOTDIR : mkdirErrno));
    }
    return {};
}

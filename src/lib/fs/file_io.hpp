#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace vx {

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

// Writes all of `data`, resuming after interruptions and short writes.
Status writeAll(int fd, std::string_view data, std::string_view path);

// Reads up to `capacity` bytes; 0 at the end of the file.
Result<size_t> readSome(int fd, char* buffer, size_t capacity, std::string_view path);
// The same at an offset, leaving the descriptor's own offset alone.
Result<size_t> readSomeAt(int fd, char* buffer, size_t capacity, off_t offset,
                          std::string_view path);

// Opens an existing regular file for reading without following a symbolic link at `path` and
// without waiting on a FIFO; anything but a regular file there is an error.
Result<UniqueFd> openRegularFile(const std::string& path);

// Removes whatever stands at `path` unless it is a regular file: a link (never what it points
// to), a FIFO, a device, a directory with everything below it. Nothing there is no error.
Status removeUnlessRegularFile(const std::string& path);

// The whole content of a file; ErrorKind::NotFound when it does not exist.
Result<std::string> readWholeFile(const std::string& path);
// The SHA-256 of a file's content in lower-case hexadecimal, read in large pieces.
Result<std::string> fileSha256Hex(const std::string& path);
// The SHA-256 of an open file's content from its first byte (positioned reads: the descriptor's
// offset is left alone); `path` names it in errors.
Result<std::string> fdSha256Hex(int fd, std::string_view path);
// Everything an open descriptor still yields (standard input, say); `path` names it in errors.
Result<std::string> readToEnd(int fd, std::string_view path);

// The bytes an unprivileged writer may still put on the file system that holds `path`.
Result<uint64_t> freeSpaceAt(const std::string& path);

// Creates a directory and its missing ancestors with mode 0755 (before the umask).
Status makeDirectories(const std::string& directory);

// Removes a file or a directory with everything below it; a missing one is no error.
Status removeTree(const std::string& path);

// Like makeDirectories for a directory below `root`, where anything that is not a directory in
// the way (a file left by an earlier run) is removed first. `root` itself must be a directory.
Status makeDirectoriesReplacing(const std::string& root, const std::string& directory);

// A file written under a temporary name beside its target and renamed over it once complete:
// readers see the old content or the new, never a part. The new file keeps the mode of the
// regular file it replaces, or gets `mode` (before the umask) when there was none; a link at
// the target is replaced, never written through. Dropped without commit(), it removes its
// temporary file.
class AtomicFile {
  public:
    static Result<AtomicFile> create(const std::string& target, mode_t mode);
    ~AtomicFile();
    AtomicFile(AtomicFile&& other) noexcept
        : target_(std::move(other.target_)),
          temporary_(std::exchange(other.temporary_, std::string())),
          file_(std::move(other.file_)),
          committed_(other.committed_) {}
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    int fd() const { return file_.get(); }
    const std::string& target() const { return target_; }

    // Closes and renames over the target; with `durable`, the data and the rename reach the
    // disk first (fsync of the file and of its directory).
    Status commit(bool durable);
    // Renames over the target and hands back the still open file (readable and writable), so
    // the caller goes on with exactly the bytes it wrote, whatever later happens at the path.
    Result<UniqueFd> commitKeepingFile();

  private:
    AtomicFile(std::string target, std::string temporary, UniqueFd file);

    std::string target_;
    std::string temporary_;
    UniqueFd file_;
    bool committed_ = false;
};

// Whether a file name is one that an interrupted writer leaves behind: AtomicFile's
// ".NAME.tmp-" and ten letters or digits, or the zip stager's ".vx-unzip-" and twelve.
bool isLeftoverTemporaryName(std::string_view name);

// Removes every leftover temporary file (isLeftoverTemporaryName, regular files only) below
// `root`, without following links or entering other file systems; directories for which
// `skip` says true are not entered. Returns how many were removed.
Result<size_t> removeLeftoverTemporaries(const std::string& root,
                                         const std::function<bool(const std::string&)>& skip = {});

// Gives the open regular file `source` the name `target` as well: a new link made beside the
// target under a temporary name (one a later run's sweep knows), given `mode`, and renamed over
// the target. False, with nothing changed, when no link can be made here (another file system,
// a file with no name left, no /proc); the caller copies instead.
Result<bool> linkIntoPlace(int source, const std::string& target, mode_t mode);

// Replaces the content of a file through an AtomicFile, flushed to the disk.
Status replaceFileDurably(const std::string& path, std::string_view content, mode_t mode);

}  // namespace vx

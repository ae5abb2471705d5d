/*
 * File helpers: errno-to-Error wrappers and descriptor reads and writes, plus replacement of files
 * through a temporary sibling renamed over the target, directory creation that clears
 * non-directories under a root, hashing, free-space queries and a sweep for leftover temporaries.
 * AtomicFile is created, written through its descriptor, then committed; destroyed uncommitted, it
 * unlinks its temporary. temporaryNameBeside builds names of the form ".<name>.tmp-<nonce>", which
 * isLeftoverTemporaryName tests for, so removeLeftoverTemporaries can delete what an interrupted
 * replacement left.
 */
#include "fs/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/path.hpp"

namespace vx {

// The returned pointer may point into buffer or at a static string; it is copied before buffer
// goes out of scope.
std::string errnoText(int errorNumber) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return text;
}

Error errnoError(std::string_view operation, std::string_view path, int errorNumber) {
    return Error(fmt::format("{} {}: {}", operation, path, errnoText(errorNumber)),
                 errorNumber == ENOENT ? ErrorKind::NotFound : ErrorKind::Plain);
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status UniqueFd::close(std::string_view path) {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(errnoError("close", path, errno));
    return {};
}

Result<UniqueFd> openForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errnoError("open", path, errno));
    return UniqueFd(fd);
}

// O_NOFOLLOW makes open fail on a symbolic link, and O_NONBLOCK keeps open from hanging on a FIFO
// with no writer before fstat rejects it. A directory fails with EISDIR; a FIFO or a device fails
// with EINVAL.
Result<UniqueFd> openRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errnoError("open", path, errno));
    UniqueFd file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(errnoError("stat", path, errno));
    if (!S_ISREG(info.st_mode)) {
        return fail(errnoError("open", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    }
    // Regular files never block; reads go on as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
}

// lstat judges a link itself, not its target. Anything at the path that is not a regular file is
// removed, a directory with all it contains; a missing path counts as success.
Status removeUnlessRegularFile(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return fail(errnoError("stat", path, errno));
    }
    if (S_ISREG(info.st_mode)) return {};
    if (S_ISDIR(info.st_mode)) return removeTree(path);
    if (::unlink(path.c_str()) != 0) return fail(errnoError("remove", path, errno));
    return {};
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError("write", path, errno));
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

// pread leaves the descriptor's file offset where it was.
Result<size_t> readSomeAt(int fd, char* buffer, size_t capacity, off_t offset,
                          std::string_view path) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, capacity, offset);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(errnoError("read", path, errno));
    }
}

Result<size_t> readSome(int fd, char* buffer, size_t capacity, std::string_view path) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(errnoError("read", path, errno));
    }
}

// Reads from the descriptor's current offset to the end of the file.
Result<std::string> readToEnd(int fd, std::string_view path) {
    std::string content;
    std::array<char, 16384> buffer{};
    for (;;) {
        const size_t count = TRY(readSome(fd, buffer.data(), buffer.size(), path));
        if (count == 0) return content;
        content.append(buffer.data(), count);
    }
}

Result<std::string> readWholeFile(const std::string& path) {
    UniqueFd input = TRY(openForReading(path));
    return readToEnd(input.get(), path);
}

namespace {

// For example, "a/b" gives "b", and a path with no slash comes back whole.
std::string_view baseOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A new name beside `target` for a file written before it takes the target's name; the shape
// isLeftoverTemporaryName knows, so a later run sweeps what a crash left behind.
std::string temporaryNameBeside(const std::string& target) {
    // For example, "/d/f.bin" gives "/d/.f.bin.tmp-" followed by the nonce. Staying in the same
    // directory keeps the later rename on one filesystem.
    return fmt::format("{}/.{}.tmp-{}", parentDirectory(target), baseOf(target), randomNonce(10));
}

}  // namespace

// remove_all does not follow links and reports no error for a missing path.
Status removeTree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) return fail(fmt::format("remove {}: {}", path, error.message()));
    return {};
}

// Only a directory strictly below root, with a '/' right after the root part, gets the clearing
// walk; anything else goes straight to makeDirectories. For example, with root "/r" and directory
// "/r/a/b", a file or link at "/r/a" or "/r/a/b" is unlinked before the directories are made.
// "/rx" does not match, and root itself is never checked.
Status makeDirectoriesReplacing(const std::string& root, const std::string& directory) {
    if (directory.size() <= root.size() || directory.compare(0, root.size(), root) != 0 ||
        directory[root.size()] != '/') {
        return makeDirectories(directory);
    }
    size_t pos = root.size();
    while (pos != std::string::npos) {
        pos = directory.find('/', pos + 1);
        const std::string prefix = directory.substr(0, pos);
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            if (::unlink(prefix.c_str()) != 0) return fail(errnoError("remove", prefix, errno));
        }
    }
    return makeDirectories(directory);
}

AtomicFile::AtomicFile(std::string target, std::string temporary, UniqueFd file)
    : target_(std::move(target)), temporary_(std::move(temporary)), file_(std::move(file)) {}

// An empty temporary_ has nothing to remove.
AtomicFile::~AtomicFile() {
    if (committed_ || temporary_.empty()) return;
    file_.reset();
    ::unlink(temporary_.c_str());
}

Result<AtomicFile> AtomicFile::create(const std::string& target, mode_t mode) {
    struct stat existing {};
    const bool found = ::lstat(target.c_str(), &existing) == 0;
    // Writing a file where a directory stands fails as opening it for writing would.
    if (found && S_ISDIR(existing.st_mode)) return fail(errnoError("open", target, EISDIR));
    // Only a regular file hands its mode on; a link, never followed, is simply replaced.
    const bool exists = found && S_ISREG(existing.st_mode);
    // Up to nine opens: attempts 0 to 7 retry on a name collision, and a collision on attempt 8
    // fails. O_EXCL makes sure an existing file is never reused.
    for (int attempt = 0;; ++attempt) {
        std::string temporary = temporaryNameBeside(target);
        const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST && attempt < 8) continue;
        if (fd < 0) return fail(errnoError("open", target, errno));
        UniqueFd file(fd);
        // A new file gets mode under the umask. Replacing a regular file keeps its permission
        // bits, including setuid, setgid and sticky, because fchmod ignores the umask.
        if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) {
            const int chmodErrno = errno;
            ::unlink(temporary.c_str());
            return fail(errnoError("chmod", target, chmodErrno));
        }
        return AtomicFile(target, std::move(temporary), std::move(file));
    }
}

// Gives an open file a name at target by hard-linking it through /proc to a temporary and renaming
// that over target. Returns false, with no error, when the link cannot be made, so the caller
// decides what to do instead. fchmod changes the file behind source, which is the one that ends up
// at target.
Result<bool> linkIntoPlace(int source, const std::string& target, mode_t mode) {
    const std::string temporary = temporaryNameBeside(target);
    // The descriptor's own file, whatever its name says by now.
    const std::string self = fmt::format("/proc/self/fd/{}", source);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return false;
    }
    if (::fchmod(source, mode) != 0) {
        const int chmodErrno = errno;
        ::unlink(temporary.c_str());
        return fail(errnoError("chmod", target, chmodErrno));
    }
    // The rename swaps target over in one step; on failure the link is removed so no temporary
    // stays behind.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(temporary.c_str());
        return fail(errnoError("rename", target, renameErrno));
    }
    return true;
}

// The order matters. fsync before rename keeps a crash from leaving the target name on partial
// data. close catches delayed write errors. The directory fsync makes the rename itself last.
// committed_ is set as soon as the temporary name is gone, so the destructor never unlinks a file
// that is already at the target.
Status AtomicFile::commit(bool durable) {
    if (durable && ::fsync(file_.get()) != 0) return fail(errnoError("sync", target_, errno));
    TRY(file_.close(target_));
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        return fail(errnoError("rename", target_, errno));
    }
    committed_ = true;
    if (durable) {
        const std::string directory = parentDirectory(target_);
        // A directory that cannot be opened is passed over; only a failed fsync is reported.
        const UniqueFd handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (handle && ::fsync(handle.get()) != 0) {
            return fail(errnoError("sync", directory, errno));
        }
    }
    return {};
}

// No sync here. The descriptor, opened read-write, comes back open, so the caller can read back
// the committed file.
Result<UniqueFd> AtomicFile::commitKeepingFile() {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        return fail(errnoError("rename", target_, errno));
    }
    committed_ = true;
    return std::move(file_);
}

Status replaceFileDurably(const std::string& path, std::string_view content, mode_t mode) {
    AtomicFile file = TRY(AtomicFile::create(path, mode));
    TRY(writeAll(file.fd(), content, path));
    return file.commit(/*durable=*/true);
}

// This quick check saves the walk below when the directory already exists.
Status makeDirectories(const std::string& directory) {
    if (directory.empty()) return {};
    // Unpacking asks this once per entry, nearly always for a folder that is already there.
    struct stat present {};
    if (::stat(directory.c_str(), &present) == 0 && S_ISDIR(present.st_mode)) return {};
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = directory.find('/', pos + 1);
        const std::string prefix = directory.substr(0, pos);
        if (prefix.empty() || prefix == "/") continue;
        if (::mkdir(prefix.c_str(), 0755) == 0) continue;
        const int mkdirErrno = errno;
        struct stat info {};
        if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return fail(errnoError("mkdir", prefix, mkdirErrno == EEXIST ? ENOTDIR : mkdirErrno));
    }
    return {};
}

Result<std::string> fileSha256Hex(const std::string& path) {
    const UniqueFd input = TRY(openForReading(path));
    return fdSha256Hex(input.get(), path);
}

// Reads in 1 MiB blocks from offset 0, whatever the descriptor's current position is.
Result<std::string> fdSha256Hex(int fd, std::string_view path) {
    Sha256 digest;
    std::vector<char> buffer(size_t{1} << 20);
    for (off_t offset = 0;;) {
        const size_t count = TRY(readSomeAt(fd, buffer.data(), buffer.size(), offset, path));
        if (count == 0) return digest.hex();
        digest.update(std::string_view(buffer.data(), count));
        offset += static_cast<off_t>(count);
    }
}

namespace {

bool isAlphanumericRun(std::string_view text, size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0;
           });
}

}  // namespace

// Two shapes match. One is ".vx-unzip-" followed by exactly 12 letters or digits. The other starts
// with '.', has its last ".tmp-" after position 1 (so some name lies between), and ends with
// exactly 10 letters or digits. For example, ".f.bin.tmp-aB3dE5gH7j" matches, while
// ".tmp-aB3dE5gH7j" does not, because the marker is at 0.
bool isLeftoverTemporaryName(std::string_view name) {
    constexpr std::string_view kUnzip = ".vx-unzip-";
    if (name.starts_with(kUnzip)) return isAlphanumericRun(name.substr(kUnzip.size()), 12);
    constexpr std::string_view kAtomic = ".tmp-";
    const size_t marker = name.rfind(kAtomic);
    return name.size() > 1 && name.front() == '.' && marker != std::string_view::npos &&
           marker > 1 && isAlphanumericRun(name.substr(marker + kAtomic.size()), 10);
}

// Walks depth-first with a stack. It never crosses onto another filesystem (st_dev is compared
// with root's), never follows links (lstat), and passes over directories that skip accepts. A
// missing or non-directory root gives 0. Entries that vanish before lstat are skipped, and the
// first failed unlink ends the sweep with an error.
Result<size_t> removeLeftoverTemporaries(const std::string& root,
                                         const std::function<bool(const std::string&)>& skip) {
    struct stat top {};
    if (::lstat(root.c_str(), &top) != 0) {
        if (errno == ENOENT) return size_t{0};
        return fail(errnoError("stat", root, errno));
    }
    if (!S_ISDIR(top.st_mode)) return size_t{0};
    size_t removed = 0;
    std::vector<std::string> pending = {root};
    while (!pending.empty()) {
        const std::string directory = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        for (std::filesystem::directory_iterator entries(directory, error), end;
             !error && entries != end; entries.increment(error)) {
            const std::string path = entries->path().string();
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                if (info.st_dev == top.st_dev && !(skip && skip(path))) pending.push_back(path);
                continue;
            }
            if (!S_ISREG(info.st_mode) ||
                !isLeftoverTemporaryName(entries->path().filename().string())) {
                continue;
            }
            if (::unlink(path.c_str()) != 0) return fail(errnoError("remove", path, errno));
            ++removed;
        }
        if (error) return fail(fmt::format("read {}: {}", directory, error.message()));
    }
    return removed;
}

Result<uint64_t> freeSpaceAt(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return fail(errnoError("statvfs", path, errno));
    // f_bavail counts the blocks open to unprivileged users, and f_frsize is the size of each one.
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace vx

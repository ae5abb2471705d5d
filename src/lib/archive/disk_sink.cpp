/*
 * Gives DiskSink its two ways to write an unpacked file. createFile writes through an AtomicFile
 * beside the target and commits it in place. stageFile creates a uniquely named file in the
 * staging directory, and place renames that file over the target. Both create missing parent
 * directories of the target, and a StagedEntry destroyed before place removes its temporary file.
 */
#include "archive/disk_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "fs/file_io.hpp"

namespace vx {

namespace {

class AtomicEntry final : public EntryWriter {
  public:
    explicit AtomicEntry(AtomicFile file, std::string path)
        : file_(std::move(file)), path_(std::move(path)) {}
    Status write(std::string_view bytes) override {
        // Any data after a hole clears the flag, because only a hole at the very end needs the
        // length set explicitly.
        endsInHole_ = false;
        return writeAll(file_.fd(), bytes, path_);
    }
    // A hole is passed over; the file system stores nothing for it.
    Status writeHole(uint64_t count) override {
        // off_t is signed, so a larger count would turn negative when cast. Such a count is
        // refused as too big instead.
        if (count > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
            return fail(errnoError("seek", path_, EFBIG));
        }
        if (::lseek(file_.fd(), static_cast<off_t>(count), SEEK_CUR) < 0) {
            return fail(errnoError("seek", path_, errno));
        }
        endsInHole_ = true;
        return {};
    }
    Status place() override {
        if (endsInHole_) {
            // A hole at the end is no data at all until the file is as long as it should be.
            const off_t end = ::lseek(file_.fd(), 0, SEEK_CUR);
            // The current offset is the length the file should have. For example, 10 bytes written
            // followed by a 4096-byte hole leave the offset at 4106, but the size stays 10 until
            // ftruncate extends it.
            if (end < 0 || ::ftruncate(file_.fd(), end) != 0) {
                return fail(errnoError("truncate", path_, errno));
            }
        }
        return file_.commit(/*durable=*/false);
    }

  private:
    AtomicFile file_;
    std::string path_;
    bool endsInHole_ = false;
};

// A file in the staging directory, not yet in place.
class StagedEntry final : public EntryWriter {
  public:
    StagedEntry(UniqueFd file, std::string temporary, std::string path)
        : file_(std::move(file)), temporary_(std::move(temporary)), path_(std::move(path)) {}
    StagedEntry(const StagedEntry&) = delete;
    StagedEntry& operator=(const StagedEntry&) = delete;
    ~StagedEntry() override {
        file_.reset();
        // Closed first, then unlinked unless place cleared temporary_, so an entry abandoned
        // before place leaves no file in the staging directory.
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
    }

    Status write(std::string_view bytes) override { return writeAll(file_.get(), bytes, path_); }

    // Moves the file to its place, as writing it there would: an existing file keeps its mode,
    // a folder in the way is an error.
    Status place() override {
        TRY(makeDirectories(parentDirectory(path_)));
        struct stat existing {};
        if (::stat(path_.c_str(), &existing) == 0) {
            if (S_ISDIR(existing.st_mode)) return fail(errnoError("open", path_, EISDIR));
            // The target's permission bits, setuid, setgid and sticky included, replace the mode
            // the file was created with.
            if (::fchmod(file_.get(), existing.st_mode & 07777) != 0) {
                return fail(errnoError("chmod", path_, errno));
            }
        }
        // Closed before the rename, so a failing close is reported while the target is still
        // untouched.
        TRY(file_.close(path_));
        if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
            return fail(errnoError("rename", path_, errno));
        }
        // With the name cleared, the destructor no longer unlinks the path that is now the target.
        temporary_.clear();
        return {};
    }

  private:
    UniqueFd file_;
    std::string temporary_;
    std::string path_;
};

}  // namespace

Status DiskSink::makeDirectories(const std::string& path) {
    return vx::makeDirectories(path);
}

Result<std::unique_ptr<EntryWriter>> DiskSink::createFile(const std::string& path, mode_t mode) {
    TRY(vx::makeDirectories(parentDirectory(path)));
    AtomicFile file = TRY(AtomicFile::create(path, mode));
    return std::unique_ptr<EntryWriter>(std::make_unique<AtomicEntry>(std::move(file), path));
}

Result<std::unique_ptr<EntryWriter>> DiskSink::stageFile(const std::string& stagingDirectory,
                                                         const std::string& path, mode_t mode) {
    // Up to nine random names are tried. O_EXCL never opens an existing file, and only a name
    // clash (EEXIST) earns another attempt.
    for (int attempt = 0;; ++attempt) {
        std::string temporary = fmt::format("{}/.vx-unzip-{}", stagingDirectory, randomNonce(12));
        UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (file) {
            return std::unique_ptr<EntryWriter>(
                std::make_unique<StagedEntry>(std::move(file), std::move(temporary), path));
        }
        const int openErrno = errno;
        if (openErrno != EEXIST || attempt == 8) return fail(errnoError("open", path, openErrno));
    }
}

}  // namespace vx

/*
 * Copies entries into an UnpackSink through an EntryWriter, and places files on disk either by
 * linking them or by copying through a DiskSink. writeReader is the shared copy loop.
 * installFileFrom feeds it positional reads, and placeFileFrom falls back to installFileFrom
 * wherever linking is not possible. safeJoin turns an archive entry name into an absolute path
 * strictly below a root.
 */
#include "archive/placement.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "archive/disk_sink.hpp"
#include "base/path.hpp"
#include "fs/file_io.hpp"

namespace vx {

namespace {

constexpr size_t kCopyBufferSize = size_t{32} * 1024;

}  // namespace

Status writeReader(UnpackSink& sink, const std::string& path, const ByteSource& read, mode_t mode) {
    const std::unique_ptr<EntryWriter> output = TRY(sink.createFile(path, mode));
    std::array<char, kCopyBufferSize> buffer{};
    for (;;) {
        // A zero count ends the copy. Any read or write failure returns before place, so the
        // writer is dropped unplaced.
        const size_t count = TRY(read(buffer.data(), buffer.size()));
        if (count == 0) break;
        TRY(output->write(std::string_view(buffer.data(), count)));
    }
    return output->place();
}

Status installFile(const std::string& source, const std::string& target) {
    const UniqueFd input = TRY(openForReading(source));
    return installFileFrom(input.get(), source, target);
}

Status installFileFrom(int source, std::string_view name, const std::string& target) {
    DiskSink disk;
    off_t offset = 0;
    return writeReader(
        disk, target,
        [&](char* buffer, size_t capacity) -> Result<size_t> {
            // Reads at an offset of its own starting at 0, so the descriptor's current offset
            // neither matters nor moves.
            const size_t count = TRY(readSomeAt(source, buffer, capacity, offset, name));
            offset += static_cast<off_t>(count);
            return count;
        },
        0755);
}

Status placeFileFrom(int source, std::string_view name, const std::string& target) {
    struct stat own {};
    struct stat existing {};
    const bool found = ::lstat(target.c_str(), &existing) == 0;
    // A source that cannot be inspected or is not a regular file, or a target that exists as
    // something else, takes the copy.
    if (::fstat(source, &own) != 0 || !S_ISREG(own.st_mode) ||
        (found && !S_ISREG(existing.st_mode))) {
        return installFileFrom(source, name, target);
    }
    // A retry after a later step failed finds the file already there.
    if (found && existing.st_dev == own.st_dev && existing.st_ino == own.st_ino) return {};
    TRY(makeDirectories(parentDirectory(target)));
    // As a copy: an existing file keeps its mode, a new one gets 0755.
    const mode_t mode = found ? existing.st_mode & 07777 : 0755;
    // When linkIntoPlace reports false, the file is copied instead.
    if (TRY(linkIntoPlace(source, target, mode))) return {};
    return installFileFrom(source, name, target);
}

Result<std::string> safeJoin(std::string_view root, std::string_view name) {
    std::string slashed(name);
    // Backslashes count as separators before cleaning, so "..\x" becomes "../x" and is refused.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::string cleaned = cleanPath(slashed);
    const auto refuse = [&] { return fail(fmt::format("压缩包包含非法路径：{}", name)); };
    // A name that cleans to "." or "..", is absolute, or climbs with "../" is refused before the
    // root is looked at.
    if (cleaned == "." || cleaned.front() == '/' || cleaned == ".." ||
        cleaned.rfind("../", 0) == 0) {
        return refuse();
    }
    const std::string absoluteRoot = TRY(absolutePath(root));
    const std::string joined = cleanPath(absoluteRoot + "/" + cleaned);
    // Checked again after joining: the result must lie within the root and not be the root itself.
    if (!isWithin(absoluteRoot, joined) || joined == absoluteRoot) return refuse();
    return joined;
}

}  // namespace vx

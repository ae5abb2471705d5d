#include "archive/targz.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "archive/disk_sink.hpp"
#include "archive/gzip_reader.hpp"
#include "archive/placement.hpp"
#include "archive/read_ahead.hpp"
#include "archive/tar_reader.hpp"
#include "fs/file_io.hpp"

namespace vx {

namespace {

// A small archive is unpacked before a second thread would have paid for itself.
constexpr uintmax_t kReadAheadFrom = uintmax_t{1} << 20;
constexpr size_t kCopyBufferSize = size_t{32} * 1024;

// Writes the current entry under a temporary name and puts it in place once complete; the
// holes of a sparse file stay holes.
Status writeEntry(UnpackSink& sink, const std::string& path, TarReader& tar, mode_t mode) {
    const std::unique_ptr<EntryWriter> output = TRY(sink.createFile(path, mode));
    std::array<char, kCopyBufferSize> buffer{};
    for (;;) {
        if (const int64_t hole = tar.holeAhead(); hole > 0) {
            TRY(output->writeHole(static_cast<uint64_t>(hole)));
            tar.skipHole(hole);
            continue;
        }
        const size_t count = TRY(tar.read(buffer.data(), buffer.size()));
        if (count == 0) break;
        TRY(output->write(std::string_view(buffer.data(), count)));
    }
    return output->place();
}

}  // namespace

Status untargz(const std::string& archivePath, const std::string& destination) {
    const UniqueFd file = TRY(openForReading(archivePath));
    return untargzFrom(file.get(), archivePath, destination);
}

Status untargzFrom(int archive, const std::string& name, const std::string& destination) {
    DiskSink disk;
    return untargzFrom(archive, name, destination, disk);
}

Status untargzFrom(int archive, const std::string& name, const std::string& destination,
                   UnpackSink& sink) {
    UniqueFd file(::fcntl(archive, F_DUPFD_CLOEXEC, 0));
    if (!file) return fail(errnoError("open", name, errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(errnoError("stat", name, errno));
    // The duplicate shares the offset: the archive is read from its start.
    if (::lseek(file.get(), 0, SEEK_SET) < 0 && errno != ESPIPE) {
        return fail(errnoError("seek", name, errno));
    }
    const auto gzip = TRY(GzipReader::open(std::move(file), name));
    const ByteSource inflate = [&](char* buffer, size_t capacity) {
        return gzip->read(buffer, capacity);
    };
    const bool large =
        S_ISREG(info.st_mode) && static_cast<uintmax_t>(info.st_size) >= kReadAheadFrom;
    std::optional<ReadAhead> ahead;
    if (large) ahead.emplace(inflate);
    TarReader tar([&](char* buffer, size_t capacity) {
        return ahead ? ahead->read(buffer, capacity) : inflate(buffer, capacity);
    });
    for (;;) {
        const std::optional<TarHeader> header = TRY(tar.next());
        if (!header) return {};
        // Every name is tested, also of entries that are then skipped.
        const std::string joined = TRY(safeJoin(destination, header->name));
        if (header->type == '5') {
            TRY(sink.makeDirectories(joined));
            continue;
        }
        if (header->type != '0') continue;
        TRY(writeEntry(sink, joined, tar, header->mode & 0777));
    }
}

}  // namespace vx

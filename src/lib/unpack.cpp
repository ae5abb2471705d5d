/*
 * Extracts release artifacts into a destination directory: zip and gzip-compressed tar archives
 * are unpacked entry by entry, and any other file is copied in whole. Every archive entry name
 * first goes through safeJoin, which returns an absolute path strictly inside the destination or
 * refuses the whole archive. Every file is then written by writeReader from a reader callback that
 * fills a buffer and returns 0 at its end. For zip entries, directory status and permission bits
 * come from the host system and external attributes, and each entry is capped at its declared
 * size.
 */
#include "unpack.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "file_io.hpp"
#include "path.hpp"
#include "tar_reader.hpp"
#include "text.hpp"
#include "url.hpp"

namespace {

// Size of the stack buffer writeReader copies through: up to 32 KiB per read, and each chunk is
// written out before the next read.
constexpr size_t kCopyBufferSize = size_t{32} * 1024;

}  // namespace

// Calls `read` until it returns 0 and writes each chunk in full. A read or write error returns at
// once through TRY, before commit, but the parent directories have already been created by then.
Status writeReader(const std::string& path, const ChunkReader& read, mode_t mode) {
    TRY(makeDirectories(parentDirectory(path)));
    // A full disk or a bad entry never leaves a half-written file at the target.
    AtomicFile output = TRY(AtomicFile::create(path, mode));
    std::array<char, kCopyBufferSize> buffer{};
    for (;;) {
        const size_t count = TRY(read(buffer.data(), buffer.size()));
        if (count == 0) break;
        TRY(writeAll(output.fd(), std::string_view(buffer.data(), count), path));
    }
    // Reached only after the reader returned 0, so the file is committed with `mode` only when its
    // whole content was read.
    return output.commit(/*durable=*/false);
}

// Copies a plain file to `target` as an executable (0755) file, reading the source with readSome
// in chunks of writeReader's buffer size.
Status installFile(const std::string& source, const std::string& target) {
    TRY(makeDirectories(parentDirectory(target)));
    const UniqueFd input = TRY(openForReading(source));
    return writeReader(
        target,
        [&](char* buffer, size_t capacity) {
            return readSome(input.get(), buffer, capacity, source);
        },
        0755);
}

// Chooses the handler by suffix with ASCII case folded: "App.ZIP" is unzipped, "x.TGZ" and
// "x.tar.gz" are untarred, and a file named "tool" is installed as destination/tool.
Status applyArtifact(const std::string& staged, const std::string& destination) {
    if (endsWithFoldASCII(staged, ".zip")) return unzip(staged, destination);
    if (endsWithFoldASCII(staged, ".tar.gz") || endsWithFoldASCII(staged, ".tgz")) {
        return untargz(staged, destination);
    }
    return installFile(staged, joinPath({destination, basename(staged)}));
}

// Maps an archive entry name to an absolute path under `root`, or fails with a message naming the
// entry. Backslashes are turned into slashes first, so "..\evil" is judged the same way as
// "../evil".
Result<std::string> safeJoin(std::string_view root, std::string_view name) {
    std::string slashed(name);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::string cleaned = cleanPath(slashed);
    const auto refuse = [&] { return fail(fmt::format("压缩包包含非法路径：{}", name)); };
    // Refused before the root is even resolved: a name that cleans to ".", to an absolute path, or
    // to ".." or anything starting with "../" would land on or above the root.
    if (cleaned == "." || cleaned.front() == '/' || cleaned == ".." ||
        cleaned.rfind("../", 0) == 0) {
        return refuse();
    }
    const std::string absoluteRoot = TRY(absolutePath(root));
    const std::string joined = cleanPath(absoluteRoot + "/" + cleaned);
    // A second check on the joined result: it must lie within the absolute root and must not be
    // the root itself, so no entry can replace the destination directory.
    if (!isWithin(absoluteRoot, joined) || joined == absoluteRoot) return refuse();
    return joined;
}

// ---------------------------------------------------------------------------------------------
// zip

namespace {

// Deleters for unique_ptr. zip_discard closes the read-only archive without writing anything back.
struct ZipDeleter {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileDeleter {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Host system codes as zip_file_get_external_attributes reports them in `host`. They decide how
// the attribute bits are read in zipEntryKind.
constexpr uint8_t kHostDOS = 0;
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostNTFS = 11;
constexpr uint8_t kHostVFAT = 14;
constexpr uint8_t kHostMacOS = 19;

bool isDOSHost(uint8_t host) {
    return host == kHostDOS || host == kHostNTFS || host == kHostVFAT;
}
bool isUnixHost(uint8_t host) {
    return host == kHostUnix || host == kHostMacOS;
}

struct ZipEntryKind {
    bool directory = false;
    mode_t mode = 0;
};

// Example: a Unix-made entry with attributes 0x41ED0000 has unixMode 040755, so it is a directory
// with mode 0755. A DOS entry with bit 0x10 set is a directory, and its read-only bit 0x01 gives
// 0444 instead of 0666. A trailing '/' marks a directory for any host, and for any other host the
// mode stays 0.
ZipEntryKind zipEntryKind(std::string_view name, uint8_t host, uint32_t attributes) {
    ZipEntryKind kind;
    const auto unixMode = static_cast<mode_t>(attributes >> 16);
    kind.directory = (!name.empty() && name.back() == '/') ||
                     (isDOSHost(host) && (attributes & 0x10) != 0) ||
                     (isUnixHost(host) && S_ISDIR(unixMode));
    if (isUnixHost(host)) {
        // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        kind.mode = unixMode & 07777;
    } else if (isDOSHost(host)) {
        kind.mode = (attributes & 0x01) != 0 ? 0444 : 0666;
    }
    return kind;
}

}  // namespace

// Extracts entries in index order; the first failing entry stops the run and leaves the earlier
// entries in place.
Status unzip(const std::string& archive, const std::string& destination) {
    int openError = 0;
    std::unique_ptr<zip_t, ZipDeleter> zip(zip_open(archive.c_str(), ZIP_RDONLY, &openError));
    if (!zip) {
        zip_error_t error;
        // The numeric open error becomes text through a temporary zip_error_t, which is released
        // before returning.
        zip_error_init_with_code(&error, openError);
        const std::string text = fmt::format("zip: {}: {}", archive, zip_error_strerror(&error));
        zip_error_fini(&error);
        return fail(text);
    }
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        const auto entry = static_cast<zip_uint64_t>(index);
        // Raw name bytes with no encoding conversion, so the name that safeJoin checks is exactly
        // the stored one.
        const char* rawName = zip_get_name(zip.get(), entry, ZIP_FL_ENC_RAW);
        if (rawName == nullptr) return fail(fmt::format("zip: {}", zip_strerror(zip.get())));
        const std::string name = rawName;
        // Checked before the entry type is known, so a directory entry with a bad name also fails
        // the whole archive.
        const std::string joined = TRY(safeJoin(destination, name));

        zip_uint8_t host = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip.get(), entry, 0, &host, &attributes);
        const ZipEntryKind kind = zipEntryKind(name, host, attributes);
        if (kind.directory) {
            TRY(makeDirectories(joined));
            continue;
        }
        zip_stat_t stat;
        zip_stat_init(&stat);
        // The declared uncompressed size must be known, because it is the cap that the reader
        // below enforces.
        if (zip_stat_index(zip.get(), entry, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
            return fail(fmt::format("zip: {}: {}", name, zip_strerror(zip.get())));
        }
        std::unique_ptr<zip_file_t, ZipFileDeleter> data(zip_fopen_index(zip.get(), entry, 0));
        if (!data) return fail(fmt::format("zip: {}: {}", name, zip_strerror(zip.get())));
        // Data that inflates beyond the size the archive declares is not this entry's content.
        uint64_t written = 0;
        TRY(writeReader(
            joined,
            [&](char* buffer, size_t capacity) -> Result<size_t> {
                const zip_int64_t n = zip_fread(data.get(), buffer, capacity);
                if (n < 0)
                    return fail(fmt::format("zip: {}: {}", name, zip_file_strerror(data.get())));
                written += static_cast<uint64_t>(n);
                // Example: an entry that declares 100 bytes but inflates to 132 fails on the chunk
                // that takes the running total past 100. That error ends writeReader before its
                // commit.
                if (written > stat.size) {
                    return fail(fmt::format("zip: {}: not a valid zip file", name));
                }
                return static_cast<size_t>(n);
            },
            kind.mode));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// tar.gz

Status untargz(const std::string& archivePath, const std::string& destination) {
    // Streams the archive: the gzip reader feeds TarReader, and tar.next() returns no header at
    // the archive's clean end, which ends the loop with success.
    const auto gzip = TRY(GzipReader::open(archivePath));
    TarReader tar([&](char* buffer, size_t capacity) { return gzip->read(buffer, capacity); });
    for (;;) {
        const std::optional<TarHeader> header = TRY(tar.next());
        if (!header) return {};
        // Every name is tested, also of entries that are then skipped.
        const std::string joined = TRY(safeJoin(destination, header->name));
        // Type '5' is a directory and only type '0' (a regular file) is written; every other type,
        // such as links or devices, is skipped after its name check.
        if (header->type == '5') {
            TRY(makeDirectories(joined));
            continue;
        }
        if (header->type != '0') continue;
        // tar.read serves the current entry's data until it returns 0. The mode keeps only the
        // permission bits, so setuid, setgid and sticky bits from the archive are dropped.
        TRY(writeReader(
            joined, [&](char* buffer, size_t capacity) { return tar.read(buffer, capacity); },
            header->mode & 0777));
    }
}

/*
 * Writes a tar stream of regular files through `fd_`: each addFile emits a ustar header block, the
 * file's bytes and zero padding up to the next 512-byte boundary, preceded by a pax 'x' header
 * carrying "path" or "size" records when the name or size exceeds what the ustar fields hold.
 * finish appends the two zero blocks that end the archive, so it comes after the last addFile.
 * Every write failure names `path_`.
 */
#include "archive/tar_writer.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "fs/file_io.hpp"

namespace vx {

namespace {

constexpr size_t kBlockSize = 512;
constexpr size_t kNameField = 100;
constexpr uint64_t kLargestOctalSize = 077777777777ULL;  // what 11 octal digits hold

// "length key=value\n", the length counting itself.
std::string paxRecord(std::string_view key, std::string_view value) {
    // The digits of the length are not yet known, so the loop grows the guess until digits plus
    // body match; for key "path" and value "abc", body is 10, the guess 11 fails (2+10=12) and 12
    // holds, giving "12 path=abc\n".
    const size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
    size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    return fmt::format("{} {}={}\n", length, key, value);
}

void putOctal(char* field, size_t width, uint64_t value) {
    // Fills width-1 zero-padded octal digits and ends with a NUL; for width 8 and mode 0644 this
    // is "0000644" and a NUL.
    const std::string digits = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(field, digits.data(), width - 1);
    field[width - 1] = '\0';
}

}  // namespace

Status TarWriter::writeHeader(std::string_view name, uint64_t size, mode_t mode, char type) {
    std::array<char, kBlockSize> block{};
    std::memcpy(block.data(), name.data(), std::min(name.size(), kNameField));
    putOctal(block.data() + 100, 8, mode & 07777);
    putOctal(block.data() + 108, 8, 0);
    putOctal(block.data() + 116, 8, 0);
    // A size too large for 11 octal digits is written as 0 here; the pax "size" record written
    // ahead of this header carries the real value.
    putOctal(block.data() + 124, 12, size <= kLargestOctalSize ? size : 0);
    putOctal(block.data() + 136, 12, 0);
    block[156] = type;
    std::memcpy(block.data() + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is summed with its own field counted as eight spaces; putOctal with width 7
    // then writes six digits and a NUL, leaving the eighth byte a space.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : block) sum += static_cast<unsigned char>(c);
    putOctal(block.data() + 148, 7, sum);
    return writeAll(fd_, std::string_view(block.data(), block.size()), path_);
}

Status TarWriter::pad(uint64_t size) {
    static constexpr char kZeros[kBlockSize] = {};
    // The outer modulo keeps an exact multiple from gaining a whole zero block: a size of 700 gets
    // 324 bytes, a size of 1024 gets none.
    const size_t padding = (kBlockSize - size % kBlockSize) % kBlockSize;
    return writeAll(fd_, std::string_view(kZeros, padding), path_);
}

Status TarWriter::addFile(std::string_view name, uint64_t size, mode_t mode,
                          const ByteSource& read) {
    std::string records;
    if (name.size() > kNameField) records += paxRecord("path", name);
    if (size > kLargestOctalSize) records += paxRecord("size", std::to_string(size));
    if (!records.empty()) {
        TRY(writeHeader("PaxHeader", records.size(), 0644, 'x'));
        TRY(writeAll(fd_, records, path_));
        TRY(pad(records.size()));
    }
    TRY(writeHeader(name, size, mode, '0'));
    std::vector<char> buffer(size_t{1} << 20);
    // Each read asks for no more than what is still owed, so a source is never asked past `size`.
    for (uint64_t written = 0; written < size;) {
        const size_t wanted =
            static_cast<size_t>(std::min<uint64_t>(size - written, buffer.size()));
        const size_t count = TRY(read(buffer.data(), wanted));
        if (count == 0) return fail(fmt::format("{}: {} ended early", path_, name));
        TRY(writeAll(fd_, std::string_view(buffer.data(), count), path_));
        written += count;
    }
    return pad(size);
}

Status TarWriter::addFile(std::string_view name, std::string_view content, mode_t mode) {
    size_t offset = 0;
    return addFile(name, content.size(), mode,
                   [&](char* buffer, size_t capacity) -> Result<size_t> {
                       const size_t count = std::min(capacity, content.size() - offset);
                       std::memcpy(buffer, content.data() + offset, count);
                       offset += count;
                       return count;
                   });
}

Status TarWriter::finish() {
    static constexpr char kZeros[2 * kBlockSize] = {};
    return writeAll(fd_, std::string_view(kZeros, sizeof kZeros), path_);
}

}  // namespace vx

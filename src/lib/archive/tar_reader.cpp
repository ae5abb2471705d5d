#include "archive/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "fs/file_io.hpp"

namespace vx {

namespace {

constexpr size_t kBlockSize = 512;
// Extended headers and long names larger than this only come from hostile archives.
constexpr int64_t kMaxSpecialFileSize = int64_t{1} << 20;

Error headerError() {
    return Error("tar: invalid tar header");
}

enum class Format { V7, USTAR, GNU };

// Where the fields of a 512-byte header block lie (POSIX ustar, with the GNU and star variants
// this reader looks at).
struct Field {
    size_t offset;
    size_t length;
};
namespace header_field {
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
constexpr Field kTypeFlag{156, 1};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kPrefix{345, 155};
// star keeps access and change times after a shorter prefix, and says so in its trailer.
constexpr Field kStarPrefix{345, 131};
constexpr Field kStarTrailer{508, 4};
// Old GNU sparse files: whether more blocks of the sparse map follow the header, and within each
// such block whether yet another follows.
constexpr Field kGnuSparseIsExtended{482, 1};
constexpr Field kSparseBlockIsExtended{504, 1};
}  // namespace header_field

std::string_view field(const char* block, Field at) {
    return {block + at.offset, at.length};
}

// The text of a NUL-terminated field.
std::string parseString(std::string_view bytes) {
    return std::string(bytes.substr(0, bytes.find('\0')));
}

// An octal field (blanks and NULs around it allowed) or a base-256 one (high bit set).
Result<int64_t> parseNumeric(std::string_view bytes) {
    if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0) {
        const unsigned char invert = (static_cast<unsigned char>(bytes[0]) & 0x40) != 0 ? 0xff : 0;
        uint64_t value = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            auto c = static_cast<unsigned char>(static_cast<unsigned char>(bytes[i]) ^ invert);
            if (i == 0) c &= 0x7f;
            if ((value >> 56) > 0) return fail(headerError());
            value = (value << 8) | c;
        }
        if ((value >> 63) > 0) return fail(headerError());
        return invert != 0 ? static_cast<int64_t>(~value) : static_cast<int64_t>(value);
    }
    while (!bytes.empty() && (bytes.front() == ' ' || bytes.front() == '\0'))
        bytes.remove_prefix(1);
    while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\0')) bytes.remove_suffix(1);
    bytes = bytes.substr(0, bytes.find('\0'));
    if (bytes.empty()) return 0;
    uint64_t value = 0;
    for (const char c : bytes) {
        if (c < '0' || c > '7') return fail(headerError());
        if (value > (std::numeric_limits<uint64_t>::max() >> 3)) return fail(headerError());
        value = (value << 3) | static_cast<uint64_t>(c - '0');
    }
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail(headerError());
    }
    return static_cast<int64_t>(value);
}

// The header's format, or nothing when its checksum matches neither way of summing.
std::optional<Format> headerFormat(const char* block) {
    auto stored = parseNumeric(field(block, header_field::kChecksum));
    if (!stored) return std::nullopt;
    int64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) {
        const bool inChecksum = i >= header_field::kChecksum.offset &&
                                i < header_field::kChecksum.offset + header_field::kChecksum.length;
        const char c = inChecksum ? ' ' : block[i];
        unsignedSum += static_cast<unsigned char>(c);
        signedSum += static_cast<signed char>(c);
    }
    if (*stored != unsignedSum && *stored != signedSum) return std::nullopt;
    const std::string_view magic = field(block, header_field::kMagic);
    const std::string_view version = field(block, header_field::kVersion);
    if (magic == std::string_view("ustar\0", 6)) return Format::USTAR;
    if (magic == "ustar " && version == std::string_view(" \0", 2)) return Format::GNU;
    return Format::V7;
}

// Types whose size field says nothing about data that follows.
bool isHeaderOnlyType(char type) {
    return type >= '1' && type <= '6';
}

using PaxRecords = std::map<std::string, std::string>;

// "length key=value\n" records.
Result<PaxRecords> parsePax(std::string_view text) {
    PaxRecords records;
    while (!text.empty()) {
        const size_t space = text.find(' ');
        if (space == std::string_view::npos || space == 0 || space > 19) {
            return fail(headerError());
        }
        int64_t length = 0;
        for (const char c : text.substr(0, space)) {
            if (c < '0' || c > '9') return fail(headerError());
            length = length * 10 + (c - '0');
        }
        if (length < 5 || length > static_cast<int64_t>(text.size()) ||
            length <= static_cast<int64_t>(space + 1)) {
            return fail(headerError());
        }
        const std::string_view record =
            text.substr(space + 1, static_cast<size_t>(length) - space - 1);
        text.remove_prefix(static_cast<size_t>(length));
        if (record.back() != '\n') return fail(headerError());
        const std::string_view keyValue = record.substr(0, record.size() - 1);
        const size_t equals = keyValue.find('=');
        if (equals == std::string_view::npos || equals == 0) return fail(headerError());
        const std::string key(keyValue.substr(0, equals));
        const std::string_view value = keyValue.substr(equals + 1);
        const bool isName = key == "path" || key == "linkpath" || key == "uname" || key == "gname";
        if (isName && value.find('\0') != std::string_view::npos) return fail(headerError());
        records[key] = std::string(value);
    }
    return records;
}

Result<int64_t> parsePaxSize(const std::string& value) {
    if (value.empty() || value.size() > 19) return fail(headerError());
    int64_t size = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return fail(headerError());
        size = size * 10 + (c - '0');
    }
    return size;
}

bool isSparse(const PaxRecords& records) {
    return std::any_of(records.begin(), records.end(), [](const auto& record) {
        return record.first.rfind("GNU.sparse.", 0) == 0;
    });
}

}  // namespace

Status TarReader::readExactly(char* buffer, size_t count) {
    while (count > 0) {
        const size_t got = TRY(source_(buffer, count));
        if (got == 0) return fail("tar: unexpected EOF");
        buffer += got;
        count -= got;
    }
    return {};
}

Result<bool> TarReader::readBlock(char* block) {
    size_t got = 0;
    while (got < kBlockSize) {
        const size_t count = TRY(source_(block + got, kBlockSize - got));
        if (count == 0) break;
        got += count;
    }
    if (got == 0) return false;
    if (got < kBlockSize) return fail("tar: unexpected EOF");
    return true;
}

Status TarReader::skip(int64_t count) {
    std::array<char, 16384> scratch{};
    while (count > 0) {
        const size_t piece = static_cast<size_t>(std::min<int64_t>(count, scratch.size()));
        TRY(readExactly(scratch.data(), piece));
        count -= static_cast<int64_t>(piece);
    }
    return {};
}

Result<std::string> TarReader::readSpecialData(int64_t size) {
    if (size > kMaxSpecialFileSize) return fail("tar: header field too long");
    std::string data(static_cast<size_t>(size), '\0');
    TRY(readExactly(data.data(), data.size()));
    remaining_ = 0;
    return data;
}

Result<std::optional<TarHeader>> TarReader::next() {
    TRY(skip(remaining_ + padding_));
    remaining_ = 0;
    padding_ = 0;

    PaxRecords pax;
    std::string longName;
    std::array<char, kBlockSize> block{};
    for (;;) {
        if (!TRY(readBlock(block.data()))) return std::optional<TarHeader>();
        const bool zero = std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
        if (zero) {
            // A second zero block ends the archive; so does the end of the stream after one.
            if (!TRY(readBlock(block.data()))) return std::optional<TarHeader>();
            const bool alsoZero =
                std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
            if (alsoZero) return std::optional<TarHeader>();
            return fail(headerError());
        }
        const std::optional<Format> format = headerFormat(block.data());
        if (!format) return fail(headerError());

        TarHeader header;
        header.name = parseString(field(block.data(), header_field::kName));
        header.type = block[header_field::kTypeFlag.offset];
        header.mode = static_cast<mode_t>(
            TRY(parseNumeric(field(block.data(), header_field::kMode))) & 07777);
        header.size = TRY(parseNumeric(field(block.data(), header_field::kSize)));
        if (*format == Format::USTAR) {
            // The star variant keeps times after a shorter prefix.
            const bool star =
                field(block.data(), header_field::kStarTrailer) == std::string_view("tar\0", 4);
            const std::string prefix = parseString(
                field(block.data(), star ? header_field::kStarPrefix : header_field::kPrefix));
            if (!prefix.empty()) header.name = prefix + "/" + header.name;
        }
        if (header.size < 0) return fail(headerError());
        const int64_t dataSize = isHeaderOnlyType(header.type) ? 0 : header.size;
        remaining_ = dataSize;
        padding_ =
            (static_cast<int64_t>(kBlockSize) - dataSize % static_cast<int64_t>(kBlockSize)) %
            static_cast<int64_t>(kBlockSize);

        if (header.type == 'x' || header.type == 'g') {
            const std::string data = TRY(readSpecialData(dataSize));
            PaxRecords records = TRY(parsePax(data));
            TRY(skip(padding_));
            padding_ = 0;
            if (header.type == 'x') {
                pax = std::move(records);
                continue;
            }
            if (auto path = records.find("path"); path != records.end()) header.name = path->second;
            header.size = 0;
            return std::optional<TarHeader>(std::move(header));
        }
        if (header.type == 'L' || header.type == 'K') {
            const std::string data = TRY(readSpecialData(dataSize));
            TRY(skip(padding_));
            padding_ = 0;
            if (header.type == 'L') longName = parseString(data);
            continue;
        }

        if (*format == Format::GNU && header.type == 'S') {
            // Old GNU sparse files carry further blocks of their sparse map before the data.
            bool extended = block[header_field::kGnuSparseIsExtended.offset] != 0;
            while (extended) {
                if (!TRY(readBlock(block.data()))) return fail("tar: unexpected EOF");
                extended = block[header_field::kSparseBlockIsExtended.offset] != 0;
            }
        }
        if (isSparse(pax)) return fail("tar: sparse files are not supported");
        if (auto path = pax.find("path"); path != pax.end()) header.name = path->second;
        if (auto size = pax.find("size"); size != pax.end()) {
            header.size = TRY(parsePaxSize(size->second));
            if (!isHeaderOnlyType(header.type)) {
                remaining_ = header.size;
                padding_ = (static_cast<int64_t>(kBlockSize) -
                            header.size % static_cast<int64_t>(kBlockSize)) %
                           static_cast<int64_t>(kBlockSize);
            }
        }
        if (!longName.empty()) header.name = longName;
        if (header.type == '\0') {
            header.type = !header.name.empty() && header.name.back() == '/' ? '5' : '0';
        }
        return std::optional<TarHeader>(std::move(header));
    }
}

Result<size_t> TarReader::read(char* buffer, size_t capacity) {
    if (remaining_ == 0) return size_t{0};
    const size_t wanted =
        static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(capacity)));
    const size_t got = TRY(source_(buffer, wanted));
    if (got == 0) return fail("tar: unexpected EOF");
    remaining_ -= static_cast<int64_t>(got);
    return got;
}

}  // namespace vx

#include "archive/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.hpp"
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
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kModTime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr Field kTypeFlag{156, 1};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};
constexpr Field kPrefix{345, 155};
// star keeps access and change times after a shorter prefix, and says so in its trailer.
constexpr Field kStarPrefix{345, 131};
constexpr Field kStarTrailer{508, 4};
// Old GNU headers keep access and change times where ustar has its prefix.
constexpr Field kGnuAccessTime{345, 12};
constexpr Field kGnuChangeTime{357, 12};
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

// GNU sparse files in pax archives (tar --format=posix -S).
namespace gnu_sparse {
const std::string kMajor = "GNU.sparse.major";
const std::string kMinor = "GNU.sparse.minor";
const std::string kName = "GNU.sparse.name";
const std::string kSize = "GNU.sparse.size";          // formats 0.0 and 0.1
const std::string kRealSize = "GNU.sparse.realsize";  // format 1.0
const std::string kNumBlocks = "GNU.sparse.numblocks";
const std::string kMap = "GNU.sparse.map";        // 0.1: "offset,length,..."; 0.0 is folded into it
const std::string kOffset = "GNU.sparse.offset";  // 0.0: one record per fragment ...
const std::string kNumBytes = "GNU.sparse.numbytes";  // ... followed by its length
}  // namespace gnu_sparse

// A pax time: seconds, optionally a fraction of digits.
bool isPaxTime(std::string_view text) {
    const size_t dot = text.find('.');
    if (!parseDecimalInt(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    const std::string_view fraction = text.substr(dot + 1);
    return std::all_of(fraction.begin(), fraction.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// "length key=value\n" records. Records with an empty value stand for "no value": the header's
// own field stays.
Result<PaxRecords> parsePax(std::string_view text) {
    PaxRecords records;
    std::vector<std::string_view> sparseMap;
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
        if (!isName && key.find('\0') != std::string::npos) return fail(headerError());
        if (key == gnu_sparse::kOffset || key == gnu_sparse::kNumBytes) {
            // Fragments of a 0.0 sparse map: offset, length, offset, length, ...
            const bool offsetDue = sparseMap.size() % 2 == 0;
            if (offsetDue != (key == gnu_sparse::kOffset) || value.find(',') != std::string::npos) {
                return fail(headerError());
            }
            sparseMap.push_back(value);
            continue;
        }
        records[key] = std::string(value);
    }
    if (!sparseMap.empty()) {
        std::string joined;
        for (const std::string_view part : sparseMap) {
            if (!joined.empty()) joined += ',';
            joined += part;
        }
        records[gnu_sparse::kMap] = std::move(joined);
    }
    return records;
}

// The value of a record, or nothing when it is missing or empty.
std::optional<std::string> paxValue(const PaxRecords& records, const std::string& key) {
    const auto at = records.find(key);
    if (at == records.end() || at->second.empty()) return std::nullopt;
    return at->second;
}

// The numbers and times of an entry's records must read as such, whether or not they are used.
Status checkPaxNumbers(const PaxRecords& records) {
    for (const char* key : {"uid", "gid", "size"}) {
        if (auto value = paxValue(records, key); value && !parseDecimalInt(*value)) {
            return fail(headerError());
        }
    }
    for (const char* key : {"mtime", "atime", "ctime"}) {
        if (auto value = paxValue(records, key); value && !isPaxTime(*value)) {
            return fail(headerError());
        }
    }
    return {};
}

// The map of a 0.0 or 0.1 sparse file: "offset,length,..." with as many pairs as announced.
Result<std::vector<SparseFragment>> parseSparseMap(const PaxRecords& records) {
    const auto count = parseDecimalInt(records.count(gnu_sparse::kNumBlocks) > 0
                                           ? records.at(gnu_sparse::kNumBlocks)
                                           : std::string());
    if (!count || *count < 0 || *count > kMaxSpecialFileSize) return fail(headerError());
    std::vector<std::string_view> numbers;
    const std::string& map =
        records.count(gnu_sparse::kMap) > 0 ? records.at(gnu_sparse::kMap) : std::string();
    for (size_t start = 0; !map.empty();) {
        const size_t comma = map.find(',', start);
        numbers.push_back(std::string_view(map).substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (numbers.size() != static_cast<size_t>(*count) * 2) return fail(headerError());
    std::vector<SparseFragment> fragments;
    for (size_t i = 0; i < numbers.size(); i += 2) {
        const auto offset = parseDecimalInt(numbers[i]);
        const auto length = parseDecimalInt(numbers[i + 1]);
        if (!offset || !length) return fail(headerError());
        fragments.push_back({*offset, *length});
    }
    return fragments;
}

// Fragments lie in order, apart, within the file.
bool validFragments(const std::vector<SparseFragment>& fragments, int64_t size) {
    if (size < 0) return false;
    int64_t previousEnd = 0;
    for (const SparseFragment& fragment : fragments) {
        if (fragment.offset < 0 || fragment.length < 0 ||
            fragment.offset > std::numeric_limits<int64_t>::max() - fragment.length ||
            fragment.offset + fragment.length > size || previousEnd > fragment.offset) {
            return false;
        }
        previousEnd = fragment.offset + fragment.length;
    }
    return true;
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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
    sparse_.reset();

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
        // Fields nothing here uses must still be numbers: a header that has text there is damaged.
        TRY(parseNumeric(field(block.data(), header_field::kUid)));
        TRY(parseNumeric(field(block.data(), header_field::kGid)));
        TRY(parseNumeric(field(block.data(), header_field::kModTime)));
        if (*format != Format::V7) {
            TRY(parseNumeric(field(block.data(), header_field::kDevMajor)));
            TRY(parseNumeric(field(block.data(), header_field::kDevMinor)));
        }
        if (*format == Format::GNU) {
            // Some writers put a ustar prefix into the old GNU header, where its times belong.
            // Times that do not read as numbers are such a prefix.
            const auto isTime = [&](Field at) {
                const std::string_view time = field(block.data(), at);
                return time[0] == '\0' || parseNumeric(time).has_value();
            };
            const std::string prefix = parseString(field(block.data(), header_field::kPrefix));
            if ((!isTime(header_field::kGnuAccessTime) || !isTime(header_field::kGnuChangeTime)) &&
                !prefix.empty() && isASCII(prefix)) {
                header.name = prefix + "/" + header.name;
            }
        }
        if (*format == Format::USTAR) {
            // The star variant keeps times after a shorter prefix.
            const bool star =
                field(block.data(), header_field::kStarTrailer) == std::string_view("tar\0", 4);
            const std::string prefix = parseString(
                field(block.data(), star ? header_field::kStarPrefix : header_field::kPrefix));
            if (!prefix.empty()) header.name = prefix + "/" + header.name;
        }
        // The size of a link or directory means nothing and is not looked at.
        if (header.size < 0 && !isHeaderOnlyType(header.type)) return fail(headerError());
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
            if (auto path = paxValue(records, "path")) header.name = *path;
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
        TRY(checkPaxNumbers(pax));
        if (auto path = paxValue(pax, "path")) header.name = *path;
        if (auto size = paxValue(pax, "size")) {
            header.size = *parseDecimalInt(*size);
            if (!isHeaderOnlyType(header.type)) {
                if (header.size < 0) return fail(headerError());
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
        TRY(startSparse(pax, header));
        return std::optional<TarHeader>(std::move(header));
    }
}

Result<std::vector<SparseFragment>> TarReader::readSparseMap1x0() {
    // Decimal numbers, one per line, in whole blocks at the start of the data: the count of
    // fragments, then each fragment's offset and length.
    std::string text;
    size_t lines = 0;
    size_t taken = 0;
    const auto nextNumber = [&]() -> Result<std::optional<int64_t>> {
        while (lines == 0) {
            if (remaining_ < static_cast<int64_t>(kBlockSize)) return fail("tar: unexpected EOF");
            if (text.size() > static_cast<size_t>(kMaxSpecialFileSize)) {
                return fail("tar: header field too long");
            }
            std::array<char, kBlockSize> block{};
            TRY(readExactly(block.data(), block.size()));
            remaining_ -= static_cast<int64_t>(kBlockSize);
            text.append(block.data(), block.size());
            lines += static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
        }
        const size_t end = text.find('\n', taken);
        const std::string_view number = std::string_view(text).substr(taken, end - taken);
        taken = end + 1;
        --lines;
        return parseDecimalInt(number);
    };
    const std::optional<int64_t> count = TRY(nextNumber());
    if (!count || *count < 0 || *count > kMaxSpecialFileSize) return fail(headerError());
    std::vector<SparseFragment> fragments;
    for (int64_t i = 0; i < *count; ++i) {
        const std::optional<int64_t> offset = TRY(nextNumber());
        const std::optional<int64_t> length = TRY(nextNumber());
        if (!offset || !length) return fail(headerError());
        fragments.push_back({*offset, *length});
    }
    return fragments;
}

// A GNU sparse file in a pax archive is read as the regular file it stands for: data where its
// map has fragments, zeros between them, as long as its real size. Any other set of sparse
// records (an unknown version, a name alone) leaves an ordinary entry.
Status TarReader::startSparse(const PaxRecords& pax, TarHeader& header) {
    sparse_.reset();
    const std::string major = paxValue(pax, gnu_sparse::kMajor).value_or("");
    const std::string minor = paxValue(pax, gnu_sparse::kMinor).value_or("");
    bool format1x0 = false;
    if (major == "0" && (minor == "0" || minor == "1")) {
        format1x0 = false;
    } else if (major == "1" && minor == "0") {
        format1x0 = true;
    } else if (!major.empty() || !minor.empty() || !paxValue(pax, gnu_sparse::kMap)) {
        return {};
    }
    if (auto name = paxValue(pax, gnu_sparse::kName)) header.name = *name;
    std::optional<std::string> realSize = paxValue(pax, gnu_sparse::kSize);
    if (!realSize) realSize = paxValue(pax, gnu_sparse::kRealSize);
    if (realSize) {
        const auto size = parseDecimalInt(*realSize);
        if (!size) return fail(headerError());
        header.size = *size;
    }
    std::vector<SparseFragment> fragments =
        format1x0 ? TRY(readSparseMap1x0()) : TRY(parseSparseMap(pax));
    if (isHeaderOnlyType(header.type) || !validFragments(fragments, header.size)) {
        return fail(headerError());
    }
    sparse_ = SparseState{std::move(fragments), header.size, 0, 0};
    return {};
}

int64_t TarReader::holeAhead() const {
    if (!sparse_) return 0;
    const SparseState& s = *sparse_;
    size_t next = s.fragment;
    while (next < s.fragments.size() &&
           s.fragments[next].offset + s.fragments[next].length <= s.position) {
        ++next;
    }
    const int64_t holeEnd = next < s.fragments.size() ? s.fragments[next].offset : s.size;
    return std::max<int64_t>(0, holeEnd - s.position);
}

void TarReader::skipHole(int64_t count) {
    if (sparse_) sparse_->position += std::min(count, holeAhead());
}

Result<size_t> TarReader::readSparse(char* buffer, size_t capacity) {
    SparseState& s = *sparse_;
    if (s.position >= s.size) {
        if (remaining_ > 0) return fail("tar: sparse file contains unreferenced data");
        return size_t{0};
    }
    if (const int64_t hole = holeAhead(); hole > 0) {
        const auto count =
            static_cast<size_t>(std::min<int64_t>(hole, static_cast<int64_t>(capacity)));
        std::memset(buffer, 0, count);
        s.position += static_cast<int64_t>(count);
        return count;
    }
    while (s.fragments[s.fragment].offset + s.fragments[s.fragment].length <= s.position) {
        ++s.fragment;
    }
    const SparseFragment& fragment = s.fragments[s.fragment];
    if (remaining_ == 0) return fail("tar: sparse file references non-existent data");
    const int64_t wanted = std::min({fragment.offset + fragment.length - s.position, remaining_,
                                     static_cast<int64_t>(capacity)});
    const size_t got = TRY(source_(buffer, static_cast<size_t>(wanted)));
    if (got == 0) return fail("tar: unexpected EOF");
    remaining_ -= static_cast<int64_t>(got);
    s.position += static_cast<int64_t>(got);
    return got;
}

Result<size_t> TarReader::read(char* buffer, size_t capacity) {
    if (sparse_) return readSparse(buffer, capacity);
    if (remaining_ == 0) return size_t{0};
    const size_t wanted =
        static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(capacity)));
    const size_t got = TRY(source_(buffer, wanted));
    if (got == 0) return fail("tar: unexpected EOF");
    remaining_ -= static_cast<int64_t>(got);
    return got;
}

}  // namespace vx

#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vx {

namespace unicode_tables {
extern const uint32_t kPrintableRanges[][2];
extern const size_t kPrintableRangeCount;
}  // namespace unicode_tables

namespace {

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Start of the code point that ends at `end` (exclusive), assuming well-formed UTF-8 around it.
size_t previousStart(std::string_view text, size_t end) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return start;
}

}  // namespace

Utf8Step decodeUtf8At(std::string_view text, size_t pos) {
    constexpr Utf8Step kInvalid{0xFFFD, 1, false};
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1, true};
    size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return kInvalid;
    }
    if (pos + length > text.size()) return kInvalid;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return kInvalid;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return kInvalid;
    }
    return {value, length, true};
}

bool isPrintable(char32_t c) {
    if (c == U' ') return true;
    const auto* first = unicode_tables::kPrintableRanges;
    const auto* last = first + unicode_tables::kPrintableRangeCount;
    // The first range that ends at or after c.
    const auto* range = std::lower_bound(
        first, last, static_cast<uint32_t>(c),
        [](const uint32_t(&candidate)[2], uint32_t value) { return candidate[1] < value; });
    return range != last && (*range)[0] <= c;
}

std::string_view trimSpace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Step step = decodeUtf8At(text, begin);
        if (!isUnicodeSpace(step.codePoint)) break;
        begin += step.length;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t start = previousStart(text, end);
        const Utf8Step step = decodeUtf8At(text, start);
        if (start + step.length != end || !isUnicodeSpace(step.codePoint)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

size_t codePointCount(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); ++count) pos += decodeUtf8At(text, pos).length;
    return count;
}

std::string_view firstCodePoints(std::string_view text, size_t count) {
    size_t pos = 0;
    for (size_t seen = 0; seen < count && pos < text.size(); ++seen) {
        pos += decodeUtf8At(text, pos).length;
    }
    return text.substr(0, pos);
}

std::optional<int64_t> parseDecimalInt(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == kMin) return std::nullopt;
    return -value;
}

std::string lowerASCII(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lowerASCII(a) == lowerASCII(b);
}

bool endsWithFoldASCII(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           equalFoldASCII(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view withoutLeadingSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

std::string_view withoutTrailingSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool isTokenChar(char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string formatByteSize(int64_t bytes) {
    constexpr std::string_view kNoBreakSpace = "\u00a0";
    if (bytes < 1024) return fmt::format("{}{}B", std::max<int64_t>(bytes, 0), kNoBreakSpace);
    const char* units[] = {"KB", "MB", "GB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.2f}{}{}", value, kNoBreakSpace, units[unit]);
}

}  // namespace vx

/*
 * Small helpers for text, paths and URL queries, with no shared state beyond constant tables. The
 * UTF-8 functions all go through the private decodeAt, which turns any malformed byte into a
 * one-byte U+FFFD so that scanning always moves forward. The path functions are lexical and built
 * on cleanPath; only absolutePath and makeDirectories touch the file system. randomNonce aborts
 * the process when the OpenSSL random source fails.
 */
#include "util.hpp"

#include <openssl/rand.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Decodes one UTF-8 code point at `pos`; returns its length in bytes (1 for a bad byte) and
// stores the code point (U+FFFD for a bad byte).
size_t decodeAt(std::string_view text, size_t pos, char32_t& out) {
    // The caller must pass pos < text.size(); the byte is read before any bounds check.
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    // The lead byte's high bits give the length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4. A
    // stray continuation byte (10xxxxxx) and 0xF8 or above fall to the else branch.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        out = 0xFFFD;
        return 1;
    }
    // A sequence cut off by the end of the text counts as one bad byte, so the next call resumes
    // at pos + 1.
    if (pos + length > text.size()) {
        out = 0xFFFD;
        return 1;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) {
            out = 0xFFFD;
            return 1;
        }
        // Each continuation byte adds six bits. For "é" (C3 A9) the lead gives 0x03, then (0x03 <<
        // 6) | 0x29 = 0xE9.
        value = (value << 6) | (next & 0x3F);
    }
    out = value;
    return length;
}

// The range in the default case covers U+2000 through U+200A; U+200B is not in it.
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
    // Steps back over at most three continuation bytes, the most a four-byte sequence has. The
    // caller must pass end > 0.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return start;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const size_t length = decodeAt(text, begin, c);
        // A bad byte decodes as U+FFFD, which is not a space, so leading trimming stops there.
        if (!isUnicodeSpace(c)) break;
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t start = previousStart(text, end);
        char32_t c = 0;
        const size_t length = decodeAt(text, start, c);
        // If decoding from the guessed start does not end exactly at `end`, the tail is malformed
        // and trailing trimming stops rather than cutting into it.
        if (start + length != end || !isUnicodeSpace(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

size_t codePointCount(std::string_view text) {
    size_t count = 0;
    // Counts one per decodeAt step, so "aé" gives 2 and a lone 0xFF byte gives 1.
    for (size_t pos = 0; pos < text.size(); ++count) {
        char32_t c = 0;
        pos += decodeAt(text, pos, c);
    }
    return count;
}

// The text must not hold blanks: " 1" and "1 " give nullopt, as do "" and a bare "+" or "-".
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
        // This checks value * 10 - digit >= kMin without overflowing. Division truncates toward
        // zero, which rounds the negative bound up, so the test is exact. "-9223372036854775808"
        // reaches kMin and is accepted.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The positive text "9223372036854775808" also reaches kMin, but its negation does not fit, so
    // it is refused.
    if (value == kMin) return std::nullopt;
    return -value;
}

std::string errnoText(int errorNumber) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return text;
}

// "[::1]:80" gives host "::1" and port "80"; ":80" gives an empty host; "::1:80" is refused
// because the unbracketed host holds a colon. The port may be empty: "h:" gives port "".
bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port) {
    const size_t lastColon = address.rfind(':');
    if (lastColon == std::string_view::npos) return false;
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find(']');
        if (close == std::string_view::npos) return false;
        // The closing bracket must sit right before the last colon.
        if (close + 1 != lastColon) return false;
        host = address.substr(1, close - 1);
        if (host.find_first_of("[]") != std::string_view::npos) return false;
    } else {
        host = address.substr(0, lastColon);
        if (host.find(':') != std::string_view::npos) return false;
        if (host.find_first_of("[]") != std::string_view::npos) return false;
    }
    port = address.substr(lastColon + 1);
    return port.find_first_of("[]") == std::string_view::npos;
}

std::string randomNonce(size_t length) {
    static constexpr std::string_view kAlphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string bytes(length, '\0');
    // RAND_bytes returns 1 on success. An empty nonce never calls it.
    if (length > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) {
        // The system's random source is gone; nothing sensible can be signed without it.
        std::abort();
    }
    // Each random byte is mapped onto the 62-character alphabet by its value modulo 62.
    for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
    return bytes;
}

std::string normalizeTransportVersion(std::string_view version) {
    const std::string_view trimmed = trimSpace(version);
    // The text is trimmed first, so " 1.2 " gives "v1.2" and blank input gives "v".
    if (!trimmed.empty() && trimmed.front() == 'v') return std::string(trimmed);
    return "v" + std::string(trimmed);
}

std::string basename(std::string_view urlLike) {
    const size_t cut = urlLike.find_first_of("?#");
    if (cut != std::string_view::npos) urlLike = urlLike.substr(0, cut);
    const size_t slash = urlLike.rfind('/');
    if (slash != std::string_view::npos) urlLike = urlLike.substr(slash + 1);
    return std::string(urlLike);
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // The <= bound lets the element after the last slash be read: in "a/b" the final pass takes
    // "b" and leaves pos past the end.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        const std::string_view part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        // ".." removes the element before it. With nothing to remove, a relative path keeps the
        // "..", so "a/../../b" gives "../b". A rooted path drops it, so "/../a" gives "/a".
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string cleaned = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) cleaned += '/';
        cleaned += parts[i];
    }
    return cleaned.empty() ? "." : cleaned;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (const auto element : elements) {
        if (element.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += element;
    }
    // When every element is empty the result is "" rather than the "." that cleanPath would give.
    return joined.empty() ? std::string() : cleanPath(joined);
}

bool isWithin(std::string_view root, std::string_view path) {
    const std::string cleanRoot = cleanPath(root);
    const std::string cleanTarget = cleanPath(path);
    if (cleanTarget == cleanRoot) return true;
    // Under the root "/", every absolute path lies within and no relative one does.
    if (cleanRoot == "/") return cleanTarget.front() == '/';
    // The byte after the prefix must be "/", so "/srv/apple" is not within "/srv/app" even though
    // the text starts with it.
    return cleanTarget.size() > cleanRoot.size() &&
           cleanTarget.compare(0, cleanRoot.size(), cleanRoot) == 0 &&
           cleanTarget[cleanRoot.size()] == '/';
}

Result<std::string> absolutePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    char buffer[PATH_MAX];
    // A relative path is appended to the working directory and cleaned, so "../x" run from "/a/b"
    // gives "/a/x".
    if (getcwd(buffer, sizeof buffer) == nullptr) return fail("getwd: " + errnoText(errno));
    return cleanPath(std::string(buffer) + "/" + std::string(path));
}

Status makeDirectories(const std::string& directory) {
    if (directory.empty()) return {};
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Each pass takes the prefix before the next slash, searching from pos + 1 so a leading
        // "/" is skipped. "/a/b" tries "/a", then "/a/b". At npos the whole path is taken and the
        // loop ends.
        pos = directory.find('/', pos + 1);
        const std::string prefix = directory.substr(0, pos);
        if (prefix.empty() || prefix == "/") continue;
        if (::mkdir(prefix.c_str(), 0755) == 0) continue;
        const int mkdirErrno = errno;
        struct stat info {};
        // An existing directory counts as success, which makes the call idempotent. An existing
        // non-directory reports ENOTDIR instead of EEXIST.
        if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return fail("mkdir " + prefix + ": " +
                    errnoText(mkdirErrno == EEXIST ? ENOTDIR : mkdirErrno));
    }
    return {};
}

namespace {

// Returns -1 for any non-hex character, and percentDecode refuses on that.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two hex digits must follow the "%", so a trailing "%" or "%4" makes the whole decode
            // fail.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            decoded.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            decoded.push_back(' ');
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

std::vector<std::string_view> queryPairs(std::string_view query) {
    std::vector<std::string_view> pairs;
    size_t pos = 0;
    // Empty pieces are skipped: "a=1&&b=2&" gives "a=1" and "b=2", and an empty query gives no
    // pairs.
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        if (end > pos) pairs.push_back(query.substr(pos, end - pos));
        pos = end + 1;
    }
    return pairs;
}

std::string lowerASCII(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    // Texts of different sizes are rejected before any lowered copies are made.
    return a.size() == b.size() && lowerASCII(a) == lowerASCII(b);
}

std::string_view withoutLeadingSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

std::string_view withoutTrailingSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// "a b/é" becomes "a+b%2F%C3%A9". Each byte is escaped separately, so multibyte characters become
// one escape per byte.
std::string queryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' ||
                                c == '~';
        if (unreserved) {
            escaped.push_back(c);
        } else if (c == ' ') {
            escaped.push_back('+');
        } else {
            escaped += {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
        }
    }
    return escaped;
}

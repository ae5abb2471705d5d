#include "base/url.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace vx {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isASCIIAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendEscaped(std::string& out, char c) {
    const auto byte = static_cast<unsigned char>(c);
    out += {'%', kUpperHex[byte >> 4], kUpperHex[byte & 0x0F]};
}

}  // namespace

std::string percentEscape(std::string_view text, std::string_view keep, bool keepNonASCII) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const bool nonASCII = static_cast<unsigned char>(c) >= 0x80;
        if (isASCIIAlphanumeric(c) || (nonASCII && keepNonASCII) ||
            keep.find(c) != std::string_view::npos) {
            escaped.push_back(c);
        } else {
            appendEscaped(escaped, c);
        }
    }
    return escaped;
}

std::string queryEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (isASCIIAlphanumeric(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            escaped.push_back(c);
        } else if (c == ' ') {
            escaped.push_back('+');
        } else {
            appendEscaped(escaped, c);
        }
    }
    return escaped;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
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
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        if (end > pos) pairs.push_back(query.substr(pos, end - pos));
        pos = end + 1;
    }
    return pairs;
}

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

std::string basename(std::string_view urlLike) {
    const size_t cut = urlLike.find_first_of("?#");
    if (cut != std::string_view::npos) urlLike = urlLike.substr(0, cut);
    const size_t slash = urlLike.rfind('/');
    if (slash != std::string_view::npos) urlLike = urlLike.substr(slash + 1);
    return std::string(urlLike);
}

std::string redactUserInfo(std::string_view text) {
    std::string redacted;
    size_t copied = 0;
    for (size_t scheme = text.find("://"); scheme != std::string_view::npos;
         scheme = text.find("://", scheme + 3)) {
        const size_t authority = scheme + 3;
        const size_t end = std::min(text.find_first_of("/?#\"' \t\r\n", authority), text.size());
        const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string_view::npos || at < authority) continue;
        const size_t colon = text.find(':', authority);
        if (colon == std::string_view::npos || colon > at) continue;
        redacted.append(text.substr(copied, colon + 1 - copied));
        redacted += "***";
        copied = at;
    }
    redacted.append(text.substr(copied));
    return redacted;
}

URLParts splitURL(std::string_view url) {
    URLParts parts;
    for (const char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) parts.valid = false;
    }
    if (!url.empty() && url.front() == ':') parts.valid = false;
    if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(url.substr(hash + 1));
        url = url.substr(0, hash);
    }
    if (const size_t question = url.find('?'); question != std::string_view::npos) {
        parts.hasQuery = true;
        parts.query = std::string(url.substr(question + 1));
        url = url.substr(0, question);
    }
    parts.beforeQuery = std::string(url);
    if (!percentDecode(parts.beforeQuery, false)) parts.valid = false;
    return parts;
}

std::optional<std::string> urlPath(std::string_view url) {
    const URLParts parts = splitURL(url);
    if (!parts.valid) return std::nullopt;
    std::string_view rest = parts.beforeQuery;
    if (const size_t scheme = rest.find("://");
        scheme != std::string_view::npos &&
        rest.substr(0, scheme).find('/') == std::string_view::npos) {
        rest = rest.substr(scheme + 3);
        const size_t slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    return percentDecode(rest, false);
}

namespace {

// The path of a URL as a request sends it: bytes that may not stand in a request line (blanks,
// quotes, non-ASCII, ...) percent-escaped, escapes already there kept.
std::string escapeRequestPath(std::string_view beforeQuery) {
    size_t pathStart = 0;
    if (const size_t scheme = beforeQuery.find("://"); scheme != std::string_view::npos) {
        pathStart = beforeQuery.find('/', scheme + 3);
        if (pathStart == std::string_view::npos) return std::string(beforeQuery);
    }
    return std::string(beforeQuery.substr(0, pathStart)) +
           percentEscape(beforeQuery.substr(pathStart), "-._~!$&'()*+,;=:@[]/%");
}

}  // namespace

std::string cacheBustedURL(std::string_view url, std::string_view expectedDigest) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return cacheBustedURL(url, expectedDigest, now.count());
}

std::string cacheBustedURL(std::string_view url, std::string_view expectedDigest,
                           int64_t nowNanoseconds) {
    const URLParts parts = splitURL(url);
    if (!parts.valid) return std::string(url);

    std::map<std::string, std::vector<std::string>> query;
    for (const std::string_view pair : queryPairs(parts.query)) {
        if (pair.find(';') != std::string_view::npos) continue;
        const size_t equals = pair.find('=');
        const auto key = percentDecode(pair.substr(0, equals), true);
        const auto value = percentDecode(
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        if (!key || !value) continue;
        query[*key].push_back(*value);
    }
    if (!expectedDigest.empty()) query["sha256"] = {std::string(expectedDigest)};
    query["t"] = {std::to_string(nowNanoseconds)};

    std::string encoded;
    for (const auto& [key, values] : query) {
        for (const auto& value : values) {
            if (!encoded.empty()) encoded += '&';
            encoded += queryEscape(key) + "=" + queryEscape(value);
        }
    }
    std::string result = escapeRequestPath(parts.beforeQuery) + "?" + encoded;
    if (parts.fragment) result += "#" + *parts.fragment;
    return result;
}

}  // namespace vx

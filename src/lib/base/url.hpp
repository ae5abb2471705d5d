#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// Percent-escapes every byte except ASCII letters, digits and the bytes of `keep` (and, when
// asked, the bytes of non-ASCII UTF-8 sequences), with upper-case hexadecimal digits.
std::string percentEscape(std::string_view text, std::string_view keep, bool keepNonASCII = false);

// Form encoding of a query key or value: letters, digits and "-._~" stay, a blank becomes "+",
// every other byte is percent-escaped with upper-case digits.
std::string queryEscape(std::string_view text);

// Percent-decoding; in a form-encoded query "+" stands for a blank. Nothing for a bad escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// The non-empty "name=value" pairs of a URL query, in order.
std::vector<std::string_view> queryPairs(std::string_view query);

// Splits "host:port", "[host]:port" or ":port" by the standard host-and-port syntax: the port
// follows the last colon, and a host holding colons must be in square brackets.
bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port);

// Last path segment of a URL-like text, cut at the first "?" or "#".
std::string basename(std::string_view urlLike);

// The parts of a URL as written; `valid` is false where a URL parser would refuse it.
struct URLParts {
    std::string beforeQuery;  // scheme, authority and path as written
    std::string query;
    std::optional<std::string> fragment;
    bool hasQuery = false;
    bool valid = true;
};
URLParts splitURL(std::string_view url);

// The text with the password of every URL in it ("scheme://user:password@host") replaced by
// "***": for error texts of libraries that quote the URLs they were given.
std::string redactUserInfo(std::string_view text);

// The decoded path of an absolute or relative URL, or nothing when it does not parse.
std::optional<std::string> urlPath(std::string_view url);

// The request URL of a download: the query re-encoded in name order with "sha256" (when a digest
// is expected) and "t" (the current time in nanoseconds) set, so that no cache answers with a
// stale copy. A URL that does not parse is returned unchanged.
std::string cacheBustedURL(std::string_view url, std::string_view expectedDigest);
std::string cacheBustedURL(std::string_view url, std::string_view expectedDigest,
                           int64_t nowNanoseconds);

}  // namespace vx

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view text);

// Number of Unicode code points in UTF-8 text; a byte that starts no valid sequence counts as one.
size_t codePointCount(std::string_view text);

// Parses an optional sign followed by one or more decimal digits, all of the text, into a signed
// 64-bit integer; nullopt when the text is not such a number or does not fit.
std::optional<int64_t> parseDecimalInt(std::string_view text);

// Error text of an errno value, in the C library's own words.
std::string errnoText(int errorNumber);

// Splits "host:port", "[host]:port" or ":port" by the standard host-and-port syntax: the port
// follows the last colon, and a host holding colons must be in square brackets.
bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port);

// `length` characters drawn from the 62 digits and ASCII letters with the system's
// cryptographic random source.
std::string randomNonce(size_t length);

// The version with a leading lower-case "v": "1.2.0" gives "v1.2.0", "v1.2.0" stays.
std::string normalizeTransportVersion(std::string_view version);

// Percent-decoding; in a form-encoded query "+" stands for a blank. Nothing for a bad escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// The non-empty "name=value" pairs of a URL query, in order.
std::vector<std::string_view> queryPairs(std::string_view query);

// Last path segment of a URL-like text, cut at the first "?" or "#".
std::string basename(std::string_view urlLike);

// Lexical path cleaning: repeated separators collapsed, "." elements dropped, ".." elements
// resolved against the element before them; an empty result is ".".
std::string cleanPath(std::string_view path);

// Lexical join: empty elements are skipped, the rest joined with "/" and cleaned.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Whether the cleaned `path` is `root` itself or lies below it (both cleaned, lexically).
bool isWithin(std::string_view root, std::string_view path);

// The absolute, cleaned form of a path, relative ones resolved against the working directory.
Result<std::string> absolutePath(std::string_view path);

// Creates a directory and its missing ancestors with mode 0755 (before the umask).
Status makeDirectories(const std::string& directory);

// ASCII-only case handling, as protocols (headers, JSON keys, file endings) compare letters.
std::string lowerASCII(std::string_view text);
bool equalFoldASCII(std::string_view a, std::string_view b);

// The text without its leading (or trailing) "/" characters.
std::string_view withoutLeadingSlashes(std::string_view text);
std::string_view withoutTrailingSlashes(std::string_view text);

// Form encoding of a query key or value: letters, digits and "-._~" stay, a blank becomes "+",
// every other byte is percent-escaped with upper-case digits.
std::string queryEscape(std::string_view text);

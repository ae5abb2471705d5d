#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Last path segment of a URL-like text, cut at the first "?" or "#".
std::string basename(std::string_view urlLike);

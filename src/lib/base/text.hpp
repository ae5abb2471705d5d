#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// One step through UTF-8 text: the code point at a position and how many bytes it takes. A byte
// that starts no valid sequence is one step of its own and reads as U+FFFD.
struct Utf8Step {
    char32_t codePoint = 0;
    size_t length = 1;
    bool valid = true;
};

// Decodes the sequence at `pos` (which must be inside the text). Overlong forms, surrogates and
// values above U+10FFFF are invalid.
Utf8Step decodeUtf8At(std::string_view text, size_t pos);

// Whether a code point prints as itself: a letter, mark, number, punctuation or symbol of the
// Unicode Character Database, or the ASCII space. Other spaces, controls, format characters,
// surrogates, private use and unassigned code points do not.
bool isPrintable(char32_t c);

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view text);

// Number of Unicode code points in UTF-8 text; a byte that starts no valid sequence counts as one.
size_t codePointCount(std::string_view text);

// The first `count` code points of UTF-8 text, counted as codePointCount counts them.
std::string_view firstCodePoints(std::string_view text, size_t count);

// Parses an optional sign followed by one or more decimal digits, all of the text, into a signed
// 64-bit integer; nullopt when the text is not such a number or does not fit.
std::optional<int64_t> parseDecimalInt(std::string_view text);

// ASCII-only case handling, as protocols (headers, JSON keys, file endings) compare letters.
std::string lowerASCII(std::string_view text);
bool equalFoldASCII(std::string_view a, std::string_view b);
bool endsWithFoldASCII(std::string_view text, std::string_view suffix);

// A character of an HTTP token (method, header name, media type parameter name).
bool isTokenChar(char c);

// The text without its leading (or trailing) "/" characters.
std::string_view withoutLeadingSlashes(std::string_view text);
std::string_view withoutTrailingSlashes(std::string_view text);

// A byte count as the wizard's pages show it: "0 B", "512 B", "1.50 KB", "300.00 MB" (units
// of 1024, two decimals above bytes), with a no-break space between number and unit.
std::string formatByteSize(int64_t bytes);

}  // namespace vx

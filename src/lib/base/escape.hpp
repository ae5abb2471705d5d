#pragma once

#include <string>
#include <string_view>

namespace vx {

// Escapes text for HTML: & < > ' " as entities, a NUL byte as U+FFFD.
std::string htmlEscape(std::string_view text);

// A JSON text made safe to embed in HTML: <, >, & and the line and paragraph separators U+2028,
// U+2029 written as \u escapes. Those characters can only occur inside JSON strings, so the
// substitution never changes what the JSON means.
std::string htmlSafeJSON(std::string_view jsonText);

// The label as a double-quoted string with backslash escapes for what is not printable.
std::string quoteLabel(std::string_view label);

}  // namespace vx

#include "base/escape.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace vx {

std::string htmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            case '"':
                escaped += "&#34;";
                break;
            case '\0':
                // U+FFFD written as its three UTF-8 bytes.
                escaped += "\xEF\xBF\xBD";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string htmlSafeJSON(std::string_view jsonText) {
    constexpr std::string_view kLineSeparator = "\u2028";
    constexpr std::string_view kParagraphSeparator = "\u2029";
    std::string out;
    out.reserve(jsonText.size());
    for (size_t pos = 0; pos < jsonText.size(); ++pos) {
        const std::string_view rest = jsonText.substr(pos);
        // Both separators are three bytes in UTF-8 (E2 80 A8 and E2 80 A9), so one skip serves
        // either: pos advances by two here and by one more in the loop.
        if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
            out += rest.starts_with(kLineSeparator) ? "\\u2028" : "\\u2029";
            pos += kLineSeparator.size() - 1;
            continue;
        }
        switch (jsonText[pos]) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += jsonText[pos];
        }
    }
    return out;
}

std::string quoteLabel(std::string_view label) {
    std::string quoted = "\"";
    for (size_t pos = 0; pos < label.size();) {
        const Utf8Step step = decodeUtf8At(label, pos);
        // A byte that does not start a valid UTF-8 sequence is written as \x with its hex value
        // and skipped alone, so decoding resumes at the very next byte.
        if (!step.valid) {
            quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(label[pos]));
            ++pos;
            continue;
        }
        const char32_t c = step.codePoint;
        const size_t length = step.length;
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\a':
                quoted += "\\a";
                break;
            case '\b':
                quoted += "\\b";
                break;
            case '\f':
                quoted += "\\f";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\v':
                quoted += "\\v";
                break;
            default:
                if (isPrintable(c)) {
                    quoted.append(label.substr(pos, length));
                } else if (c < 0x20 || c == 0x7f) {
                    quoted += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
                } else if (c <= 0xffff) {
                    quoted += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    quoted += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
                }
        }
        pos += length;
    }
    return quoted + "\"";
}

}  // namespace vx

#include "base/escape.hpp"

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

}  // namespace vx

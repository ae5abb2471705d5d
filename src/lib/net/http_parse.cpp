/*
 * Checks and parses the head of an HTTP/1.x request and decodes chunked request bodies.
 * findHeadEnd finds where the head stops, resuming its search through `scanned` as more bytes
 * arrive. parseRequestHead then splits the request line and the header fields, and bodyFraming and
 * wantsKeepAlive read those fields. The parsing functions return a status to answer with (400,
 * 431, 501, 505), or nothing on success. ChunkedDecoder::step takes input piece by piece, moving
 * through size lines, the CR LF after data and trailer lines until Done or Broken; strict CRLF and
 * token rules refuse input that could be read two ways.
 */
#include "net/http_parse.hpp"

#include <cctype>
#include <charconv>

#include "base/text.hpp"
#include "base/url.hpp"

namespace vx {

namespace {

// Empty text is never a token, so an empty method or header name is refused.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

bool isBlankChar(char c) {
    return c == ' ' || c == '\t';
}

// Only space and tab are stripped, the optional whitespace around a value; any other control byte
// stays for isFieldValue to reject.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlankChar(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlankChar(text.back())) text.remove_suffix(1);
    return text;
}

// A field value holds visible characters, blanks and obs-text; no other control byte.
bool isFieldValue(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
    }
    return true;
}

// Splits "name: value" and checks both; false for anything that is not a header field.
bool parseFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
    // The name ends at the first colon, so a value may hold colons: "Host: a:80" gives "Host" and
    // "a:80". A blank before the colon makes isToken fail.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    name = line.substr(0, colon);
    value = trimBlanks(line.substr(colon + 1));
    return isToken(name) && isFieldValue(value);
}

// Whether a comma-separated header value lists the token, in any case.
bool listsToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        // Without a comma, substr(0, npos) takes the whole rest, so the last element is checked
        // before the loop breaks: "Keep-Alive , close" tests "Keep-Alive", then "close".
        if (equalFoldASCII(trimBlanks(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// "HTTP/" DIGIT "." DIGIT, the only shape a version may have.
bool isVersionSyntax(std::string_view version) {
    // The size of exactly 8 turns away "HTTP/1.10". A well-formed "HTTP/2.0" passes here and gets
    // 505 from the caller.
    return version.size() == 8 && version.starts_with("HTTP/") && std::isdigit(version[5]) &&
           version[6] == '.' && std::isdigit(version[7]);
}

// The request target's path and query; false for a target no route can take.
bool splitTarget(HttpRequest& request) {
    std::string_view target = request.target;
    // CONNECT and "*" targets keep the raw target as the path, with no decoding or query split.
    if (request.method == "CONNECT" || target == "*") {
        request.path = request.target;
        return true;
    }
    if (!target.starts_with('/')) {
        const size_t scheme = target.find("://");
        if (scheme == std::string_view::npos ||
            (!equalFoldASCII(target.substr(0, scheme), "http") &&
             !equalFoldASCII(target.substr(0, scheme), "https"))) {
            return false;
        }
        const size_t slash = target.find_first_of("/?", scheme + 3);
        target = slash == std::string_view::npos ? "/" : target.substr(slash);
        if (target.starts_with('?')) target = "/";
    }
    // The query stays encoded; only the path is percent-decoded, and a path that fails to decode
    // refuses the request.
    const size_t question = target.find('?');
    if (question != std::string_view::npos)
        request.query = std::string(target.substr(question + 1));
    auto decoded = percentDecode(target.substr(0, question), false);
    if (!decoded) return false;
    request.path = std::move(*decoded);
    if (request.path.empty()) request.path.push_back('/');
    return true;
}

// Takes the next CRLF-terminated line off `text`; false when the line ends in a bare LF or holds
// a CR of its own, either of which a proxy in front may read differently.
bool takeLine(std::string_view& text, std::string_view& line) {
    const size_t lf = text.find('\n');
    // lf == 0 leaves no room for a CR, so a lone "\n" is refused like any bare LF.
    if (lf == std::string_view::npos || lf == 0 || text[lf - 1] != '\r') return false;
    line = text.substr(0, lf - 1);
    text.remove_prefix(lf + 1);
    return line.find('\r') == std::string_view::npos;
}

bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

size_t skipBlanks(std::string_view text, size_t at) {
    while (at < text.size() && isBlankChar(text[at])) ++at;
    return at;
}

size_t skipToken(std::string_view text, size_t at) {
    while (at < text.size() && isTokenChar(text[at])) ++at;
    return at;
}

// A quoted-string starting at `at` (its opening quote); the offset after the closing quote, or
// nothing when it is unbalanced or holds a byte a quoted-string may not.
std::optional<size_t> skipQuoted(std::string_view text, size_t at) {
    // Tab and every byte from 0x20 up except DEL are allowed, obs-text included. A backslash must
    // be followed by one more allowed byte.
    const auto allowed = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '\t' || (byte >= 0x20 && byte != 0x7f);
    };
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') return at + 1;
        if (c == '\\') {
            if (++at == text.size() || !allowed(text[at])) return std::nullopt;
            continue;
        }
        if (!allowed(c)) return std::nullopt;
    }
    return std::nullopt;
}

// chunk-ext = *( BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] ), ext-val = token / quoted-string.
bool isChunkExtensions(std::string_view text) {
    // Empty text, meaning no extensions, is accepted. Tracing "; ext=\"v\"": ';' at 0, name "ext"
    // ends at 5, '=' at 5, and the quoted value ends at 9, the end of the text.
    size_t at = 0;
    while (at < text.size()) {
        // Blanks are allowed only where a ";" or "=" follows them.
        at = skipBlanks(text, at);
        if (at == text.size() || text[at] != ';') return false;
        at = skipBlanks(text, at + 1);
        const size_t nameEnd = skipToken(text, at);
        if (nameEnd == at) return false;
        at = nameEnd;
        const size_t equals = skipBlanks(text, at);
        // An extension without "=" ends at its name, and the next pass then requires a ';'.
        if (equals == text.size() || text[equals] != '=') continue;
        at = skipBlanks(text, equals + 1);
        if (at < text.size() && text[at] == '"') {
            const auto end = skipQuoted(text, at);
            if (!end) return false;
            at = *end;
            continue;
        }
        const size_t valueEnd = skipToken(text, at);
        if (valueEnd == at) return false;
        at = valueEnd;
    }
    return true;
}

}  // namespace

// Returns the first match in any case; an absent header gives "", the same as an empty value.
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFoldASCII(key, name)) return value;
    }
    return "";
}

std::optional<size_t> findHeadEnd(std::string_view buffer, size_t& scanned) {
    // Resume where the last search ended, less what a line end cut in two may have left.
    const size_t from = scanned > 2 ? scanned - 2 : 0;
    const size_t crlf = buffer.find("\n\r\n", from);
    const size_t lf = buffer.find("\n\n", from);
    // The earlier of "\n\r\n" and "\n\n" ends the head. The returned offset is just past it, and
    // `scanned` is reset for the next message.
    const size_t end = std::min(crlf, lf);
    if (end == std::string_view::npos) {
        scanned = buffer.size();
        return std::nullopt;
    }
    scanned = 0;
    return end + (end == crlf ? 3 : 2);
}

std::optional<int> parseRequestHead(std::string_view head, HttpRequest& request,
                                    size_t maxHeaders) {
    std::string_view requestLine;
    if (!takeLine(head, requestLine)) return 400;
    const size_t firstSpace = requestLine.find(' ');
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    // When firstSpace is npos, firstSpace + 1 wraps to 0. The npos checks here still refuse a line
    // without two spaces.
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return 400;
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    const std::string_view version = requestLine.substr(secondSpace + 1);
    // A target containing a space shifts the split: "GET /a b HTTP/1.1" leaves "b HTTP/1.1" as the
    // version, which is refused.
    if (!isToken(request.method) || request.target.empty()) return 400;
    for (const char c : request.target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 400;
    }
    if (!isVersionSyntax(version)) return 400;
    if (version == "HTTP/1.1") {
        request.minorVersion = 1;
    } else if (version == "HTTP/1.0") {
        request.minorVersion = 0;
    } else {
        return 505;
    }
    while (!head.empty()) {
        std::string_view line;
        std::string_view name;
        std::string_view value;
        if (!takeLine(head, line) || !parseFieldLine(line, name, value)) return 400;
        // The check comes before emplace_back, so exactly maxHeaders fields are accepted and one
        // more gives 431.
        if (request.headers.size() == maxHeaders) return 431;
        request.headers.emplace_back(name, value);
    }
    if (!splitTarget(request)) return 400;
    return std::nullopt;
}

std::optional<int> bodyFraming(const HttpRequest& request, BodyFraming& framing) {
    std::optional<std::string_view> length;
    bool transferEncoding = false;
    for (const auto& [name, value] : request.headers) {
        if (equalFoldASCII(name, "Transfer-Encoding")) {
            // Any coding other than one "chunked" header is answered 501, and so is a second
            // Transfer-Encoding header.
            if (transferEncoding || !equalFoldASCII(value, "chunked")) return 501;
            transferEncoding = true;
        } else if (equalFoldASCII(name, "Content-Length")) {
            // A repeated Content-Length with identical text is accepted; differing values are
            // refused.
            if (length && *length != value) return 400;
            length = value;
        }
    }
    if (transferEncoding) {
        // A body delimited two ways is how requests are smuggled past proxies.
        if (length || request.minorVersion == 0) return 400;
        framing.kind = BodyFraming::Kind::Chunked;
        return std::nullopt;
    }
    if (!length) return std::nullopt;
    uint64_t size = 0;
    const auto [end, error] =
        std::from_chars(length->data(), length->data() + length->size(), size);
    // from_chars accepts no sign or blanks, and it reports overflow as an error, so "12a", "+5"
    // and a value beyond uint64 all give 400.
    if (length->empty() || error != std::errc() || end != length->data() + length->size()) {
        return 400;
    }
    // Content-Length: 0 leaves `framing` as it was, the same as having no body.
    if (size > 0) {
        framing.kind = BodyFraming::Kind::Length;
        framing.length = size;
    }
    return std::nullopt;
}

bool wantsKeepAlive(const HttpRequest& request) {
    // HTTP/1.1 keeps the connection by default and 1.0 only with keep-alive. A close in any
    // Connection header wins over keep-alive.
    bool keepAlive = request.minorVersion >= 1;
    for (const auto& [name, value] : request.headers) {
        if (!equalFoldASCII(name, "Connection")) continue;
        if (listsToken(value, "close")) return false;
        if (listsToken(value, "keep-alive")) keepAlive = true;
    }
    return keepAlive;
}

size_t ChunkedDecoder::step(std::string_view input) {
    // The CR and LF after chunk data are each consumed as one byte. input.front() needs a
    // non-empty input.
    if (state_ == State::DataCR || state_ == State::DataLF) {
        const char expected = state_ == State::DataCR ? '\r' : '\n';
        if (input.front() != expected) {
            state_ = State::Broken;
            return 0;
        }
        state_ = state_ == State::DataCR ? State::DataLF : State::SizeLine;
        return 1;
    }
    // A line: SizeLine or TrailerLine. It is kept whole (up to its limit) until its LF.
    const size_t limit = state_ == State::SizeLine ? kMaxLine + 1  // + the CR before the LF
                                                   : kMaxTrailerBytes - trailerBytes_;
    const size_t lf = input.find('\n');
    const size_t take = lf == std::string_view::npos ? input.size() : lf;
    if (line_.size() + take > limit) {
        state_ = State::Broken;
        return 0;
    }
    line_.append(input.substr(0, take));
    // Without an LF, the bytes wait in line_ and all of them count as consumed.
    if (lf == std::string_view::npos) return take;
    if (line_.empty() || line_.back() != '\r') {
        state_ = State::Broken;
        // A bare LF breaks the stream; the LF itself is not counted as consumed.
        return take;
    }
    line_.pop_back();
    if (state_ == State::SizeLine) {
        endSizeLine();
    } else {
        trailerBytes_ += line_.size() + 2;
        endTrailerLine();
    }
    line_.clear();
    return take + 1;
}

void ChunkedDecoder::endSizeLine() {
    const std::string_view line = line_;
    size_t digits = 0;
    while (digits < line.size() && isHexDigit(line[digits])) ++digits;
    uint64_t size = 0;
    // "1a;x=y" gives 26 bytes of data and the extensions ";x=y". A size that overflows 64 bits is
    // an error and breaks the stream.
    const auto [end, error] = std::from_chars(line.data(), line.data() + digits, size, 16);
    if (digits == 0 || error != std::errc() || line.find('\r') != std::string_view::npos ||
        !isChunkExtensions(line.substr(digits))) {
        state_ = State::Broken;
        return;
    }
    remaining_ = size;
    // A zero-size chunk is the last one, so trailer lines follow it.
    state_ = size == 0 ? State::TrailerLine : State::Data;
}

void ChunkedDecoder::endTrailerLine() {
    // The empty line ends the trailer section. Earlier trailer fields are only checked, never
    // stored.
    if (line_.empty()) {
        state_ = State::Done;
        return;
    }
    std::string_view name;
    std::string_view value;
    if (line_.find('\r') != std::string::npos || !parseFieldLine(line_, name, value)) {
        state_ = State::Broken;
    }
}

}  // namespace vx

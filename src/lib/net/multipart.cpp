/*
 * Parses multipart/form-data bodies piece by piece, and parses parameterised header values. The
 * constructor takes the boundary from the Content-Type. feed() buffers each piece, and parse()
 * drives the stages (preamble, part headers, part data, epilogue) as far as the buffer allows,
 * keeping back only a possible partial delimiter. Text parts collect into fields_ under the
 * limits. Any error moves to Failed and frees the buffer, and finish() then reports the fields or
 * that error.
 */
#include "net/multipart.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace vx {

namespace {

constexpr std::string_view kTooLarge = "multipart: message too large";
// Blanks allowed between a boundary and its line end; more than this is no delimiter.
constexpr size_t kMaxBoundaryPadding = 1024;

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

std::string_view skipBlanks(std::string_view text) {
    while (!text.empty() && isSpaceOrTab(text.front())) text.remove_prefix(1);
    return text;
}

// A quoted string at the start of `text` (which begins with the quote); the rest follows it.
std::optional<std::string> takeQuoted(std::string_view& text) {
    std::string value;
    // Starts at 1 to step over the opening quote, and a backslash takes the next character as it
    // is, so "a\"b" yields a"b. Without a closing quote it returns nullopt and leaves `text`
    // unchanged.
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            text.remove_prefix(i + 1);
            return value;
        }
        if (c == '\\' && i + 1 < text.size()) c = text[++i];
        value.push_back(c);
    }
    return std::nullopt;
}

}  // namespace

// The main value is what precedes the first ';', trimmed and lower-cased; then `; name=value`
// pairs follow, each value quoted or running up to the next ';' or blank. For `form-data;
// name="x"; filename=a.txt` this gives form-data with name=x and filename=a.txt. Names are
// lower-cased before the duplicate check, so `Name` and `name` together fail.
Result<HeaderParams> parseHeaderParams(std::string_view header) {
    HeaderParams parsed;
    const size_t semicolon = header.find(';');
    parsed.value = lowerASCII(trimSpace(header.substr(0, semicolon)));
    if (parsed.value.empty()) return fail("mime: no media type");
    std::string_view rest = semicolon == std::string_view::npos ? "" : header.substr(semicolon);
    while (true) {
        rest = skipBlanks(rest);
        if (rest.empty()) return parsed;
        if (rest.front() != ';') return fail("mime: expected token after slash");
        rest = skipBlanks(rest.substr(1));
        if (rest.empty()) return parsed;  // a trailing semicolon
        size_t nameEnd = 0;
        while (nameEnd < rest.size() && isTokenChar(rest[nameEnd])) ++nameEnd;
        if (nameEnd == 0 || nameEnd >= rest.size() || rest[nameEnd] != '=') {
            return fail("mime: invalid media parameter");
        }
        std::string name = lowerASCII(rest.substr(0, nameEnd));
        rest.remove_prefix(nameEnd + 1);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            auto quoted = takeQuoted(rest);
            if (!quoted) return fail("mime: invalid media parameter");
            value = std::move(*quoted);
        } else {
            size_t end = 0;
            while (end < rest.size() && rest[end] != ';' && !isSpaceOrTab(rest[end])) ++end;
            value = std::string(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        if (!parsed.params.emplace(std::move(name), std::move(value)).second) {
            return fail("mime: duplicate parameter name");
        }
    }
}

MultipartFormParser::MultipartFormParser(std::string_view contentType, MultipartLimits limits)
    : limits_(limits) {
    const auto mediaType = parseHeaderParams(contentType);
    if (!mediaType || mediaType->value != "multipart/form-data") {
        failWith("request Content-Type isn't multipart/form-data");
        return;
    }
    const auto boundary = mediaType->params.find("boundary");
    if (boundary == mediaType->params.end() || boundary->second.empty()) {
        failWith("no multipart boundary param in Content-Type");
        return;
    }
    // The CRLF is part of the delimiter, so a part's data never includes the line break before the
    // next boundary.
    delimiter_ = "\r\n--" + boundary->second;
    // The first boundary may open the body without a line break before it.
    buffer_ = "\r\n";
}

// Only the first error is kept; freeing the buffer and pending value leaves a failed parser
// holding almost nothing while the rest of the body is dropped.
void MultipartFormParser::failWith(std::string message) {
    if (stage_ == Stage::Failed) return;
    stage_ = Stage::Failed;
    error_ = std::move(message);
    buffer_.clear();
    buffer_.shrink_to_fit();
    partValue_.clear();
}

void MultipartFormParser::feed(std::string_view data) {
    // Bytes after the closing delimiter are ignored too. The body size is counted before
    // buffering, so a piece that crosses maxBodyBytes fails without being stored.
    if (stage_ == Stage::Failed || stage_ == Stage::Epilogue) return;
    bodyBytes_ += data.size();
    if (bodyBytes_ > limits_.maxBodyBytes) {
        failWith("http: request body too large");
        return;
    }
    buffer_.append(data);
    parse();
}

// Preamble means no delimiter was ever seen; PartHeaders or PartData means the body ended inside a
// part.
Result<FormValues> MultipartFormParser::finish() {
    switch (stage_) {
        case Stage::Failed:
            return fail(error_);
        case Stage::Preamble:
            return fail("multipart: NextPart: EOF");
        case Stage::PartHeaders:
        case Stage::PartData:
            return fail("unexpected EOF");
        case Stage::Epilogue:
            break;
    }
    return std::move(fields_);
}

void MultipartFormParser::parse() {
    // Each handler returns true when it consumed bytes or changed stage and may go on, and false
    // when it needs more bytes or reached Epilogue.
    bool progressed = true;
    while (progressed) {
        switch (stage_) {
            case Stage::Preamble:
                progressed = parsePreamble();
                break;
            case Stage::PartHeaders:
                progressed = parseHeaders();
                break;
            case Stage::PartData:
                progressed = parseData();
                break;
            case Stage::Epilogue:
            case Stage::Failed:
                return;
        }
    }
}

// `after` is set only for NextPart, just past the line end. With boundary abc and buffer
// `\r\n--abc  \r\nX` at 0, next starts at 7, skips two blanks to 9, finds CRLF and sets after to
// 11. NeedMore is returned whenever the bytes needed to decide have not arrived.
MultipartFormParser::Delimiter MultipartFormParser::classifyDelimiter(size_t at,
                                                                      size_t& after) const {
    size_t next = at + delimiter_.size();
    if (buffer_.size() < next + 2) return Delimiter::NeedMore;
    if (buffer_[next] == '-' && buffer_[next + 1] == '-') return Delimiter::Closing;
    const size_t paddingEnd = next + kMaxBoundaryPadding;
    while (next < buffer_.size() && isSpaceOrTab(buffer_[next])) {
        if (next == paddingEnd) return Delimiter::NotADelimiter;
        ++next;
    }
    if (buffer_.size() < next + 2) return Delimiter::NeedMore;
    if (buffer_[next] != '\r' || buffer_[next + 1] != '\n') return Delimiter::NotADelimiter;
    after = next + 2;
    return Delimiter::NextPart;
}

bool MultipartFormParser::parsePreamble() {
    const size_t at = buffer_.find(delimiter_);
    if (at == std::string::npos) {
        // Keep what could be the start of a delimiter cut by the end of this piece.
        const size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
        // With a 7-byte delimiter such as \r\n--abc the last 6 bytes stay, enough to complete a
        // match with the next piece.
        buffer_.erase(0, buffer_.size() - keep);
        return false;
    }
    size_t after = 0;
    switch (classifyDelimiter(at, after)) {
        case Delimiter::NeedMore:
            buffer_.erase(0, at);
            return false;
        case Delimiter::NotADelimiter:
            // Dropping only its first byte makes the next search skip this false match while still
            // finding any real delimiter after it.
            buffer_.erase(0, at + 1);
            return true;
        case Delimiter::Closing:
            stage_ = Stage::Epilogue;
            buffer_.clear();
            return false;
        case Delimiter::NextPart:
            buffer_.erase(0, after);
            stage_ = Stage::PartHeaders;
            return true;
    }
    return false;
}

bool MultipartFormParser::parseHeaders() {
    // A blank line right after the delimiter is a part with no headers; with no name it is read
    // but not kept.
    if (buffer_.starts_with("\r\n")) {
        buffer_.erase(0, 2);
        beginPart("");
        return stage_ != Stage::Failed;
    }
    // Headers that arrive in small pieces are searched once: the search resumes where the last
    // one ended, less what a line end cut in two may have left.
    const size_t from = headersScanned_ > 3 ? headersScanned_ - 3 : 0;
    const size_t end = buffer_.find("\r\n\r\n", from);
    // A header block that is found but longer than maxPartHeaderBytes fails at once, since the
    // buffer then exceeds the limit too.
    if (end == std::string::npos || end + 2 > limits_.maxPartHeaderBytes) {
        headersScanned_ = buffer_.size();
        if (buffer_.size() > limits_.maxPartHeaderBytes) failWith(std::string(kTooLarge));
        return false;
    }
    const std::string headers = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    headersScanned_ = 0;
    beginPart(headers);
    return stage_ != Stage::Failed;
}

void MultipartFormParser::beginPart(std::string_view headers) {
    // Counted before the headers are read, so parts that are skipped count toward maxParts as
    // well.
    if (++parts_ > limits_.maxParts) {
        failWith(std::string(kTooLarge));
        return;
    }
    partName_.clear();
    partValue_.clear();
    partKept_ = false;
    bool isFile = false;
    // Each line ends with CRLF, including the last one kept by parseHeaders(). Lines starting with
    // a blank are refused, not folded, and only Content-Disposition is read.
    while (!headers.empty()) {
        const size_t lineEnd = headers.find("\r\n");
        const std::string_view line = headers.substr(0, lineEnd);
        headers.remove_prefix(lineEnd + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || isSpaceOrTab(line.front())) {
            failWith("malformed MIME header line: " + std::string(line));
            return;
        }
        if (!equalFoldASCII(line.substr(0, colon), "Content-Disposition")) continue;
        // A disposition that does not parse names no field: the part is skipped.
        const auto disposition = parseHeaderParams(line.substr(colon + 1));
        if (!disposition || disposition->value != "form-data") continue;
        const auto& params = disposition->params;
        if (const auto name = params.find("name"); name != params.end()) partName_ = name->second;
        isFile = params.contains("filename") || params.contains("filename*");
    }
    // Only a named text field whose name was not seen before is kept, which makes the first value
    // of a repeated name win.
    partKept_ = !partName_.empty() && !isFile && !fields_.contains(partName_);
    stage_ = Stage::PartData;
}

void MultipartFormParser::keepData(std::string_view data) {
    // fieldBytes_ sums every kept value, so maxFieldBytes bounds all fields together.
    if (!partKept_ || data.empty()) return;
    fieldBytes_ += data.size();
    if (fieldBytes_ > limits_.maxFieldBytes) {
        failWith(std::string(kTooLarge));
        return;
    }
    partValue_.append(data);
}

bool MultipartFormParser::parseData() {
    const size_t at = buffer_.find(delimiter_);
    if (at == std::string::npos) {
        const size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
        keepData(std::string_view(buffer_).substr(0, buffer_.size() - keep));
        if (stage_ != Stage::Failed) buffer_.erase(0, buffer_.size() - keep);
        return false;
    }
    size_t after = 0;
    const Delimiter found = classifyDelimiter(at, after);
    // For a false match its leading '\r' is data and the search moves past it. For a real or
    // possible delimiter, the data ends just before its CRLF.
    const size_t dataEnd = found == Delimiter::NotADelimiter ? at + 1 : at;
    keepData(std::string_view(buffer_).substr(0, dataEnd));
    if (stage_ == Stage::Failed) return false;
    if (found == Delimiter::NeedMore || found == Delimiter::NotADelimiter) {
        buffer_.erase(0, dataEnd);
        return found == Delimiter::NotADelimiter;
    }
    // The value is stored only at the part's closing delimiter, so a part cut short never enters
    // fields_.
    if (partKept_) fields_.emplace(partName_, std::move(partValue_));
    partValue_.clear();
    if (found == Delimiter::Closing) {
        stage_ = Stage::Epilogue;
        buffer_.clear();
        return false;
    }
    buffer_.erase(0, after);
    stage_ = Stage::PartHeaders;
    return true;
}

}  // namespace vx

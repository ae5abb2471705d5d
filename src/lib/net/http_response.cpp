/*
 * Builds the server's replies and the bytes that carry them. A handler fills an HttpResponse with
 * a fixed body or a stream producer. responseFraming then decides from the request, the response
 * and whether the server is stopping if the body is streamed, chunked, or followed by a close.
 * serializeResponse writes the status line and headers to match that framing, adding a fixed body,
 * and chunkOf frames each piece of a streamed body.
 */
#include "net/http_response.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace vx {

namespace {

// Any status not listed gets the generic phrase "Status", so the status line always has a reason.
const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Status";
    }
}

}  // namespace

void HttpResponse::setHeader(std::string_view name, std::string value) {
    // Case-insensitive removal keeps "content-type" and "Content-Type" from both going out; the
    // new value goes last.
    std::erase_if(headers,
                  [name](const auto& header) { return equalFoldASCII(header.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::setContent(std::string content, std::string_view contentType) {
    body = std::move(content);
    // Clearing `stream` matters because a set stream takes precedence over `body` in the framing.
    stream = nullptr;
    setHeader("Content-Type", std::string(contentType));
}

void HttpResponse::setStream(std::string_view contentType,
                             std::function<void(StreamWriter&)> producer) {
    body.clear();
    stream = std::move(producer);
    setHeader("Content-Type", std::string(contentType));
}

HttpResponse plainResponse(int status) {
    HttpResponse response;
    response.status = status;
    response.setContent(fmt::format("{} {}", status, reasonPhrase(status)),
                        "text/plain; charset=utf-8");
    return response;
}

ResponseFraming responseFraming(const HttpRequest& request, const HttpResponse& response,
                                bool serverStopping) {
    ResponseFraming framing;
    // A HEAD reply never runs its producer.
    framing.streamed = static_cast<bool>(response.stream) && request.method != "HEAD";
    // An HTTP/1.0 client reads a streamed body up to the end of the connection.
    framing.chunked = framing.streamed && request.minorVersion >= 1;
    // An HTTP/1.0 streamed body can only end when the connection closes, so such a reply always
    // closes.
    framing.close =
        !wantsKeepAlive(request) || serverStopping || (framing.streamed && !framing.chunked);
    return framing;
}

std::string serializeResponse(const HttpRequest& request, const HttpResponse& response,
                              const ResponseFraming& framing) {
    const bool head = request.method == "HEAD";
    std::string wire =
        fmt::format("HTTP/1.1 {} {}\r\n", response.status, reasonPhrase(response.status));
    bool connectionHeader = false;
    for (const auto& [name, value] : response.headers) {
        // The framing alone decides these headers, so a handler's own value can never contradict
        // the body sent.
        if (equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding")) {
            continue;
        }
        if (equalFoldASCII(name, "Connection")) {
            connectionHeader = true;
            continue;
        }
        wire += fmt::format("{}: {}\r\n", name, value);
    }
    if (framing.chunked) {
        wire += "Transfer-Encoding: chunked\r\n";
    } else if (!framing.streamed && !(head && response.stream)) {
        wire += fmt::format("Content-Length: {}\r\n", response.body.size());
    }
    if (framing.close) {
        wire += "Connection: close\r\n";
    } else if (connectionHeader || request.minorVersion == 0) {
        wire += "Connection: keep-alive\r\n";
    }
    wire += "\r\n";
    if (!head && !framing.streamed) wire += response.body;
    return wire;
}

std::string chunkOf(std::string_view data) {
    // For example, 255 bytes give "ff\r\n", then the data, then "\r\n". Empty data would produce
    // "0\r\n\r\n", the same bytes as kLastChunk, which ends the body.
    std::string framed = fmt::format("{:x}\r\n", data.size());
    framed.append(data);
    framed.append("\r\n");
    return framed;
}

}  // namespace vx

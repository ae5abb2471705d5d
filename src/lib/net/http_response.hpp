#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "net/http_parse.hpp"

namespace vx {

// The body of a streamed response, handed to the connection as it is produced.
class StreamWriter {
  public:
    virtual ~StreamWriter() = default;
    // Queues the bytes for the client without waiting; false when the client is gone or has
    // let too much go unread.
    virtual bool write(std::string_view data) = 0;
    // Whether the client is still connected. Never blocks.
    virtual bool connected() = 0;
};

class HttpResponse {
  public:
    int status = 200;
    HttpHeaders headers;
    std::string body;
    // When set, the body is produced piecewise by this function instead of `body`.
    std::function<void(StreamWriter&)> stream;

    // Replaces every header of that name.
    void setHeader(std::string_view name, std::string value);
    void setContent(std::string content, std::string_view contentType);
    void setStream(std::string_view contentType, std::function<void(StreamWriter&)> producer);
};

// The server's own answer: "400 Bad Request" and the like as plain text.
HttpResponse plainResponse(int status);

// How a response goes on the wire for this request.
struct ResponseFraming {
    bool streamed = false;  // the body comes from `stream`
    bool chunked = false;   // ... framed as chunks (HTTP/1.1); else it ends with the connection
    bool close = false;     // the connection ends after this response
};
ResponseFraming responseFraming(const HttpRequest& request, const HttpResponse& response,
                                bool serverStopping);

// The status line and headers, and for a fixed body the body too.
std::string serializeResponse(const HttpRequest& request, const HttpResponse& response,
                              const ResponseFraming& framing);

// One piece of a chunked body.
std::string chunkOf(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace vx

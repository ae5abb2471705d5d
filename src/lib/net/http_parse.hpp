#pragma once

// HTTP/1.1 request framing (RFC 9112, strict reading), with no sockets: the request head, how
// the body is delimited, and a chunked-body decoder. The server feeds them bytes as they arrive;
// tests feed them whole and in every split.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as its head arrived.
struct HttpRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // the target's path, percent-decoded; the path of an absolute-form target
    std::string query;   // the target's query, undecoded, without "?"
    int minorVersion = 1;  // HTTP/1.x
    HttpHeaders headers;

    // The first value of the header, by a case-insensitive name; empty when absent.
    std::string header(std::string_view name) const;
};

// Where the head that starts `buffer` ends: the offset of its first body byte, or nothing while
// the blank line has not arrived. `scanned` carries how far earlier calls searched, so a head
// that arrives a byte at a time is searched once. A bare LF is found here too, so that the head
// is refused by parseRequestHead instead of waiting for a CRLF that never comes.
std::optional<size_t> findHeadEnd(std::string_view buffer, size_t& scanned);

// Parses a request head (request line and header lines up to and including the last line's end,
// without the blank line). Returns nothing when it is well formed, else the status of the
// server's answer (400, 431 for more than `maxHeaders` headers, 505 for another HTTP version).
std::optional<int> parseRequestHead(std::string_view head, HttpRequest& request, size_t maxHeaders);

struct BodyFraming {
    enum class Kind { None, Length, Chunked };
    Kind kind = Kind::None;
    uint64_t length = 0;  // of a Length body
};

// How the request's body is delimited; the status of the server's answer when that is unclear
// (two delimitations, a length that is no number) or unsupported (501 for other codings).
std::optional<int> bodyFraming(const HttpRequest& request, BodyFraming& framing);

// Whether the connection stays open after the reply: "close" in any token of any Connection
// header ends it; HTTP/1.0 keeps it only when asked to.
bool wantsKeepAlive(const HttpRequest& request);

// Decodes a chunked body as it arrives. Chunk-size lines are hex digits, then optional
// extensions (`;name[=token|"quoted"]`, blanks allowed only around `;` and `=`), then CRLF; the
// trailer section is checked as header fields and dropped. Limits apply to what a line holds,
// not to how TCP split it, so the same bytes are refused or accepted in every segmentation.
class ChunkedDecoder {
  public:
    static constexpr size_t kMaxLine = 4096;
    static constexpr size_t kMaxTrailerBytes = size_t{64} << 10;

    enum class State {
        SizeLine,     // reading "hex[;ext...]" up to its CRLF
        Data,         // passing `remaining` bytes of chunk data through
        DataCR,       // the CR after a chunk's data
        DataLF,       // the LF after it
        TrailerLine,  // reading a trailer field line, or the blank line that ends the body
        Done,
        Broken,
    };

    // Consumes bytes of `input` up to the end of the body, handing each run of chunk data to
    // `sink` as a view into `input`. Returns how many bytes it took; bytes after the body are
    // left for the next request.
    template <typename Sink>
    size_t feed(std::string_view input, Sink&& sink) {
        size_t used = 0;
        while (used < input.size() && state_ != State::Done && state_ != State::Broken) {
            if (state_ == State::Data) {
                const size_t take =
                    static_cast<size_t>(std::min<uint64_t>(remaining_, input.size() - used));
                sink(input.substr(used, take));
                used += take;
                remaining_ -= take;
                if (remaining_ == 0) state_ = State::DataCR;
                continue;
            }
            used += step(input.substr(used));
        }
        return used;
    }

    State state() const { return state_; }
    bool done() const { return state_ == State::Done; }
    bool broken() const { return state_ == State::Broken; }

  private:
    // Consumes framing bytes (everything but chunk data); returns how many.
    size_t step(std::string_view input);
    void endSizeLine();
    void endTrailerLine();

    State state_ = State::SizeLine;
    uint64_t remaining_ = 0;
    std::string line_;  // the line being read, without its LF
    size_t trailerBytes_ = 0;
};

}  // namespace vx

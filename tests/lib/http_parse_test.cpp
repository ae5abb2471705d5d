/*
 * Tests ChunkedDecoder and the request-head parser against fixed inputs. decode feeds a
 * ChunkedDecoder the way a connection buffer would, keeping unconsumed bytes in front of the next
 * piece. The chunked test compares every segmentation, each piece size up to 40 and each two-way
 * cut, with a single whole feed, so acceptance, body and consumed length cannot depend on how
 * bytes arrive. The request-head tests call parseRequestHead for its refusal status and
 * wantsKeepAlive for what it derives from an accepted head.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/http_parse.hpp"

using namespace vx;

namespace {

// Outcome of one decode run; the defaulted equality lets a segmented run be compared with the
// whole-input run field by field.
struct Decoded {
    std::string body;
    bool done = false;
    bool broken = false;
    size_t used = 0;  // bytes taken from the input
    bool operator==(const Decoded&) const = default;
};

// Feeds the input in pieces of `piece` bytes (0: whole), as the event loop would: what the
// decoder does not take stays in front of the next piece.
Decoded decode(std::string_view input, size_t piece) {
    ChunkedDecoder decoder;
    Decoded result;
    std::string buffer;
    size_t offered = 0;
    // Stops once the decoder finishes or refuses; input not yet offered is left unread, as it
    // would be for a following request.
    while (offered < input.size() && !decoder.done() && !decoder.broken()) {
        // A piece of 0 offers the whole input in one call; otherwise the last piece may be shorter
        // than the others.
        const size_t take = piece == 0 ? input.size() : std::min(piece, input.size() - offered);
        buffer.append(input.substr(offered, take));
        offered += take;
        const size_t used =
            decoder.feed(buffer, [&](std::string_view data) { result.body.append(data); });
        // Only consumed bytes leave the buffer: with 8 bytes offered and 3 still unconsumed, used
        // becomes 5, the count the whole-input run must also give.
        buffer.erase(0, used);
        result.used = offered - buffer.size();
    }
    result.done = decoder.done();
    result.broken = decoder.broken();
    if (!result.broken) return result;
    // Where exactly a refusal happens is no part of the contract; that it happens is.
    result.used = 0;
    result.body.clear();
    return result;
}

// Returns nullopt when parseRequestHead accepts the head and the refusal status otherwise; the
// filled request is thrown away.
std::optional<int> parseHead(const std::string& head) {
    HttpRequest request;
    return parseRequestHead(head, request, 128);
}

}  // namespace

TEST(ChunkedDecoder, DecodesAndRefusesTheSameWhateverTheSegmentation) {
    // The size line is kMaxLine + 4 bytes before its CRLF, past the limit.
    const std::string longLine =
        "1;n=" + std::string(ChunkedDecoder::kMaxLine, 'a') + "\r\nx\r\n0\r\n\r\n";
    // Exactly kMaxLine bytes before the CRLF, and the case below expects it to decode.
    const std::string lineAtLimit =
        "1;" + std::string(ChunkedDecoder::kMaxLine - 2, 'a') + "\r\nx\r\n0\r\n\r\n";
    struct Case {
        const char* label;
        std::string input;
        std::optional<std::string> body;  // nothing: refused
        size_t left = 0;                  // bytes after the body, left for the next request
    };
    // In "a next request stays", left is 16, the length of "GET / HTTP/1.1\r\n", which the decoder
    // must not consume.
    const std::vector<Case> cases = {
        {"plain", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789"},
        {"upper-case hex and leading zeros", "00B\r\nhello world\r\n0000\r\n\r\n", "hello world"},
        {"extensions", "3;a=1;b=\"q \\\" ;\";c\r\nabc\r\n0;last\r\n\r\n", "abc"},
        {"blanks around ; and =", "3 ; a = 1\t;b\r\nabc\r\n0\r\n\r\n", "abc"},
        {"trailer fields", "1\r\nx\r\n0\r\nTrailer-A: 1\r\nB:\r\n\r\n", "x"},
        {"a next request stays", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "x", 16},
        {"a line at its limit", lineAtLimit, "x"},
        {"bare LF after the size", "3\nabc\r\n0\r\n\r\n", std::nullopt},
        {"bare LF after the data", "3\r\nabc\n0\r\n\r\n", std::nullopt},
        {"bare LF ending the trailer", "0\r\n\n", std::nullopt},
        {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", std::nullopt},
        {"blank after the size", "5 \r\nhello\r\n0\r\n\r\n", std::nullopt},
        {"empty extension", "5;\r\nhello\r\n0\r\n\r\n", std::nullopt},
        {"blank after an extension name", "5;a \r\nhello\r\n0\r\n\r\n", std::nullopt},
        {"extension without a value", "5;a=\r\nhello\r\n0\r\n\r\n", std::nullopt},
        {"unbalanced quote", "5;a=\"x\r\nhello\r\n0\r\n\r\n", std::nullopt},
        {"bare CR in an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", std::nullopt},
        {"bare CR in a quoted extension", "5;a=\"\r\"\r\nhello\r\n0\r\n\r\n", std::nullopt},
        {"no digits", ";a\r\n", std::nullopt},
        {"a sign", "+5\r\nhello\r\n0\r\n\r\n", std::nullopt},
        {"a size past 64 bits", "10000000000000000\r\n", std::nullopt},
        {"data longer than announced", "1\r\nab\r\n0\r\n\r\n", std::nullopt},
        {"a request line as a trailer", "0\r\nDELETE /x HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt},
        {"control bytes as a trailer", "0\r\n\x01\x02 not a field\r\n\r\n", std::nullopt},
        {"a folded trailer", "0\r\nA: 1\r\n 2\r\n\r\n", std::nullopt},
        {"a line over the limit", longLine, std::nullopt},
        {"a line over the limit that never ends", "1;" + std::string(5000, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        const Decoded whole = decode(c.input, 0);
        if (c.body) {
            EXPECT_TRUE(whole.done) << c.label;
            EXPECT_EQ(whole.body, *c.body) << c.label;
            // Consumption must end right after the empty line that ends the trailer section,
            // leaving exactly left bytes.
            EXPECT_EQ(whole.used, c.input.size() - c.left) << c.label;
        } else {
            EXPECT_TRUE(whole.broken) << c.label;
        }
        // Every piece size from one byte up, and every cut in two.
        for (size_t piece = 1; piece <= std::min<size_t>(c.input.size(), 40); ++piece) {
            // Each run must match the whole run in every field; for refused inputs decode has
            // already cleared body and used, so only done and broken are compared.
            EXPECT_EQ(decode(c.input, piece), whole) << c.label << " in pieces of " << piece;
        }
        // Inputs over 200 bytes are cut every 97 bytes to keep the run count small; shorter inputs
        // are cut at every byte.
        for (size_t cut = 1; cut<c.input.size(); cut += c.input.size()> 200 ? 97 : 1) {
            ChunkedDecoder decoder;
            std::string body;
            std::string buffer = c.input.substr(0, cut);
            const auto sink = [&](std::string_view data) { body.append(data); };
            // Unlike decode, this path feeds the rest in one second call after erasing what the
            // first call consumed.
            buffer.erase(0, decoder.feed(buffer, sink));
            if (!decoder.broken() && !decoder.done()) {
                buffer += c.input.substr(cut);
                decoder.feed(buffer, sink);
            }
            EXPECT_EQ(decoder.broken(), whole.broken) << c.label << " cut at " << cut;
            // A refused input may have let a cut-dependent part of the body through, so only the
            // refusal is compared.
            if (!whole.broken) {
                EXPECT_EQ(body, whole.body) << c.label << " cut at " << cut;
            }
        }
    }
}

// 400 is expected for any break in line or version syntax and 505 only for a well-formed version
// other than 1.0 and 1.1; "HTTP/1.10" counts as malformed, so it gets 400.
TEST(RequestHead, StrictLinesAndVersions) {
    struct Case {
        const char* label;
        std::string head;  // up to and including the last line's end
        std::optional<int> refusal;
    };
    const std::vector<Case> cases = {
        {"well formed", "GET /a?b HTTP/1.1\r\nHost: x\r\nA:  v  \r\n", std::nullopt},
        {"HTTP/1.0 without headers", "GET / HTTP/1.0\r\n", std::nullopt},
        {"obs-text in a value", "GET / HTTP/1.1\r\nA: caf\xc3\xa9\r\n", std::nullopt},
        {"a bare LF ends a header line",
         "POST /config HTTP/1.1\r\nDummy: x\nContent-Length: 23\r\n", 400},
        {"a bare LF ends the request line", "GET / HTTP/1.1\nHost: x\r\n", 400},
        {"a bare CR inside a line", "GET / HTTP/1.1\r\nA: 1\rB: 2\r\n", 400},
        {"a control byte in a value", "GET / HTTP/1.1\r\nA: 1\x01\r\n", 400},
        {"DEL in a value", "GET / HTTP/1.1\r\nA: 1\x7f\r\n", 400},
        {"a blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n", 400},
        {"obs-fold", "GET / HTTP/1.1\r\nA: 1\r\n 2\r\n", 400},
        {"a space after the version", "GET / HTTP/1.1 \r\n", 400},
        {"a word after the version", "GET / HTTP/1.1 x\r\n", 400},
        {"two spaces before the target", "GET  / HTTP/1.1\r\n", 400},
        {"a lower-case protocol", "GET / http/1.1\r\n", 400},
        {"a version of three digits", "GET / HTTP/1.10\r\n", 400},
        {"another version", "GET / HTTP/2.0\r\n", 505},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n", 505},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHead(c.head), c.refusal) << c.label;
}

// A close token, in any case, in any Connection header turns keep-alive off; HTTP/1.0 keeps the
// connection only when some Connection header carries keep-alive.
TEST(RequestHead, EveryConnectionHeaderAndTokenCounts) {
    struct Case {
        const char* label;
        std::string head;
        bool keepAlive;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 default", "GET / HTTP/1.1\r\n", true},
        {"close", "GET / HTTP/1.1\r\nConnection: close\r\n", false},
        {"close in a list", "GET / HTTP/1.1\r\nConnection: keep-alive, CLOSE\r\n", false},
        {"close in a second header",
         "GET / HTTP/1.1\r\nConnection: keep-alive\r\nconnection: close\r\n", false},
        {"HTTP/1.0 default", "GET / HTTP/1.0\r\n", false},
        {"HTTP/1.0 asks to keep", "GET / HTTP/1.0\r\nConnection: x\r\nConnection: Keep-Alive\r\n",
         true},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        // Every head here must be accepted, so keep-alive is judged on parsed requests only.
        ASSERT_EQ(parseRequestHead(c.head, request, 128), std::nullopt) << c.label;
        EXPECT_EQ(wantsKeepAlive(request), c.keepAlive) << c.label;
    }
}

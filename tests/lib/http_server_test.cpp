/*
 * Runs a real HttpServer on a loopback port and drives it over raw sockets to check connection
 * handling. It covers pipelining, chunked and HTTP/1.0 streaming, body framing, refusal of
 * malformed or ambiguous requests, stopping, and limits against idle, slow and non-reading
 * clients. testRoute echoes method, path and query, so each answer shows which request it belongs
 * to. ServedForTest owns the server, binds it to a free port and runs serve on its own thread,
 * stopping and joining it when destroyed. get sends one GET that asks for the connection to close
 * and returns what the client reads.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/file_io.hpp"
#include "net/http_server.hpp"
#include "raw_http.hpp"

using namespace vx;

namespace {

using namespace std::chrono_literals;

using testing_support::RawClient;

// Set by the /flood stream on a server thread and polled by the test thread, hence atomic.
std::atomic<bool> floodEnded{false};

// Body consumer that appends every piece handed to it, in order.
class CollectBody : public BodyConsumer {
  public:
    void consume(std::string_view data) override { body.append(data); }
    std::string body;
};

// Echoes method, path and query; "/stream" streams three pieces; "/slow" takes a moment;
// "/body" reads and echoes the body; other routes leave a body unread.
HttpRoute testRoute(const HttpRequest& request) {
    if (request.path == "/body") {
        // One object is both the route's consumer and captured by the handler, so the answer
        // echoes whatever was delivered to consume.
        auto body = std::make_shared<CollectBody>();
        return {body, [body](const HttpRequest&, HttpResponse& response) {
                    response.setContent("body=" + body->body, "text/plain");
                }};
    }
    return {nullptr, [](const HttpRequest& request, HttpResponse& response) {
                if (request.path == "/stream") {
                    response.setStream("text/event-stream", [](StreamWriter& stream) {
                        // Three writes make three chunks of 4, 4 and 6 bytes, which the HTTP/1.1
                        // stream test expects in hexadecimal chunk framing.
                        for (const char* piece : {"one;", "two;", "three;"}) {
                            (void)stream.write(piece);
                        }
                    });
                    return;
                }
                if (request.path == "/flood") {
                    // Streams until the client counts as gone: one that never reads.
                    response.setStream("text/plain", [](StreamWriter& stream) {
                        const std::string piece(64 << 10, 'f');
                        // A false return from write is the only way out; the empty loop body keeps
                        // pushing 64 KiB pieces until then.
                        while (stream.write(piece)) {
                        }
                        floodEnded = true;
                    });
                    return;
                }
                if (request.path == "/big") {
                    // A 64 KiB body, so a pipelined flood of these fills socket buffers fast.
                    response.setContent(std::string(64 << 10, 'b'), "text/plain");
                    return;
                }
                // The 300 ms pause keeps this request in progress while tests stop the server or
                // fill its connection table.
                if (request.path == "/slow") std::this_thread::sleep_for(300ms);
                // Answers read like "GET /a ?1": method, path, then '?' and the query, with the
                // '?' present even when the query is empty.
                response.setContent(request.method + " " + request.path + " ?" + request.query,
                                    "text/plain");
            }};
}

class ServedForTest {
  public:
    // Port 0 lets the system choose a free port; listen must succeed before serve starts on the
    // thread.
    explicit ServedForTest(HttpServerOptions options = {})
        : server_(std::make_unique<HttpServer>(testRoute, options)) {
        port_ = server_->listen("127.0.0.1", 0).value();
        // served_ records whether serve returned success; the serve thread writes it while the
        // test thread reads it.
        thread_ = std::thread([this] { served_ = server_->serve().has_value(); });
    }
    // stop comes first because join would otherwise wait on a serve call that has not been told to
    // end.
    ~ServedForTest() {
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    HttpServer& server() { return *server_; }
    // Lets a test wait for serve to return after stop; the empty replacement thread keeps the
    // destructor's join valid.
    void joinServeLoop() {
        thread_.join();
        thread_ = std::thread([] {});
    }
    bool served() const { return served_; }

  private:
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> served_{false};
};

// Asking for Connection: close has the server end the connection after its one answer.
std::string get(int port, const std::string& path) {
    RawClient client(port);
    client.send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return client.read();
}

}  // namespace

// With only two workers, 300 connections that are silent or trickle header lines must not keep 60
// ordinary GETs from being answered.
TEST(HttpServer, WaitingAndSlowClientsHoldNoWorker) {
    HttpServerOptions options;
    options.workers = 2;
    ServedForTest served(options);
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 300; ++i) {
        auto client = std::make_unique<RawClient>(served.port());
        ASSERT_TRUE(client->connected());
        // Half say nothing; half send a head that never ends, line by line.
        if (i % 2 == 1) client->send("GET / HTTP/1.1\r\nHost: t\r\n");
        waiting.push_back(std::move(client));
    }
    for (int round = 0; round < 3; ++round) {
        // Each round, every odd-numbered client sends one more header line, so its head grows but
        // never ends.
        for (size_t i = 1; i < waiting.size(); i += 2) waiting[i]->send("X-Slow: 1\r\n");
        for (int i = 0; i < 20; ++i) {
            EXPECT_NE(get(served.port(), "/x").find("HTTP/1.1 200 OK"), std::string::npos);
        }
    }
}

// Four requests in one send; the answers must come back in request order, and the connection must
// close after the last one, which asked for it.
TEST(HttpServer, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    ServedForTest served;
    RawClient client(served.port());
    client.send(
        "GET /a?1 HTTP/1.1\r\nHost: t\r\n\r\n"
        "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz"
        "HEAD /b HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /c HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const std::string answer = client.read();
    EXPECT_TRUE(client.closedByServer());
    const size_t a = answer.find("GET /a ?1");
    const size_t body = answer.find("body=xyz");
    // HEAD /b carries Content-Length 9, the length of "HEAD /b ?", and the next status line
    // follows the blank line at once because HEAD gets no body.
    const size_t head = answer.find("Content-Length: 9\r\n\r\nHTTP/1.1");  // HEAD: no body
    const size_t c = answer.find("GET /c ?");
    ASSERT_NE(a, std::string::npos) << answer;
    EXPECT_LT(a, body);
    EXPECT_LT(body, head);
    EXPECT_LT(head, c);
    // The echoed text of the HEAD request never appears, so the body was withheld.
    EXPECT_EQ(answer.find("HEAD /b"), std::string::npos);
    EXPECT_NE(answer.rfind("Connection: close\r\n"), std::string::npos);
}

TEST(HttpServer, StreamsAreChunkedForHTTP11AndEndWithTheConnectionForHTTP10) {
    ServedForTest served;
    RawClient modern(served.port());
    modern.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
    // Reads up to the zero-size last chunk; the HTTP/1.1 connection must stay open afterwards.
    const std::string chunked = modern.read("0\r\n\r\n");
    EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_NE(chunked.find("\r\n\r\n4\r\none;\r\n4\r\ntwo;\r\n6\r\nthree;\r\n0\r\n\r\n"),
              std::string::npos)
        << chunked;
    EXPECT_FALSE(modern.closedByServer());

    RawClient old(served.port());
    // HTTP/1.0 has no chunked coding and a stream has no length in advance, so even with
    // keep-alive asked for, the body must end with the connection.
    old.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string plain = old.read();
    EXPECT_TRUE(old.closedByServer());
    EXPECT_EQ(plain.find("Transfer-Encoding"), std::string::npos);
    EXPECT_NE(plain.find("Connection: close\r\n"), std::string::npos);
    // The pieces arrive as plain bytes with no chunk framing after the head.
    EXPECT_TRUE(plain.ends_with("\r\n\r\none;two;three;")) << plain;

    // HTTP/1.0 keeps a connection only when asked to.
    RawClient kept(served.port());
    // A fixed-length answer can keep an HTTP/1.0 connection alive, unlike the stream above.
    kept.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(kept.read("GET /a ?").find("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_FALSE(kept.closedByServer());
    RawClient once(served.port());
    once.send("GET /a HTTP/1.0\r\n\r\n");
    once.read();
    EXPECT_TRUE(once.closedByServer());
}

// Chunked and Content-Length bodies must both reach the consumer whole, however they are split
// across segments.
TEST(HttpServer, BodiesArriveWholeInEitherFraming) {
    ServedForTest served;
    RawClient client(served.port());
    client.send(
        "POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;ext=1\r\nabc\r\n");
    // The pause makes the chunked body arrive in two segments, the second resuming with a new
    // chunk.
    std::this_thread::sleep_for(50ms);
    client.send("A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n");
    EXPECT_NE(client.read("body=").find("body=abc0123456789"), std::string::npos);

    // A client that waits for leave to send gets it, then its answer.
    RawClient asking(served.port());
    asking.send(
        "POST /body HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // The interim 100 Continue must come alone, before the client sends its two body bytes.
    EXPECT_EQ(asking.read("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    asking.send("ok");
    EXPECT_NE(asking.read("body=ok").find("body=ok"), std::string::npos);

    // A route that does not read the body answers at once, and then closes: the unread body
    // cannot be taken for the next request.
    RawClient unread(served.port());
    // Only 13 of the announced 100000 body bytes arrive, and they look like a request, which must
    // never be answered as one.
    unread.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nGET /smuggled");
    const std::string answer = unread.read();
    EXPECT_NE(answer.find("POST /x ?"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_EQ(answer.find("smuggled"), std::string::npos);
    EXPECT_TRUE(unread.closedByServer());

    // Without a length an HTTP/1.1 request has no body: answered at once.
    RawClient empty(served.port());
    empty.send("POST /body HTTP/1.1\r\nHost: t\r\n\r\n");
    // Content-Length 5 is just the "body=" prefix, so the echoed body is empty.
    EXPECT_NE(empty.read("body=").find("Content-Length: 5\r\n\r\nbody="), std::string::npos);
}

// Every malformed request must draw exactly one answer with the listed status and Connection:
// close, after which the server closes the connection.
TEST(HttpServer, MalformedRequestsGetTheServersOwnAnswerAndTheConnectionEnds) {
    HttpServerOptions options;
    // A 1024-byte head limit, so the 1100-byte header value below draws 431.
    options.maxHeadBytes = 1024;
    ServedForTest served(options);
    struct Case {
        const char* label;
        std::string request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"no version", "GET /\r\n\r\n", "400 Bad Request"},
        {"a space in the target", "GET /a b HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"a bad percent escape", "GET /%zz HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"another version", "GET / HTTP/2.0\r\n\r\n", "505 HTTP Version Not Supported"},
        {"a header without a colon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", "400 Bad Request"},
        {"a folded header", "GET / HTTP/1.1\r\nA: 1\r\n  2\r\n\r\n", "400 Bad Request"},
        {"a head over the limit", "GET / HTTP/1.1\r\nA: " + std::string(1100, 'a') + "\r\n\r\n",
         "431 Request Header Fields Too Large"},
        {"two lengths", "POST /body HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "400 Bad Request"},
        {"a length that is no number", "POST /body HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         "400 Bad Request"},
        {"length and chunked at once",
         "POST /body HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "400 Bad Request"},
        {"an unknown transfer coding", "POST /body HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         "501 Not Implemented"},
        {"a broken chunk size", "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "400 Bad Request"},
        {"a chunk without its line end",
         "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", "400 Bad Request"},
        // What a proxy in front may frame differently: refused, and nothing after it answered.
        {"a bare LF ends a header line",
         "POST /body HTTP/1.1\r\nHost: t\r\nDummy: x\nContent-Length: 23\r\n\r\n"
         "GET /smuggled HTTP/1.1\r\n\r\n",
         "400 Bad Request"},
        {"a bare LF ends the head", "GET / HTTP/1.1\r\nHost: t\r\n\nGET /smuggled HTTP/1.1\r\n\r\n",
         "400 Bad Request"},
        {"a request line in the trailer",
         "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
         "DELETE /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
         "400 Bad Request"},
        {"control bytes in the trailer",
         "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\x01\x02 not a "
         "field\r\n\r\n",
         "400 Bad Request"},
        {"a bare LF after a chunk size",
         "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
         "400 Bad Request"},
        {"a blank before a chunk size",
         "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n0\r\n\r\n",
         "400 Bad Request"},
        {"a blank after a chunk size",
         "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n",
         "400 Bad Request"},
        {"an empty chunk extension",
         "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;\r\nabc\r\n0\r\n\r\n",
         "400 Bad Request"},
        {"an unbalanced quote in an extension",
         "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=\"b\r\nabc\r\n0\r\n\r\n",
         "400 Bad Request"},
        {"a bare CR in an extension",
         "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a\rb\r\nabc\r\n0\r\n\r\n",
         "400 Bad Request"},
        {"a chunk line over its limit",
         "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=" + std::string(5000, 'x') +
             "\r\nabc\r\n0\r\n\r\n",
         "400 Bad Request"},
        {"a plus sign in a length", "POST /body HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello",
         "400 Bad Request"},
        {"a space after the version", "GET / HTTP/1.1 \r\nHost: t\r\n\r\n", "400 Bad Request"},
    };
    for (const auto& c : cases) {
        // Whole, then a byte at a time: the answer must not depend on how TCP cut the bytes.
        for (const bool byByte : {false, true}) {
            // A fresh connection for each case and mode, since each refusal ends its connection.
            RawClient client(served.port());
            if (byByte) {
                // One send per byte, so the server meets the request in many tiny reads.
                for (const char byte : c.request) client.send(std::string_view(&byte, 1));
            } else {
                client.send(c.request);
            }
            const std::string answer = client.read();
            EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status))
                << c.label << (byByte ? " (byte by byte)" : "") << ": " << answer;
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.label;
            EXPECT_EQ(answer.find("smuggled"), std::string::npos) << c.label;
            // No second status line after the first byte: nothing sent after the refused request
            // was answered.
            EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.label << ": " << answer;
            EXPECT_TRUE(client.closedByServer()) << c.label;
        }
    }
    // A close in any Connection header, in any token, ends the connection after the reply.
    RawClient closing(served.port());
    // The close token is the second of two in the second Connection header, after a first header
    // that asks to keep alive.
    closing.send("GET /a HTTP/1.1\r\nConnection: keep-alive\r\nConnection: x, close\r\n\r\n");
    EXPECT_NE(closing.read().find("Connection: close"), std::string::npos);
    EXPECT_TRUE(closing.closedByServer());
    // Any method at all reaches the handler; absolute-form targets are routed by their path.
    EXPECT_NE(get(served.port(), "http://elsewhere/p%20q?x=1").find("GET /p q ?x=1"),
              std::string::npos);
    RawClient odd(served.port());
    odd.send("FOO /config HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_NE(odd.read().find("FOO /config ?"), std::string::npos);
}

// Stop must close idle connections at once, including one that never sent a byte, while a request
// already running is finished and answered with Connection: close.
TEST(HttpServer, StopClosesIdleConnectionsAtOnceAndLetsRequestsInProgressFinish) {
    ServedForTest served;
    RawClient idle(served.port());
    idle.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_NE(idle.read("GET /a ?").find("200 OK"), std::string::npos);
    // Connects and never sends anything.
    RawClient silent(served.port());

    RawClient busy(served.port());
    busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    // The pause lets the /slow request start before stop is called.
    std::this_thread::sleep_for(100ms);
    const auto stopped = std::chrono::steady_clock::now();
    served.server().stop();
    idle.forget();
    // Only the close arrives on the idle connection, with no further bytes.
    EXPECT_EQ(idle.read({}, 1s), "");
    EXPECT_TRUE(idle.closedByServer());
    silent.read({}, 1s);
    EXPECT_TRUE(silent.closedByServer());
    // Both closes must come well inside the 1 s read limits, so they come from stop.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 500ms);
    // serve must return, with success, once stopped, and afterwards the port takes no new
    // connections.
    served.joinServeLoop();
    EXPECT_TRUE(served.served());
    EXPECT_FALSE(RawClient(served.port()).connected());

    // The slow handler still completes after stop, and its answer announces the close.
    const std::string answer = busy.read();
    EXPECT_NE(answer.find("GET /slow ?"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    // Given a deadline 1 s away, waitIdle must report that no request remains in progress.
    EXPECT_TRUE(served.server().waitIdle(std::chrono::steady_clock::now() + 1s));
}

// Forty clients pipeline large requests without reading and one stream is never read; fresh
// clients must still be answered within 2 s each, and the stream must end once its unread backlog
// is full.
TEST(HttpServer, ClientsThatNeverReadTheirAnswersDelayNoOneElse) {
    ServedForTest served;  // 32 workers, as the installer has
    std::vector<std::unique_ptr<RawClient>> flooding;
    std::string pipeline;
    // 600 pipelined /big requests ask for 600 × 64 KiB, 37.5 MiB, of answers per client.
    for (int i = 0; i < 600; ++i) pipeline += "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
    for (int i = 0; i < 40; ++i) {
        auto client = std::make_unique<RawClient>(served.port());
        ASSERT_TRUE(client->connected());
        client->send(pipeline);
        flooding.push_back(std::move(client));
    }
    // Streams whose clients never read end once their backlog is full.
    floodEnded = false;
    RawClient streamed(served.port());
    streamed.send("GET /flood HTTP/1.1\r\nHost: t\r\n\r\n");
    // Gives the floods time to fill buffers before the fresh clients are timed.
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 20; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        const std::string answer = get(served.port(), "/x");
        EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    }
    // Without the bound the stream would never end; the wait is long only for busy machines,
    // where the kernel's socket buffers of the flooding clients take long to fill first.
    for (int i = 0; i < 600 && !floodEnded; ++i) std::this_thread::sleep_for(50ms);
    // The polling loop allows 600 steps of 50 ms, 30 s, before this check fails.
    EXPECT_TRUE(floodEnded.load());
    // A flooding client that starts reading gets its answers in order, all of them.
    const std::string answers = flooding.front()->read("GET /big", 500ms);
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 OK")) << answers.substr(0, 100);
}

// With a table of 50, each new connection must evict the longest-waiting idle or head-arriving
// connection, never one whose request is being handled.
TEST(HttpServer, AFullConnectionTableClosesTheLongestWaitingToAdmitANewClient) {
    HttpServerOptions options;
    options.maxConnections = 50;
    ServedForTest served(options);
    std::vector<std::unique_ptr<RawClient>> idle;
    // The 2 ms spacing gives the 50 connections a clear order of age.
    for (int i = 0; i < 50; ++i) {
        idle.push_back(std::make_unique<RawClient>(served.port()));
        // Odd-numbered clients, the last one included, send an unfinished head.
        if (i % 2 == 1) idle.back()->send("GET / HTTP/1.1\r\n");  // a head still arriving
        std::this_thread::sleep_for(2ms);
    }
    // A request in progress is never evicted.
    RawClient busy(served.port());
    busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    // Ten more connections arrive past the full table while /slow is still running, and each must
    // be served.
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(get(served.port(), "/x").find("HTTP/1.1 200 OK"), std::string::npos) << i;
    }
    EXPECT_NE(busy.read("GET /slow ?").find("GET /slow ?"), std::string::npos);
    // The oldest connection is the one expected to have been closed.
    idle.front()->read({}, 500ms);
    EXPECT_TRUE(idle.front()->closedByServer());
    // The newest, its head half sent, survived and can finish its request.
    idle.back()->send("Host: t\r\n\r\n");
    EXPECT_NE(idle.back()->read("GET / ?", 1s).find("200 OK"), std::string::npos);
}

// Connections with unfinished heads share one byte budget; when it runs out the oldest are closed
// first and new requests are still served.
TEST(HttpServer, UnfinishedHeadsShareABudgetThatClosesTheOldestFirst) {
    HttpServerOptions options;
    options.headBudget = size_t{2} << 20;
    ServedForTest served(options);
    // 19 header bytes plus 64512 value bytes, 64531 in all, with no line end; about 32 fit in the
    // 2 MiB budget, far fewer than 80.
    const std::string unfinished = "GET / HTTP/1.1\r\nA: " + std::string(63 << 10, 'a');
    std::vector<std::unique_ptr<RawClient>> holding;
    for (int i = 0; i < 80; ++i) {
        holding.push_back(std::make_unique<RawClient>(served.port()));
        holding.back()->send(unfinished);
    }
    EXPECT_NE(get(served.port(), "/x").find("HTTP/1.1 200 OK"), std::string::npos);
    // The first and oldest holder must have been closed.
    holding.front()->read({}, 1s);
    EXPECT_TRUE(holding.front()->closedByServer());
    // Completing the newest holder's head gets a normal answer.
    holding.back()->send("\r\n\r\n");
    EXPECT_NE(holding.back()->read("GET / ?", 1s).find("200 OK"), std::string::npos);
}

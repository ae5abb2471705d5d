#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace vx {

namespace testing_support {

// A one-request HTTP server on 127.0.0.1 that keeps the request head exactly as it arrived, for
// what a library server would normalise away (empty header values, repeated names, case).
class RawRequestCapture {
  public:
    explicit RawRequestCapture(std::string reply =
                                   "HTTP/1.1 404 Not Found\r\n"
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
    ~RawRequestCapture();
    RawRequestCapture(const RawRequestCapture&) = delete;
    RawRequestCapture& operator=(const RawRequestCapture&) = delete;

    int port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request head (up to the blank line); waits for the request to arrive.
    std::string head();

  private:
    int listener_ = -1;
    int port_ = 0;
    std::string reply_;
    std::string head_;
    std::thread thread_;
};

// A raw client connection: what a browser, a probe or an attacker sends, byte for byte. The
// address may be IPv4 or IPv6.
class RawClient {
  public:
    explicit RawClient(int port, const std::string& address = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void send(std::string_view data);
    // Reads until the text holds `needle` (or, with none, until the server closes), or until
    // nothing arrives for the timeout; returns everything received so far.
    std::string read(std::string_view needle = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool closedByServer() const { return closed_; }
    void forget() { received_.clear(); }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

// Sends raw request bytes on a new connection and reads the answer until the server ends the
// connection or nothing arrives for 3 s.
std::string exchangeRaw(int port, const std::string& request);

}  // namespace testing_support

}  // namespace vx

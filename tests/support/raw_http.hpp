#pragma once

#include <string>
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

}  // namespace testing_support

}  // namespace vx

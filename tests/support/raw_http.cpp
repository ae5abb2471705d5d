#include "raw_http.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vx {

namespace testing_support {

RawRequestCapture::RawRequestCapture(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("raw capture: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) return;
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        char buffer[4096];
        while (head_.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 10000) <= 0) break;
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            head_.append(buffer, static_cast<size_t>(n));
        }
        if (const size_t end = head_.find("\r\n\r\n"); end != std::string::npos) {
            head_.resize(end + 2);
        }
        (void)!::write(connection, reply_.data(), reply_.size());
        ::close(connection);
    });
}

RawRequestCapture::~RawRequestCapture() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

std::string RawRequestCapture::head() {
    if (thread_.joinable()) thread_.join();
    return head_;
}

}  // namespace testing_support

}  // namespace vx

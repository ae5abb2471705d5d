/*
 * Test helpers that speak HTTP over plain sockets. RawRequestCapture listens on a loopback port,
 * takes one connection on a background thread, keeps the request head and sends back a fixed
 * reply. head() joins that thread before returning. RawClient connects to an IPv4 or IPv6 address
 * and sends and reads bytes as given, and exchangeRaw uses it for one request and its whole
 * response.
 */
#include "raw_http.hpp"

#include <arpa/inet.h>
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
        // Only one connection is served, waiting at most 10 s for it and 10 s for each piece of
        // the head.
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
        // Keeps the head through the last header's CRLF: "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody"
        // becomes "GET / HTTP/1.1\r\nHost: a\r\n". The reply is then sent whether or not a
        // complete head arrived.
        if (const size_t end = head_.find("\r\n\r\n"); end != std::string::npos) {
            head_.resize(end + 2);
        }
        (void)!::write(connection, reply_.data(), reply_.size());
        ::close(connection);
    });
}

RawRequestCapture::~RawRequestCapture() {
    ::shutdown(listener_, SHUT_RDWR);
    // The joinable check covers head() having already joined the thread.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

std::string RawRequestCapture::head() {
    // Joining first means the thread has finished writing head_ before it is read.
    if (thread_.joinable()) thread_.join();
    return head_;
}

RawClient::RawClient(int port, const std::string& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Any colon marks an IPv6 literal such as ::1; otherwise the address must be dotted IPv4.
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto* target = reinterpret_cast<sockaddr_in6*>(&storage);
        target->sin6_family = AF_INET6;
        target->sin6_port = htons(static_cast<uint16_t>(port));
        // An unparsable address returns before any socket is created.
        if (inet_pton(AF_INET6, address.c_str(), &target->sin6_addr) != 1) return;
        length = sizeof *target;
    } else {
        auto* target = reinterpret_cast<sockaddr_in*>(&storage);
        target->sin_family = AF_INET;
        target->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &target->sin_addr) != 1) return;
        length = sizeof *target;
    }
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The outcome is kept in connected_, which send and read check before touching the socket.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view data) {
    while (connected_ && !data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; partial sends
        // loop, and an error ends sending silently.
        const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        data.remove_prefix(static_cast<size_t>(sent));
    }
}

std::string RawClient::read(std::string_view needle, std::chrono::milliseconds timeout) {
    // received_ grows across calls and the whole of it is returned. Reading stops once needle is
    // present, the peer closes, or a single wait passes timeout. The timeout applies to each wait,
    // not the call, and an empty needle reads until close or timeout.
    while (connected_ && !closed_ &&
           (needle.empty() || received_.find(needle) == std::string::npos)) {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(timeout.count())) <= 0) break;
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            closed_ = true;
            break;
        }
        received_.append(buffer, static_cast<size_t>(got));
    }
    return received_;
}

std::string exchangeRaw(int port, const std::string& request) {
    RawClient client(port);
    // An empty string when the connection fails; otherwise everything received until the server
    // closes or 3 s pass without data.
    if (!client.connected()) return "";
    client.send(request);
    return client.read({}, std::chrono::seconds(3));
}

}  // namespace testing_support

}  // namespace vx

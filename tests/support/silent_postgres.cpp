/*
 * Runs a fake PostgreSQL server on a loopback port, served by one background thread that polls a
 * wake pipe, the listening socket and every accepted client. Each client goes through a startup
 * phase of length-framed messages until a login reply is sent; after that its bytes are only
 * scanned and dropped. The counters are atomics because tests read them from their own threads
 * while serve() writes them, and the destructor signals the pipe to end that thread.
 */
#include "silent_postgres.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace vx {

namespace testing_support {

namespace {

constexpr uint32_t kSSLRequest = 80877103;
constexpr uint32_t kCancelRequest = 80877102;

uint32_t readBigEndian(const std::string& bytes, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

void putBigEndian(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Frames a backend message as a type byte, then a length that counts its own four bytes and the
// body but not the type byte: message('Z', "I") gives 'Z', 00 00 00 05, 'I'.
std::string message(char type, std::string_view body) {
    std::string out(1, type);
    putBigEndian(out, static_cast<uint32_t>(body.size() + 4));
    out.append(body);
    return out;
}

std::string parameterStatus(std::string_view name, std::string_view value) {
    std::string body(name);
    body.push_back('\0');
    body.append(value);
    body.push_back('\0');
    return message('S', body);
}

// What the server says after a startup message under trust authentication.
std::string loginReply() {
    std::string authOk;
    putBigEndian(authOk, 0);
    std::string key;
    putBigEndian(key, 4242);
    putBigEndian(key, 777);
    // The order follows the protocol: AuthenticationOk, parameter reports, BackendKeyData, then
    // ReadyForQuery with status 'I' (idle), after which a client may send queries.
    return message('R', authOk) + parameterStatus("server_version", "15.0") +
           parameterStatus("client_encoding", "UTF8") +
           parameterStatus("standard_conforming_strings", "on") +
           parameterStatus("integer_datetimes", "on") + message('K', key) + message('Z', "I");
}

void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; on an error or a zero
        // send, the rest of the data is dropped without notice.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        data.remove_prefix(static_cast<size_t>(sent));
    }
}

struct Client {
    std::string buffer;
    bool started = false;  // past the startup message: what follows are queries
    // Set by a cancel request: the connection stays open, but every later byte is discarded.
    bool cancelling = false;
};

}  // namespace

SilentPostgres::SilentPostgres(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays zero, so the kernel picks a free port, which getsockname reads back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
}

SilentPostgres::~SilentPostgres() {
    // One byte on the pipe makes poll() in serve() return and its loop break; the thread must be
    // joined before the descriptors it polls are closed.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void SilentPostgres::serve() {
    std::map<int, Client> clients;
    for (;;) {
        // Rebuilt each round because the client set changes: slot 0 is the wake pipe, slot 1 the
        // listener, and slots 2 onward the clients in map order.
        std::vector<pollfd> watched = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& [fd, client] : clients) watched.push_back({fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;
        if (watched[0].revents != 0) break;
        if (watched[1].revents != 0) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients[fd];
        }
        for (size_t i = 2; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            const int fd = watched[i].fd;
            char chunk[4096];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero means the peer closed and negative an error; either ends the client. Erasing is
            // fine here because the loop walks the copied pollfd list, not the map.
            if (got <= 0) {
                ::close(fd);
                clients.erase(fd);
                continue;
            }
            Client& client = clients[fd];
            // Bytes are still read so that the socket does not stay readable and make poll return
            // at once forever.
            if (mode_ == Mode::AcceptAndSilence || client.cancelling) continue;
            client.buffer.append(chunk, static_cast<size_t>(got));
            // After login, each received chunk that holds a 'Q' or 'P' byte anywhere adds one, so
            // the count shows that queries arrived, not how many.
            if (client.started) {
                // Every query message ('Q', or 'P' of an extended query) is seen, none answered.
                if (client.buffer.find_first_of("QP") != std::string::npos) ++queries_;
                client.buffer.clear();
                continue;
            }
            // Startup-phase messages have no type byte: a length that counts itself, then a 4-byte
            // code. Each is handled only once whole, so an SSL request and a startup message that
            // arrive in one chunk take two passes. The reply "N" declines TLS, so the client goes
            // on in plain text.
            while (!client.started && client.buffer.size() >= 8 &&
                   client.buffer.size() >= readBigEndian(client.buffer, 0)) {
                const uint32_t length = readBigEndian(client.buffer, 0);
                const uint32_t code = readBigEndian(client.buffer, 4);
                client.buffer.erase(0, length);
                if (code == kSSLRequest) {
                    sendAll(fd, "N");
                } else if (code == kCancelRequest) {
                    ++cancels_;
                    client.cancelling = true;
                    break;
                } else {
                    sendAll(fd, loginReply());
                    client.started = true;
                }
            }
        }
    }
    for (const auto& [fd, client] : clients) ::close(fd);
}

}  // namespace testing_support

}  // namespace vx

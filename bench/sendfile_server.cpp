// A loopback file server for the benchmarks that is never the bottleneck: one thread per
// connection, the file sent with sendfile(2) straight from the page cache. Serves the files of
// one directory by name, GET only, one request per connection.
//
//   sendfile_server DIR PORT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Reads until the blank line ending the headers, or until the peer stops sending. The name is
// taken between the first space and the next space or '?'. For "GET /data.bin?x HTTP/1.1" it is
// "/data.bin", opened as dir + "/data.bin". The method is not checked.
void serve(int client, const std::string& dir) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
    }
    const size_t start = request.find(' ') + 1;
    const size_t end = request.find_first_of(" ?", start);
    std::string name = request.substr(start, end - start);
    // Names containing ".." and the bare "/" are answered with 404. The name's own leading '/'
    // joins it to dir.
    const int file = name.find("..") == std::string::npos && name.size() > 1
                         ? ::open((dir + name).c_str(), O_RDONLY | O_CLOEXEC)
                         : -1;
    struct stat info {};
    if (file < 0 || ::fstat(file, &info) != 0) {
        const std::string missing =
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::send(client, missing.data(), missing.size(), MSG_NOSIGNAL);
        if (file >= 0) ::close(file);
        ::close(client);
        return;
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(info.st_size) + "\r\nConnection: close\r\n\r\n";
    (void)!::send(client, head.data(), head.size(), MSG_NOSIGNAL);
    off_t offset = 0;
    // sendfile advances offset itself, so a partial send simply loops. A return of zero or an
    // error ends the transfer.
    while (offset < info.st_size) {
        if (::sendfile(client, file, &offset, static_cast<size_t>(info.st_size - offset)) <= 0)
            break;
    }
    ::close(file);
    ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sendfile_server DIR PORT\n");
        return 2;
    }
    // sendfile takes no MSG_NOSIGNAL, so a client hanging up mid-file would otherwise raise
    // SIGPIPE and end the whole server.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string dir = argv[1];
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    // Lets the port be bound again right after an earlier run's sockets are still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(argv[2])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        std::perror("listen");
        return 1;
    }
    while (true) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Each connection gets a detached thread that owns the client socket and closes it.
        std::thread(serve, client, dir).detach();
    }
}

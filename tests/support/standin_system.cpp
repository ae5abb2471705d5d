// A stand-in for the installed system, started by the sample release's start command: serves the
// installed front ends below DIR/public on the application address and stops on POST /shutdown.
//
//   standin-system --dir DIR --addr [HOST]:PORT
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <httplib.h>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string dir = ".";
    std::string addr = ":1324";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--dir") dir = argv[i + 1];
        if (name == "--addr") addr = argv[i + 1];
    }
    const size_t colon = addr.rfind(':');
    std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
    if (host.empty()) host = "0.0.0.0";
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const int port = std::stoi(colon == std::string::npos ? addr : addr.substr(colon + 1));

    httplib::Server server;
    // Address reuse, so that connections the installer left on the port do not block the bind.
    server.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_mount_point("/", dir + "/public");
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!DOCTYPE html><meta charset=\"utf-8\"><h1>系统已启动</h1>",
                             "text/html; charset=utf-8");
    });
    server.Post("/shutdown", [&server](const httplib::Request&, httplib::Response& response) {
        response.set_content("{\"success\":true}\n", "application/json");
        std::thread([&server] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            server.stop();
        }).detach();
    });
    // The installer may still be releasing the address for a moment.
    for (int attempt = 0; attempt < 50 && !server.bind_to_port(host, port); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!server.is_valid()) return 1;
    std::printf("stand-in system serving %s on %s\n", dir.c_str(), addr.c_str());
    std::fflush(stdout);
    server.listen_after_bind();
    std::printf("stand-in system stopped\n");
    return 0;
}

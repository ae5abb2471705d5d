// The release-service fixture as a program of its own, for the browser tests and the local demo:
// serves DIR/manifest.json (with ${BASE_URL} replaced) to correctly signed manifest requests and
// the files below DIR/files at /files/.
//
//   release_service --dir DIR --access-key KEY --secret-file FILE [--port N] [--app-id ID]
//                   [--delay-ms N] [--hold-files-until FILE] [--request-log FILE]
//                   [--ranges yes|no]   (no: Range is ignored, every file goes out whole)
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "release_service.hpp"

using namespace vx;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string dir;
    std::string secretFile;
    testing_support::ReleaseServiceOptions options;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--dir")
            dir = value;
        else if (name == "--access-key")
            options.accessKey = value;
        else if (name == "--secret-file")
            secretFile = value;
        else if (name == "--app-id")
            options.appID = value;
        else if (name == "--port")
            port = std::stoi(value);
        else if (name == "--delay-ms")
            options.fileDelay = std::chrono::milliseconds(std::stoi(value));
        else if (name == "--hold-files-until")
            options.holdFilesUntil = value;
        else if (name == "--request-log")
            options.requestLog = value;
        else if (name == "--ranges")
            options.honourRanges = value != "no";
    }
    if (dir.empty() || secretFile.empty()) {
        std::cerr
            << "usage: release_service --dir DIR --access-key KEY --secret-file FILE [--port N]\n";
        return 2;
    }
    std::ifstream secret(secretFile);
    std::getline(secret, options.secretKey);
    options.fixedPort = port;
    testing_support::ReleaseService service(options);
    service.setManifestFile(dir + "/manifest.json");
    service.setFileDirectory(dir + "/files");
    std::printf("PORT %d\nURL %s\n", service.port(), service.baseURL().c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

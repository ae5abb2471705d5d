// Throughput and peak memory of downloadFile and of the unpackers, beside the usual command-line
// tools on the same data in the same run:
//   curl -o FILE URL && sha256sum FILE      (download yardstick)
//   tar -xzf ARCHIVE, unzip -q ARCHIVE      (unpacking yardsticks)
// Every measured step runs in a child process, so its peak resident memory is its own.
//
// It also measures the peak memory of the wizard's HTTP server while a POST /config of
// --form-mib MiB arrives (a file part, so nothing of it is kept), against the same server that
// answered one small form.
//
//   artifact_bench [--download-mib 1024] [--archive-mib 512] [--form-mib 1024]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "archives.hpp"
#include "artifact.hpp"
#include "installer.hpp"
#include "test_support.hpp"
#include "unpack.hpp"

namespace fs = std::filesystem;

namespace {

struct Measure {
    double seconds = 0;
    long peakKiB = 0;
    int status = 0;
};

// Waits for the child and reports the time since `started` and the child's peak resident memory.
Measure waitForChild(pid_t pid, std::chrono::steady_clock::time_point started) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Measure measure;
    measure.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    measure.peakKiB = usage.ru_maxrss;
    measure.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return measure;
}

// Runs `work` in a child process and reports its wall time and peak resident memory.
Measure inChild(const std::function<int()>& work) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(work());
    return waitForChild(pid, started);
}

Measure shell(const std::string& command) {
    return inChild([&] { return execl("/bin/sh", "sh", "-c", command.c_str(), nullptr), 127; });
}

void report(const std::string& what, double mib, const Measure& measure) {
    std::printf("%-44s %8.1f MiB/s  %7.2f s  peak %7.1f MiB  %s\n", what.c_str(),
                mib / measure.seconds, measure.seconds,
                static_cast<double>(measure.peakKiB) / 1024.0,
                measure.status == 0 ? "ok" : "FAILED");
}

// A file of `mib` MiB made of a repeated random block (the compressors still have work to do).
void writeData(const fs::path& path, size_t mib) {
    std::string block(1 << 20, '\0');
    std::mt19937 random(1);
    for (auto& c : block) c = static_cast<char>(random() & 0x3f);
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < mib; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

}  // namespace

// Sends one request of `bodyMiB` MiB (a multipart file part) to the port and returns the answer.
std::string postLargeForm(int port, size_t bodyMiB) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
    const std::string opening =
        "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n";
    const std::string closing = "\r\n--b--\r\n";
    const size_t filler = bodyMiB << 20;
    const std::string head = fmt::format(
        "POST /config HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {}\r\n\r\n",
        opening.size() + filler + closing.size());
    const auto sendAll = [fd](std::string_view data) {
        while (!data.empty()) {
            const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    };
    const std::string block(size_t{1} << 20, 'x');
    bool sent = sendAll(head + opening);
    for (size_t left = filler; sent && left > 0; left -= std::min(left, block.size())) {
        sent = sendAll(std::string_view(block).substr(0, std::min(left, block.size())));
    }
    sent = sent && sendAll(closing);
    std::string answer;
    char buffer[4096];
    for (ssize_t got = 0; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return answer;
}

// The wizard's server in a child process: `load` runs against it, then the child's peak memory.
Measure serverUnder(const fs::path& targetDir, const std::function<bool(int port)>& load) {
    int ports[2];
    if (::pipe(ports) != 0) return {};
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        testing_support::WizardServer server(testing_support::acceptedConfig(targetDir.string()));
        const int port = server.port();
        (void)!::write(ports[1], &port, sizeof port);
        ::pause();
        _exit(0);
    }
    int port = 0;
    (void)!::read(ports[0], &port, sizeof port);
    ::close(ports[0]);
    ::close(ports[1]);
    const bool ok = load(port);
    kill(pid, SIGTERM);
    Measure measure = waitForChild(pid, started);
    measure.status = ok ? 0 : 1;
    return measure;
}

void benchFormPost(const fs::path& dir, size_t formMiB) {
    std::printf("\nPOST /config of %zu MiB (a file part) to the wizard's server\n", formMiB);
    report("server that answered one small form", 0,
           serverUnder(dir / "form1", [](int port) { return !postLargeForm(port, 0).empty(); }));
    report(fmt::format("server while {} MiB arrive", formMiB), static_cast<double>(formMiB),
           serverUnder(dir / "form2", [formMiB](int port) {
               return postLargeForm(port, formMiB).find("http: request body too large") !=
                      std::string::npos;
           }));
}

int main(int argc, char** argv) {
    size_t downloadMiB = 1024;
    size_t archiveMiB = 512;
    size_t formMiB = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--download-mib") downloadMiB = std::stoul(argv[i + 1]);
        if (std::string(argv[i]) == "--archive-mib") archiveMiB = std::stoul(argv[i + 1]);
        if (std::string(argv[i]) == "--form-mib") formMiB = std::stoul(argv[i + 1]);
    }
    testing_support::TempDir dir;
    benchFormPost(dir.path(), formMiB);
    const fs::path data = dir.path() / "data.bin";
    writeData(data, downloadMiB);

    // A loopback file server that is not the bottleneck: sendfile(2) from the page cache.
    const int port = testing_support::freePort();
    const std::string fileServer = (fs::path(argv[0]).parent_path() / "sendfile_server").string();
    const pid_t server = fork();
    if (server == 0) {
        execl(fileServer.c_str(), fileServer.c_str(), dir.path().c_str(),
              std::to_string(port).c_str(), nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string url = fmt::format("http://127.0.0.1:{}/data.bin", port);
    // Warm the page cache, so every step reads the file from memory.
    shell(fmt::format("cat {} >/dev/null", data.string()));

    std::printf("download of %zu MiB over loopback\n", downloadMiB);
    report("openssl dgst -sha256 FILE (the floor)", static_cast<double>(downloadMiB),
           shell(fmt::format("openssl dgst -sha256 {} >/dev/null", data.string())));
    report("curl -o /dev/null URL (the server's pace)", static_cast<double>(downloadMiB),
           shell(fmt::format("curl -s -o /dev/null {}", url)));
    report("curl -o FILE URL && sha256sum FILE", static_cast<double>(downloadMiB),
           shell(fmt::format("curl -s -o {0}/curl.bin {1} && sha256sum {0}/curl.bin >/dev/null",
                             dir.path().string(), url)));
    report(
        "downloadFile (stream, SHA-256, progress)", static_cast<double>(downloadMiB), inChild([&] {
            Config config = testing_support::acceptedConfig((dir.path() / "inst").string());
            auto installer = NewInstaller(config);
            if (!installer) return 1;
            File file;
            file.Name = "data";
            file.URL = url;
            auto done =
                (*installer)
                    ->downloadFile(CancelToken(), file, (dir.path() / "ours.bin").string(), "data");
            return done ? 0 : 1;
        }));
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    fs::remove(dir.path() / "curl.bin");
    fs::remove(dir.path() / "ours.bin");

    // Archives of `archiveMiB` MiB in 16 MiB members.
    const size_t members = std::max<size_t>(1, archiveMiB / 16);
    writeData(dir.path() / "member.bin", 16);
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree);
    for (size_t i = 0; i < members; ++i)
        fs::copy_file(dir.path() / "member.bin", tree / fmt::format("m{}.bin", i));
    // Members by name: an archive of "." would carry the entry "./", which is refused.
    shell(fmt::format("cd {} && tar -czf ../a.tar.gz m*.bin", tree.string()));
    {
        std::ifstream in(dir.path() / "member.bin", std::ios::binary);
        const std::string member(std::istreambuf_iterator<char>(in), {});
        std::vector<testing_support::ZipEntry> entries;
        for (size_t i = 0; i < members; ++i) {
            entries.push_back(
                {fmt::format("m{}.bin", i), member, 3, testing_support::unixAttributes(0100644)});
        }
        testing_support::writeZip((dir.path() / "a.zip").string(), entries);
    }
    const double treeMiB = static_cast<double>(members * 16);
    std::printf("\nunpacking %zu members of 16 MiB (%.0f MiB)\n", members, treeMiB);
    report("tar -xzf", treeMiB,
           shell(fmt::format("mkdir -p {0}/x1 && tar -xzf {0}/a.tar.gz -C {0}/x1",
                             dir.path().string())));
    report("untargz", treeMiB, inChild([&] {
               return untargz((dir.path() / "a.tar.gz").string(), (dir.path() / "x2").string()) ? 0
                                                                                                : 1;
           }));
    report("unzip -q", treeMiB,
           shell(fmt::format("unzip -q {0}/a.zip -d {0}/x3", dir.path().string())));
    report("unzip (libzip)", treeMiB, inChild([&] {
               return unzip((dir.path() / "a.zip").string(), (dir.path() / "x4").string()) ? 0 : 1;
           }));
    return 0;
}

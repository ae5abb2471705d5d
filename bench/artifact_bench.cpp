// The honest yardstick of the installer's heavy work, each measured beside the physical limit
// or the best command-line tool on the same data in the same run:
//   download of a 1 GiB file + SHA-256 + write   against openssl dgst -sha256 of the cached file
//   unpacking a tar.gz of about 5,000 files      against bsdtar -xf (and tar -xzf)
//   unpacking the same tree as zip               against bsdtar -xf (and unzip -q)
//   each unpacking also beside its floors: igzip -dc to /dev/null (inflating alone) and a plain
//   copy of the extracted tree (writing alone)
//   the wizard server's memory while a 1 GiB form arrives, against the same after a small form
// The data is made deterministically; files are served by sendfile_server (sendfile(2) from the
// page cache), which must be at least twice as fast as the download measured. Every step runs in
// a child process, so its peak resident memory is its own; times are the median of --runs runs.
// Each run starts after sync(2), so no step pays for writing back what an earlier one left dirty.
//
//   artifact_bench [--download-mib 1024] [--tree-files 5000] [--form-mib 1024] [--runs 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "archive/unpack.hpp"
#include "fs/file_io.hpp"
#include "net/download.hpp"
#include "net/http_client.hpp"
#include "test_support.hpp"

using namespace vx;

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
               // Refused as a form (too large, or no valid fields): the error JSON.
               return postLargeForm(port, formMiB).find("\"error\":") != std::string::npos;
           }));
}

struct Row {
    std::string work;
    Measure ours;
    std::string anchorName;
    Measure anchor;
    double goal = 0;
    std::string treeCheck = "-";
};

void printRow(const Row& row) {
    const double ratio = row.ours.seconds / row.anchor.seconds;
    std::printf("%-34s %7.2f s  %-26s %7.2f s  %5.2f  %5s  %7.1f MiB  %-5s %s\n", row.work.c_str(),
                row.ours.seconds, row.anchorName.c_str(), row.anchor.seconds, ratio,
                row.goal > 0 ? fmt::format("{:.2f}", row.goal).c_str() : "-",
                static_cast<double>(row.ours.peakKiB) / 1024.0, row.treeCheck.c_str(),
                row.ours.status == 0 && row.anchor.status == 0 ? "" : "FAILED");
}

// The median run of `work` (by time), with the highest peak memory seen in any run.
Measure median(int runs, const std::function<Measure()>& work) {
    std::vector<Measure> measures;
    for (int i = 0; i < runs; ++i) measures.push_back(work());
    std::sort(measures.begin(), measures.end(),
              [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
    Measure middle = measures[measures.size() / 2];
    for (const auto& measure : measures) {
        middle.peakKiB = std::max(middle.peakKiB, measure.peakKiB);
        if (measure.status != 0) middle.status = measure.status;
    }
    return middle;
}

// About `count` files in 50 folders: mostly small, some medium, a few large; half text, half
// random bytes. The same bytes on every run.
void writeTree(const fs::path& root, size_t count) {
    std::mt19937 random(7);
    const std::string words = "sensor gateway device telemetry firmware payload topic broker ";
    for (size_t i = 0; i < count; ++i) {
        const fs::path folder = root / fmt::format("d{:02}", i % 50);
        fs::create_directories(folder);
        const unsigned pick = random() % 100;
        const size_t size = pick < 70   ? 100 + random() % 8192
                            : pick < 95 ? 8192 + random() % (256 << 10)
                                        : (256 << 10) + random() % (2 << 20);
        std::string content(size, '\0');
        if (i % 2 == 0) {
            for (size_t at = 0; at < size; ++at) content[at] = words[(at * 7 + i) % words.size()];
        } else {
            for (auto& c : content) c = static_cast<char>(random());
        }
        std::ofstream(folder / fmt::format("f{:05}.{}", i, i % 2 == 0 ? "txt" : "bin"),
                      std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
    }
}

std::string treeMatches(const fs::path& source, const fs::path& extracted) {
    return shell(fmt::format("diff -r {} {} >/dev/null", source.string(), extracted.string()))
                       .status == 0
               ? "same"
               : "DIFF";
}

}  // namespace

int main(int argc, char** argv) {
    size_t downloadMiB = 1024;
    size_t treeFiles = 5000;
    size_t formMiB = 1024;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--download-mib") downloadMiB = std::stoul(argv[i + 1]);
        if (name == "--tree-files") treeFiles = std::stoul(argv[i + 1]);
        if (name == "--form-mib") formMiB = std::stoul(argv[i + 1]);
        if (name == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    }
    testing_support::TempDir dir;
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
    // Every step reads the file from memory.
    shell(fmt::format("cat {} >/dev/null", data.string()));

    std::printf("%-34s %9s  %-26s %9s  %5s  %5s  %11s  %s\n", "work", "ours", "anchor", "", "ratio",
                "goal", "peak", "tree");
    const Measure serverPace =
        median(runs, [&] { return shell(fmt::format("curl -s -o /dev/null {}", url)); });
    // Each run writes a new file (removed after it, outside the time), and its digest must be
    // right.
    const std::string expectedDigest = fileSha256Hex(data.string()).value_or("");
    const fs::path written = dir.path() / "ours.bin";
    Row download{
        fmt::format("download {} MiB + SHA-256 + write", downloadMiB),
        median(runs,
               [&] {
                   ::sync();
                   const Measure measure = inChild([&] {
                       HttpClient client;
                       auto done = downloadToFile(client, url, written.string(), CancelToken());
                       return done && done->status == 200 && done->sha256 == expectedDigest ? 0 : 1;
                   });
                   fs::remove(written);
                   return measure;
               }),
        "openssl dgst -sha256 FILE",
        median(runs,
               [&] {
                   ::sync();
                   return shell(fmt::format("openssl dgst -sha256 {} >/dev/null", data.string()));
               }),
        1.0};
    printRow(download);
    printRow({"  (the server's pace)", serverPace, "curl -o /dev/null URL", serverPace});
    // Receiving and writing alone, without a hash: on a machine where filling the page cache of a
    // new file is slower than the hash, this is the floor instead.
    const Measure receiveAndWrite = median(runs, [&] {
        ::sync();
        const Measure measure = shell(fmt::format("curl -s -o {} {}", written.string(), url));
        fs::remove(written);
        return measure;
    });
    printRow({"  (receive + write, no hash)", download.ours, "curl -o FILE URL", receiveAndWrite});
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    fs::remove(dir.path() / "ours.bin");

    const fs::path tree = dir.path() / "tree";
    writeTree(tree, treeFiles);
    // Packed by member names: an archive of "." would carry the entry "./", which is refused.
    shell(fmt::format("cd {} && tar -czf ../a.tar.gz d* && bsdtar --format zip -cf ../a.zip d*",
                      tree.string()));
    shell(fmt::format("cat {0}/a.tar.gz {0}/a.zip >/dev/null", dir.path().string()));
    const auto fresh = [&](const std::string& name) {
        const fs::path target = dir.path() / name;
        fs::remove_all(target);
        fs::create_directories(target);
        ::sync();
        return target;
    };
    const std::string tarGz = (dir.path() / "a.tar.gz").string();
    const std::string zip = (dir.path() / "a.zip").string();
    const auto timedShell = [&](const std::string& name, const std::string& command) {
        return median(runs, [&] {
            const fs::path target = fresh(name);
            return shell(fmt::format("cd {} && {}", target.string(), command));
        });
    };
    const auto ourUnpack = [&](const std::string& name, auto unpacker, const std::string& archive) {
        return median(runs, [&] {
            const fs::path target = fresh(name);
            return inChild([&] { return unpacker(archive, target.string()) ? 0 : 1; });
        });
    };
    const std::string treeLabel = fmt::format("{} files", treeFiles);
    // The limits below every unpacking row: inflating alone (ISA-L's own tool, to nowhere), and
    // writing the tree alone (a plain copy of the extracted files, from the page cache).
    const Measure inflateFloor = timedShell("x-igzip", "igzip -dc " + tarGz + " >/dev/null");
    const Measure writeFloor = timedShell("x-copy", "cp -r " + tree.string() + "/. .");
    const Measure bsdtarTar = timedShell("x-bsdtar-tgz", "bsdtar -xf " + tarGz);
    Row untar{"unpack tar.gz (" + treeLabel + ")", ourUnpack("x-ours-tgz", untargz, tarGz),
              "bsdtar -xf", bsdtarTar, 0.5};
    untar.treeCheck = treeMatches(tree, dir.path() / "x-ours-tgz");
    printRow(untar);
    printRow({"", untar.ours, "tar -xzf", timedShell("x-tar", "tar -xzf " + tarGz)});
    printRow({"  (floor: inflate only)", untar.ours, "igzip -dc > /dev/null", inflateFloor});
    printRow({"  (floor: write only)", untar.ours, "cp -r TREE", writeFloor});
    const Measure bsdtarZip = timedShell("x-bsdtar-zip", "bsdtar -xf " + zip);
    Row unzipped{"unpack zip (" + treeLabel + ")", ourUnpack("x-ours-zip", unzip, zip),
                 "bsdtar -xf", bsdtarZip, 0.4};
    unzipped.treeCheck = treeMatches(tree, dir.path() / "x-ours-zip");
    printRow(unzipped);
    printRow({"", unzipped.ours, "unzip -q", timedShell("x-unzip", "unzip -q " + zip)});
    printRow({"  (floor: write only)", unzipped.ours, "cp -r TREE", writeFloor});

    benchFormPost(dir.path(), formMiB);
    return 0;
}

/*
 * Implements the basic test helpers: temp directories, whole-file reads and writes, the mode of a
 * path, SHA-256 hex digests, a free loopback port, and capture of a file descriptor into a temp
 * file.
 */
#include "basics.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>

namespace vx {

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vx-test-XXXXXX").string();
    // mkdtemp fills in XXXXXX in place, so the pattern's own buffer is passed and then kept as the
    // path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors go into ignored instead of being thrown out of the destructor.
    fs::remove_all(path_, ignored);
}

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    // 07777 keeps the permission bits with setuid, setgid and sticky; a path lstat cannot read
    // gives 0.
    return info.st_mode & 07777;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string testClusterURL() {
    const char* url = std::getenv("VX_TEST_PG_URL");
    return url != nullptr ? url : "";
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each byte becomes two digits, high nibble first: 0xA5 gives "a5".
    for (unsigned int i = 0; i < length; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 0x0F]};
    return hex;
}

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, read back with getsockname; the socket is closed
    // again, so another process may take the port before the caller binds it.
    address.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

FdCapture::FdCapture(int fd) : fd_(fd) {
    char path[] = "/tmp/vx-capture-XXXXXX";
    file_ = mkstemp(path);
    // Unlinked at once, so the file disappears when its last descriptor closes.
    unlink(path);
    saved_ = dup(fd_);
    // fd_ now writes into the temp file; saved_ keeps the original for the destructor.
    dup2(file_, fd_);
}

FdCapture::~FdCapture() {
    // Replay what was captured, so that test failures reported meanwhile are not lost.
    const std::string captured = text();
    // The text is read while fd_ still points at the file, then written back in a loop because
    // write may take only part of it.
    dup2(saved_, fd_);
    size_t written = 0;
    while (written < captured.size()) {
        const ssize_t n = write(fd_, captured.data() + written, captured.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(saved_);
    close(file_);
}

std::string FdCapture::text() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // pread reads from offset 0 without moving the shared offset where fd_'s writes go.
        const ssize_t n = pread(file_, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

}  // namespace testing_support

}  // namespace vx

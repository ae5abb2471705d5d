// libFuzzer target over archive extraction: whatever the bytes, unpacking them as a zip or a
// tar.gz archive must never place anything outside the destination nor crash. The archive is a
// memory file and the tree a MemorySink, so no input touches the disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/memory_sink.hpp"
#include "archive/unpack.hpp"
#include "base/path.hpp"
#include "fs/file_io.hpp"

using namespace vx;

namespace {

constexpr std::string_view kDestination = "/fuzz/dest";

const UniqueFd& archiveFile() {
    static const UniqueFd file(::memfd_create("vx-archive-fuzz", MFD_CLOEXEC));
    if (!file) std::abort();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool asZip = (data[0] & 1) == 0;
    const int fd = archiveFile().get();
    if (::ftruncate(fd, 0) != 0) std::abort();
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!writeAll(fd, bytes, "archive") || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    MemorySink tree;
    const std::string destination(kDestination);
    if (asZip) {
        (void)unzipFrom(fd, "archive.zip", destination, tree);
    } else {
        (void)untargzFrom(fd, "archive.tar.gz", destination, tree);
    }
    for (const auto& [path, entry] : tree.entries()) {
        // The destination's own parents are made for it; everything else lies below it.
        if (entry.directory && isWithin(path, destination)) continue;
        if (!isWithin(destination, path) || path == destination) std::abort();
    }
    return 0;
}

// libFuzzer target over archive extraction: whatever the bytes, unpacking them as a zip or a
// tar.gz archive must never write outside the destination directory nor crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "archive/unpack.hpp"

using namespace vx;

namespace fs = std::filesystem;

namespace {

// Every input writes real files; a memory file system spares them the disk.
fs::path scratchRoot() {
    std::error_code error;
    if (fs::is_directory("/dev/shm", error)) return "/dev/shm";
    return fs::temp_directory_path();
}

const fs::path& sandbox() {
    static const fs::path path = [] {
        std::string pattern = (scratchRoot() / "vx-archive-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return path;
}

// Everything in the sandbox other than the destination's own tree.
bool onlyExpectedEntries(const fs::path& root) {
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name != "archive.zip" && name != "archive.tar.gz" && name != "dest") return false;
    }
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root / "dest", error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) return false;
        // Extraction never creates links; one would let later entries escape.
        if (fs::is_symlink(it->symlink_status())) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool asZip = (data[0] & 1) == 0;
    const fs::path root = sandbox();
    const fs::path archive = root / (asZip ? "archive.zip" : "archive.tar.gz");
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    const fs::path destination = root / "dest";
    if (asZip) {
        (void)unzip(archive.string(), destination.string());
    } else {
        (void)untargz(archive.string(), destination.string());
    }
    // Entries without write permission would block the cleanup.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(destination, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    if (!onlyExpectedEntries(root)) std::abort();
    fs::remove_all(destination, ignored);
    fs::remove(archive, ignored);
    return 0;
}

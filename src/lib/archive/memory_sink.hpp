#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "archive/sink.hpp"
#include "base/sync.hpp"

namespace vx {

// What an unpacker left in a MemorySink at one path.
struct MemoryEntry {
    bool directory = false;
    std::string content;
    mode_t mode = 0;

    bool operator==(const MemoryEntry&) const = default;
};

// Unpacks into memory, as the disk would hold it: parents of a file become directories, a file
// over a file keeps the old mode, a directory in the way of a file or a file in the way of a
// directory fails. At most `byteBudget` bytes of content are taken; more is an error.
class MemorySink final : public UnpackSink {
  public:
    explicit MemorySink(size_t byteBudget = size_t{64} << 20);

    Status makeDirectories(const std::string& path) override;
    Result<std::unique_ptr<EntryWriter>> createFile(const std::string& path, mode_t mode) override;
    Result<std::unique_ptr<EntryWriter>> stageFile(const std::string& stagingDirectory,
                                                   const std::string& path, mode_t mode) override;

    // Everything placed so far, by path.
    std::map<std::string, MemoryEntry> entries();

  private:
    class Writer;
    struct Tree {
        std::map<std::string, MemoryEntry> entries;
        size_t bytes = 0;
    };
    Status makeDirectoriesLocked(Tree& tree, const std::string& path);
    Status placeFile(const std::string& path, std::string content, mode_t mode);
    Status charge(size_t bytes);
    void refund(size_t bytes);

    const size_t byteBudget_;
    Guarded<Tree> tree_;
};

}  // namespace vx

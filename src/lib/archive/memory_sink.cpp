/*
 * Keeps the unpacked tree as a map from path to MemoryEntry plus a running byte total, both
 * reached only through tree_.with. A Writer buffers one file's bytes and charges each write
 * against the budget as it arrives. Its place hands the buffer to placeFile, which makes the
 * parents and stores the file, while its destructor refunds whatever was never handed over.
 * Overwriting a file releases the old content's bytes, so the total follows stored content plus
 * open buffers.
 */
#include "archive/memory_sink.hpp"

#include <cerrno>
#include <utility>

#include "base/path.hpp"
#include "fs/file_io.hpp"

namespace vx {

class MemorySink::Writer final : public EntryWriter {
  public:
    Writer(MemorySink& sink, std::string path, mode_t mode)
        : sink_(sink), path_(std::move(path)), mode_(mode) {}
    // Content dropped before it was placed no longer counts against the budget.
    ~Writer() override { sink_.refund(content_.size()); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // The charge comes first, so a write over the budget leaves content_ as it was.
    Status write(std::string_view bytes) override {
        TRY(sink_.charge(bytes.size()));
        content_.append(bytes);
        return {};
    }
    // Swapping leaves content_ empty, so the destructor refunds nothing for bytes the tree now
    // holds; they stay charged.
    Status place() override {
        std::string content;
        content.swap(content_);
        return sink_.placeFile(path_, std::move(content), mode_);
    }

  private:
    MemorySink& sink_;
    std::string path_;
    mode_t mode_;
    std::string content_;
};

MemorySink::MemorySink(size_t byteBudget) : byteBudget_(byteBudget) {}

Status MemorySink::charge(size_t bytes) {
    return tree_.with([&](Tree& tree) -> Status {
        // Subtracting from the budget instead of adding to the total cannot overflow. For example,
        // with a budget of 100 and 90 used, a request for 20 fails and one for 10 reaches exactly
        // 100.
        if (bytes > byteBudget_ - tree.bytes) return fail("memory sink: over its byte budget");
        tree.bytes += bytes;
        return {};
    });
}

void MemorySink::refund(size_t bytes) {
    tree_.with([&](Tree& tree) { tree.bytes -= bytes; });
}

Status MemorySink::makeDirectoriesLocked(Tree& tree, const std::string& path) {
    // The search starts at index 1 so that the leading slash yields no empty prefix: "/a/b" adds
    // "/a", then at npos the whole "/a/b".
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        MemoryEntry directory;
        directory.directory = true;
        auto [at, added] = tree.entries.try_emplace(prefix, directory);
        // An existing directory is left as it is; a file at any prefix stops the walk.
        if (!added && !at->second.directory) {
            return fail(errnoError("mkdir", prefix, ENOTDIR));
        }
        if (end == std::string::npos) return {};
    }
}

Status MemorySink::makeDirectories(const std::string& path) {
    return tree_.with([&](Tree& tree) { return makeDirectoriesLocked(tree, path); });
}

Status MemorySink::placeFile(const std::string& path, std::string content, mode_t mode) {
    return tree_.with([&](Tree& tree) -> Status {
        TRY(makeDirectoriesLocked(tree, parentDirectory(path)));
        auto [at, added] = tree.entries.try_emplace(path);
        MemoryEntry& entry = at->second;
        if (entry.directory) return fail(errnoError("open", path, EISDIR));
        // The old file's bytes are released; the new bytes were already charged by the writes. For
        // a new entry this subtracts 0.
        tree.bytes -= entry.content.size();
        entry.content = std::move(content);
        // The mode is set only for a new file, so an overwrite keeps the old mode.
        if (added) entry.mode = mode;
        return {};
    });
}

Result<std::unique_ptr<EntryWriter>> MemorySink::createFile(const std::string& path, mode_t mode) {
    TRY(makeDirectories(parentDirectory(path)));
    // The check here reports a directory before any bytes are buffered; placeFile checks again
    // when the file is placed.
    const bool directory = tree_.with([&](Tree& tree) {
        auto at = tree.entries.find(path);
        return at != tree.entries.end() && at->second.directory;
    });
    if (directory) return fail(errnoError("open", path, EISDIR));
    return std::unique_ptr<EntryWriter>(std::make_unique<Writer>(*this, path, mode));
}

// No parents are made here; placeFile makes them when the writer is placed.
Result<std::unique_ptr<EntryWriter>> MemorySink::stageFile(const std::string& /*staging*/,
                                                           const std::string& path, mode_t mode) {
    return std::unique_ptr<EntryWriter>(std::make_unique<Writer>(*this, path, mode));
}

std::map<std::string, MemoryEntry> MemorySink::entries() {
    // The copy lets the caller read the result outside tree_.with.
    return tree_.with([](Tree& tree) { return tree.entries; });
}

}  // namespace vx

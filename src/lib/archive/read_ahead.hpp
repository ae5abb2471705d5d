#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

#include "archive/byte_source.hpp"
#include "base/sync.hpp"

namespace vx {

// Reads a source ahead on a thread of its own into a few reused blocks, so that inflating a
// stream overlaps parsing and writing what it yields. Bytes and a failure arrive in the same
// order as from the source itself. The destructor stops and joins the thread.
class ReadAhead {
  public:
    explicit ReadAhead(ByteSource source);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    Result<size_t> read(char* buffer, size_t capacity);

  private:
    static constexpr size_t kBlockBytes = size_t{1} << 20;
    static constexpr size_t kBlocks = 4;

    struct Block {
        std::unique_ptr<char[]> bytes;  // kBlockBytes, left uninitialised
        size_t size = 0;
        size_t used = 0;
        std::optional<Error> error;  // after the bytes
        bool end = false;            // after the bytes
    };

    void fillLoop();

    ByteSource source_;     // the filling thread's own
    size_t allocated_ = 0;  // the filling thread's own: blocks made so far
    Block current_;         // the reading thread's own
    BoundedQueue<Block> ready_{kBlocks};
    BoundedQueue<std::unique_ptr<char[]>> free_{kBlocks};
    std::thread thread_;
};

}  // namespace vx

/*
 * A filling thread reads the source into at most kBlocks buffers and pushes them onto ready_. read
 * pops them, copies the bytes out and returns spent buffers through free_ for reuse. Memory
 * therefore stays bounded at kBlocks blocks of kBlockBytes. The destructor closes and clears both
 * queues before joining, so fillLoop stops at its next failed push or empty pop.
 */
#include "archive/read_ahead.hpp"

#include <algorithm>

namespace vx {

ReadAhead::ReadAhead(ByteSource source) : source_(std::move(source)) {
    thread_ = std::thread([this] { fillLoop(); });
}

ReadAhead::~ReadAhead() {
    free_.closeAndClear();
    ready_.closeAndClear();
    thread_.join();
}

Result<size_t> ReadAhead::read(char* buffer, size_t capacity) {
    // This is a loop because a block can hold no bytes. A block's error or end is reported only
    // once its bytes are used up.
    while (current_.used == current_.size) {
        if (current_.error) return fail(*current_.error);
        if (current_.end) return 0;
        // The spent buffer goes back to the filler before waiting for the next block.
        if (current_.bytes) (void)free_.push(std::move(current_.bytes));
        // The filling thread ends only after a block that says so, and nothing closes the
        // queue before the destructor.
        std::optional<Block> next = ready_.pop();
        if (!next) return fail("read-ahead stopped");
        current_ = std::move(*next);
    }
    const size_t count = std::min(capacity, current_.size - current_.used);
    std::copy_n(current_.bytes.get() + current_.used, count, buffer);
    current_.used += count;
    return count;
}

void ReadAhead::fillLoop() {
    for (;;) {
        Block block;
        // The first kBlocks rounds allocate; after that, buffers come only from free_.
        if (allocated_ < kBlocks) {
            ++allocated_;
            block.bytes = std::make_unique_for_overwrite<char[]>(kBlockBytes);
        } else {
            auto reused = free_.pop();
            if (!reused) return;
            block.bytes = std::move(*reused);
        }
        // Fills the whole block unless the source ends or fails, so each block before the last
        // holds kBlockBytes.
        while (block.size < kBlockBytes) {
            auto got = source_(block.bytes.get() + block.size, kBlockBytes - block.size);
            if (!got) {
                block.error = got.error();
                break;
            }
            if (*got == 0) {
                block.end = true;
                break;
            }
            block.size += *got;
        }
        const bool last = block.error || block.end;
        // Stops after pushing the final block, or when the queue refuses the push.
        if (!ready_.push(std::move(block)) || last) return;
    }
}

}  // namespace vx

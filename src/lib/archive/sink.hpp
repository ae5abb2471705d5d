#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vx {

// One file an unpacker writes: its bytes, then `place` puts it at its path. Dropped before
// `place`, it leaves nothing behind.
class EntryWriter {
  public:
    virtual ~EntryWriter() = default;
    virtual Status write(std::string_view bytes) = 0;
    // `count` bytes of zeros that a file system keeping holes need not store.
    virtual Status writeHole(uint64_t count) {
        static constexpr char kZeros[4096] = {};
        while (count > 0) {
            const auto piece = static_cast<size_t>(std::min<uint64_t>(count, sizeof kZeros));
            TRY(write(std::string_view(kZeros, piece)));
            count -= piece;
        }
        return {};
    }
    virtual Status place() = 0;
};

// Where unpacked entries go: the disk for an installation, memory for tests and the fuzzer.
// Paths are the checked, absolute targets. A file written over an existing one keeps that
// file's mode; a directory in the way of a file is an error.
class UnpackSink {
  public:
    virtual ~UnpackSink() = default;

    virtual Status makeDirectories(const std::string& path) = 0;

    // A file written in archive order: its folders are made first.
    virtual Result<std::unique_ptr<EntryWriter>> createFile(const std::string& path,
                                                            mode_t mode) = 0;

    // A file written ahead of its turn, on any thread, and placed later in archive order; its
    // folders are made only when it is placed. `stagingDirectory` holds it meanwhile.
    virtual Result<std::unique_ptr<EntryWriter>> stageFile(const std::string& stagingDirectory,
                                                           const std::string& path,
                                                           mode_t mode) = 0;
};

}  // namespace vx

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "fs/file_io.hpp"

namespace vx {

// Reads bytes into a buffer: the count, 0 at the end of the stream, or an error.
using ByteSource = std::function<Result<size_t>(char* buffer, size_t capacity)>;

// A gzip decompressor over a file: every member of a multi-member file, each checked against
// its CRC-32 and length. Errors read "gzip: ..."; a stream that ends early, "unexpected EOF".
class GzipReader {
  public:
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Opens the file and checks the gzip magic ("gzip: invalid header").
    static Result<std::unique_ptr<GzipReader>> open(const std::string& path);
    // Reads an open file from its current offset; `path` names it in errors.
    static Result<std::unique_ptr<GzipReader>> open(UniqueFd file, const std::string& path);

    Result<size_t> read(char* buffer, size_t capacity);

  private:
    struct State;
    explicit GzipReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// One entry of a tar stream as the reader reports it.
struct TarHeader {
    std::string name;
    char type = '0';  // '0' regular, '5' directory, 'g' global extended header, ...
    int64_t size = 0;
    mode_t mode = 0;
};

// A tar stream reader: ustar, pax and GNU headers with checked header checksums. Per-file pax
// headers and GNU long names are consumed and applied to the entry that follows; a pax global
// header is reported as an entry of type 'g'. Legacy entries with a NUL type read as regular
// files, or as directories when their name ends in "/". Errors read "tar: ...".
class TarReader {
  public:
    explicit TarReader(ByteSource source) : source_(std::move(source)) {}

    // The next entry, or nothing at the end of the archive (two zero blocks, or the end of the
    // stream where a header would start). Skips what is left of the previous entry's data.
    Result<std::optional<TarHeader>> next();

    // The data of the current entry; 0 at its end.
    Result<size_t> read(char* buffer, size_t capacity);

  private:
    Status readExactly(char* buffer, size_t count);
    Result<bool> readBlock(char* block);  // false at a clean end of stream
    Status skip(int64_t count);
    Result<std::string> readSpecialData(int64_t size);

    ByteSource source_;
    int64_t remaining_ = 0;  // data left in the current entry
    int64_t padding_ = 0;    // bytes after the data up to the next 512-byte boundary
};

}  // namespace vx

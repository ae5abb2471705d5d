#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/byte_source.hpp"
#include "base/error.hpp"

// Stands in for libarchive's tar reader: a pax global header must come out as an entry of its
// own (its name is checked) and type '7' must stay a type of its own (skipped), where libarchive
// folds the first away and reads the second as a regular file.
namespace vx {

// A stretch of a sparse file that holds data; the rest reads as zeros.
struct SparseFragment {
    int64_t offset = 0;
    int64_t length = 0;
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
// files, or as directories when their name ends in "/". GNU sparse files of pax archives read
// as the whole files they stand for. Errors read "tar: ...".
class TarReader {
  public:
    explicit TarReader(ByteSource source) : source_(std::move(source)) {}

    // The next entry, or nothing at the end of the archive (two zero blocks, or the end of the
    // stream where a header would start). Skips what is left of the previous entry's data.
    Result<std::optional<TarHeader>> next();

    // The data of the current entry; 0 at its end. The holes of a sparse file read as zeros.
    Result<size_t> read(char* buffer, size_t capacity);
    // How many bytes from here on are a hole of a sparse file (0 for data and other files), and
    // passing over them without reading them.
    int64_t holeAhead() const;
    void skipHole(int64_t count);

  private:
    struct SparseState {
        std::vector<SparseFragment> fragments;
        int64_t size = 0;      // the whole file's
        int64_t position = 0;  // in the whole file
        size_t fragment = 0;   // the first that may still lie ahead
    };

    Status startSparse(const std::map<std::string, std::string>& pax, TarHeader& header);
    Result<std::vector<SparseFragment>> readSparseMap1x0();
    Result<size_t> readSparse(char* buffer, size_t capacity);
    Status readExactly(char* buffer, size_t count);
    Result<bool> readBlock(char* block);  // false at a clean end of stream
    Status skip(int64_t count);
    Result<std::string> readSpecialData(int64_t size);

    ByteSource source_;
    int64_t remaining_ = 0;  // data left in the current entry
    int64_t padding_ = 0;    // bytes after the data up to the next 512-byte boundary
    std::optional<SparseState> sparse_;
};

}  // namespace vx

#pragma once

#include <memory>
#include <string>

#include "archive/inflate_engine.hpp"
#include "base/error.hpp"
#include "fs/file_io.hpp"

namespace vx {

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
    static Result<std::unique_ptr<GzipReader>> open(UniqueFd file, const std::string& path,
                                                    InflateEngine engine = InflateEngine::Isal);

    Result<size_t> read(char* buffer, size_t capacity);

  private:
    struct State;
    explicit GzipReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vx

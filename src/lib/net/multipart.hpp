#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vx {

// A header value of the form `main; name=value; name="quoted value"`: the main value and the
// parameter names in lower case, parameter values as sent (quotes and escapes removed).
struct HeaderParams {
    std::string value;
    std::map<std::string, std::string, std::less<>> params;
};
Result<HeaderParams> parseHeaderParams(std::string_view header);

// The text fields of a form; the first value of a repeated name wins.
using FormValues = std::map<std::string, std::string, std::less<>>;

struct MultipartLimits {
    size_t maxBodyBytes = size_t{32} << 20;  // the whole body as it arrives
    size_t maxFieldBytes = size_t{1} << 20;  // text values held in memory, all fields together
    size_t maxParts = 1000;
    size_t maxPartHeaderBytes = size_t{16} << 10;
};

// Reads a multipart/form-data body piece by piece, as it arrives, holding only the text fields
// and at most one delimiter's worth of unparsed bytes. Parts that carry a file name are files:
// their content is skipped, never taken as the value of their field. After the first error the
// rest of the body is ignored.
class MultipartFormParser {
  public:
    MultipartFormParser(std::string_view contentType, MultipartLimits limits = {});

    void feed(std::string_view data);
    // The body has ended; the fields, or the first error.
    Result<FormValues> finish();

  private:
    enum class Stage { Preamble, PartHeaders, PartData, Epilogue, Failed };

    void parse();
    bool parsePreamble();
    bool parseHeaders();
    bool parseData();
    // At `at` the buffer holds "\r\n--boundary": whether what follows ends the body, opens
    // another part, or shows it was no delimiter after all; false while too few bytes arrived.
    enum class Delimiter { NeedMore, NotADelimiter, NextPart, Closing };
    Delimiter classifyDelimiter(size_t at, size_t& after) const;
    void beginPart(std::string_view headers);
    void keepData(std::string_view data);
    void failWith(std::string message);

    MultipartLimits limits_;
    std::string delimiter_;  // "\r\n--" + boundary
    std::string buffer_;
    size_t headersScanned_ = 0;  // how much of `buffer_` holds no end of the part's headers
    Stage stage_ = Stage::Preamble;
    std::string error_;
    size_t bodyBytes_ = 0;
    size_t fieldBytes_ = 0;
    size_t parts_ = 0;

    // The part being read.
    std::string partName_;
    bool partKept_ = false;
    std::string partValue_;

    FormValues fields_;
};

}  // namespace vx

#include "archive/gzip_reader.hpp"

#include <zlib.h>

#include <array>
#include <optional>
#include <string_view>

namespace vx {

namespace {

constexpr size_t kCompressedBufferSize = size_t{64} * 1024;

Error gzipError(const char* zlibMessage, int code) {
    if (code == Z_DATA_ERROR && zlibMessage != nullptr) {
        const std::string_view text = zlibMessage;
        if (text == "incorrect header check" || text == "unknown compression method" ||
            text == "unknown header flags set") {
            return Error("gzip: invalid header");
        }
        if (text == "incorrect data check" || text == "incorrect length check") {
            return Error("gzip: invalid checksum");
        }
    }
    return Error(std::string("gzip: ") + (zlibMessage != nullptr ? zlibMessage : zError(code)));
}

}  // namespace

struct GzipReader::State {
    UniqueFd file;
    std::string path;
    z_stream stream{};
    bool initialized = false;
    bool memberEnded = false;  // between members: more input must start a new one
    bool inputEnded = false;
    // A failure met after some bytes came out of a read: reported by the next read, so that
    // every byte before it arrives, whatever the sizes of the reads.
    std::optional<Error> pending;
    std::array<unsigned char, kCompressedBufferSize> input{};

    ~State() {
        if (initialized) inflateEnd(&stream);
    }

    Status fill() {
        if (stream.avail_in > 0 || inputEnded) return {};
        const size_t count =
            TRY(readSome(file.get(), reinterpret_cast<char*>(input.data()), input.size(), path));
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(count);
        inputEnded = count == 0;
        return {};
    }
};

GzipReader::GzipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipReader::~GzipReader() = default;

Result<std::unique_ptr<GzipReader>> GzipReader::open(const std::string& path) {
    return open(TRY(openForReading(path)), path);
}

Result<std::unique_ptr<GzipReader>> GzipReader::open(UniqueFd file, const std::string& path) {
    auto state = std::make_unique<State>();
    state->file = std::move(file);
    state->path = path;
    TRY(state->fill());
    const bool magic =
        state->stream.avail_in >= 2 && state->input[0] == 0x1f && state->input[1] == 0x8b;
    if (!magic) return fail("gzip: invalid header");
    // 16 + MAX_WBITS: a gzip wrapper, checked against its CRC-32 and length.
    if (inflateInit2(&state->stream, 16 + MAX_WBITS) != Z_OK) return fail("gzip: out of memory");
    state->initialized = true;
    return std::unique_ptr<GzipReader>(new GzipReader(std::move(state)));
}

Result<size_t> GzipReader::read(char* buffer, size_t capacity) {
    State& s = *state_;
    if (s.pending) return fail(*s.pending);
    z_stream& stream = s.stream;
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = static_cast<uInt>(std::min<size_t>(capacity, UINT32_MAX));
    const auto produced = [&] {
        return static_cast<size_t>(stream.next_out - reinterpret_cast<Bytef*>(buffer));
    };
    const auto failAfterOutput = [&](Error error) -> Result<size_t> {
        if (produced() == 0) return fail(std::move(error));
        s.pending = std::move(error);
        return produced();
    };
    while (stream.avail_out > 0) {
        if (auto filled = s.fill(); !filled) return failAfterOutput(filled.error());
        if (s.memberEnded) {
            if (stream.avail_in == 0) break;  // the end of the last member
            if (inflateReset(&stream) != Z_OK)
                return failAfterOutput(Error("gzip: invalid header"));
            s.memberEnded = false;
        }
        if (stream.avail_in == 0) return failAfterOutput(Error("gzip: unexpected EOF"));
        const int code = inflate(&stream, Z_NO_FLUSH);
        if (code == Z_STREAM_END) {
            s.memberEnded = true;
            continue;
        }
        if (code != Z_OK) return failAfterOutput(gzipError(stream.msg, code));
    }
    return produced();
}

}  // namespace vx

#include "archive/gzip_reader.hpp"

#include <isa-l/igzip_lib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vx {

// How the two inflaters share the work. ISA-L inflates member by member. Whatever it does not
// finish cleanly (a damaged block, a wrong checksum, a cut stream, bytes that are no gzip
// header) goes back to zlib: the file is read again from the start of that member, zlib's
// output up to what ISA-L already handed out is dropped, and zlib reads the rest of the stream.
// So every failure has zlib's words and comes after exactly the bytes zlib would have produced,
// while intact members, nearly all of them, take ISA-L's speed.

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
    bool seekable = false;
    uint64_t fileOffset = 0;   // of the next byte readSome returns
    uint64_t inputOffset = 0;  // of input[0]
    bool inputEnded = false;
    // A failure met after some bytes came out of a read: reported by the next read, so that
    // every byte before it arrives, whatever the sizes of the reads.
    std::optional<Error> pending;
    std::array<unsigned char, kCompressedBufferSize> input{};

    // ISA-L, while it is in charge.
    std::unique_ptr<inflate_state> isal;
    bool isalMemberEnded = false;
    uint64_t memberStart = 0;    // file offset of the current member's first byte
    uint64_t memberEmitted = 0;  // bytes of the current member handed out

    // zlib, once in charge.
    z_stream stream{};
    bool zlibInitialized = false;
    bool memberEnded = false;  // between members: more input must start a new one
    uint64_t skip = 0;         // output already handed out by ISA-L, dropped

    ~State() {
        if (zlibInitialized) inflateEnd(&stream);
    }

    // Reads the next piece of the file into `input`; the count, 0 at its end.
    Result<size_t> readInput() {
        inputOffset = fileOffset;
        const size_t count =
            TRY(readSome(file.get(), reinterpret_cast<char*>(input.data()), input.size(), path));
        fileOffset += count;
        inputEnded = count == 0;
        return count;
    }

    Status fillZlib() {
        if (stream.avail_in > 0 || inputEnded) return {};
        const size_t count = TRY(readInput());
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(count);
        return {};
    }

    Status fillIsal() {
        if (isal->avail_in > 0 || inputEnded) return {};
        const size_t count = TRY(readInput());
        isal->next_in = input.data();
        isal->avail_in = static_cast<uint32_t>(count);
        return {};
    }

    uint64_t isalPosition() const {
        return inputOffset + static_cast<uint64_t>(isal->next_in - input.data());
    }

    void startIsalMember() {
        memberStart = isalPosition();
        memberEmitted = 0;
        isalMemberEnded = false;
        uint8_t* nextIn = isal->next_in;
        const uint32_t availIn = isal->avail_in;
        isal_inflate_reset(isal.get());
        isal->crc_flag = ISAL_GZIP;
        isal->next_in = nextIn;
        isal->avail_in = availIn;
    }

    // zlib takes over at the start of the current member.
    Status handToZlib() {
        if (!seekable) return fail("gzip: invalid data");
        if (::lseek(file.get(), static_cast<off_t>(memberStart), SEEK_SET) < 0) {
            return fail(errnoError("seek", path, errno));
        }
        fileOffset = memberStart;
        inputEnded = false;
        skip = memberEmitted;
        isal.reset();
        stream = z_stream{};
        // 16 + MAX_WBITS: a gzip wrapper, checked against its CRC-32 and length.
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return fail("gzip: out of memory");
        zlibInitialized = true;
        return {};
    }

    Result<size_t> readIsal(char* buffer, size_t capacity);
    Result<size_t> readZlib(char* buffer, size_t capacity);
    Status skipZlib();
};

GzipReader::GzipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipReader::~GzipReader() = default;

Result<std::unique_ptr<GzipReader>> GzipReader::open(const std::string& path) {
    return open(TRY(openForReading(path)), path);
}

Result<std::unique_ptr<GzipReader>> GzipReader::open(UniqueFd file, const std::string& path,
                                                     InflateEngine engine) {
    auto state = std::make_unique<State>();
    state->file = std::move(file);
    state->path = path;
    const off_t start = ::lseek(state->file.get(), 0, SEEK_CUR);
    state->seekable = start >= 0;
    state->fileOffset = start >= 0 ? static_cast<uint64_t>(start) : 0;
    const size_t count = TRY(state->readInput());
    const bool magic = count >= 2 && state->input[0] == 0x1f && state->input[1] == 0x8b;
    if (!magic) return fail("gzip: invalid header");
    if (engine == InflateEngine::Isal) {
        state->isal = std::make_unique<inflate_state>();
        isal_inflate_init(state->isal.get());
        state->isal->next_in = state->input.data();
        state->isal->avail_in = static_cast<uint32_t>(count);
        state->startIsalMember();
    } else {
        if (inflateInit2(&state->stream, 16 + MAX_WBITS) != Z_OK) {
            return fail("gzip: out of memory");
        }
        state->zlibInitialized = true;
        state->stream.next_in = state->input.data();
        state->stream.avail_in = static_cast<uInt>(count);
    }
    return std::unique_ptr<GzipReader>(new GzipReader(std::move(state)));
}

Result<size_t> GzipReader::read(char* buffer, size_t capacity) {
    State& s = *state_;
    if (s.pending) return fail(*s.pending);
    if (s.isal) {
        const size_t produced = TRY(s.readIsal(buffer, capacity));
        if (produced > 0 || s.isal) return produced;
        // ISA-L gave up before handing out anything of this read: zlib goes on at once.
    }
    return s.readZlib(buffer, capacity);
}

Result<size_t> GzipReader::State::readIsal(char* buffer, size_t capacity) {
    inflate_state& st = *isal;
    st.next_out = reinterpret_cast<uint8_t*>(buffer);
    st.avail_out = static_cast<uint32_t>(std::min<size_t>(capacity, UINT32_MAX));
    const auto produced = [&] {
        return static_cast<size_t>(st.next_out - reinterpret_cast<uint8_t*>(buffer));
    };
    const auto giveUp = [&]() -> Result<size_t> {
        const size_t count = produced();
        if (auto handed = handToZlib(); !handed) {
            if (count == 0) return fail(handed.error());
            pending = handed.error();
        }
        return count;
    };
    while (st.avail_out > 0) {
        if (auto filled = fillIsal(); !filled) {
            if (produced() == 0) return fail(filled.error());
            pending = filled.error();
            return produced();
        }
        if (isalMemberEnded) {
            if (st.avail_in == 0) break;  // the end of the last member
            startIsalMember();
        }
        if (st.avail_in == 0) return giveUp();  // cut short: zlib says where and how
        const uint32_t outBefore = st.avail_out;
        const uint32_t inBefore = st.avail_in;
        const int code = isal_inflate(&st);
        memberEmitted += outBefore - st.avail_out;
        if (code < 0) return giveUp();
        if (st.block_state == ISAL_BLOCK_FINISH) {
            isalMemberEnded = true;
            continue;
        }
        if (st.avail_out == outBefore && st.avail_in == inBefore && st.avail_in > 0) {
            return giveUp();
        }
    }
    return produced();
}

Status GzipReader::State::skipZlib() {
    std::array<unsigned char, kCompressedBufferSize> scratch{};
    while (skip > 0) {
        TRY(fillZlib());
        if (memberEnded) return fail("gzip: unexpected EOF");
        stream.next_out = scratch.data();
        stream.avail_out = static_cast<uInt>(std::min<uint64_t>(skip, scratch.size()));
        const int code = inflate(&stream, Z_NO_FLUSH);
        const auto skipped = static_cast<uint64_t>(stream.next_out - scratch.data());
        skip -= skipped;
        if (skipped == 0 && stream.avail_in == 0 && inputEnded && code != Z_STREAM_END) {
            return fail("gzip: unexpected EOF");
        }
        if (code == Z_STREAM_END) {
            memberEnded = true;
            continue;
        }
        if (code != Z_OK && code != Z_BUF_ERROR) return fail(gzipError(stream.msg, code));
    }
    return {};
}

Result<size_t> GzipReader::State::readZlib(char* buffer, size_t capacity) {
    if (skip > 0) TRY(skipZlib());
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = static_cast<uInt>(std::min<size_t>(capacity, UINT32_MAX));
    const auto produced = [&] {
        return static_cast<size_t>(stream.next_out - reinterpret_cast<Bytef*>(buffer));
    };
    const auto failAfterOutput = [&](Error error) -> Result<size_t> {
        if (produced() == 0) return fail(std::move(error));
        pending = std::move(error);
        return produced();
    };
    while (stream.avail_out > 0) {
        if (auto filled = fillZlib(); !filled) return failAfterOutput(filled.error());
        if (memberEnded) {
            if (stream.avail_in == 0) break;  // the end of the last member
            if (inflateReset(&stream) != Z_OK)
                return failAfterOutput(Error("gzip: invalid header"));
            memberEnded = false;
        }
        const uInt outBefore = stream.avail_out;
        const int code = inflate(&stream, Z_NO_FLUSH);
        // With the input gone, zlib may still hold decoded bytes it had no room for before.
        if (stream.avail_in == 0 && inputEnded && code != Z_STREAM_END &&
            stream.avail_out == outBefore) {
            return failAfterOutput(Error("gzip: unexpected EOF"));
        }
        if (code == Z_STREAM_END) {
            memberEnded = true;
            continue;
        }
        if (code != Z_OK && code != Z_BUF_ERROR) {
            return failAfterOutput(gzipError(stream.msg, code));
        }
    }
    return produced();
}

}  // namespace vx

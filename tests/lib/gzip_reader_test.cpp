/*
 * Checks that GzipReader gives the same bytes and the same error message whatever buffer size its
 * read calls use. readInPieces opens a file and drains it with a fixed-size buffer until a read
 * returns zero or fails, keeping both the bytes and any message. The test runs an intact, a
 * truncated and a damaged stream through several piece sizes and compares each with one-byte
 * reads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/gzip_reader.hpp"
#include "archives.hpp"

using namespace vx;

namespace {

struct ReadAll {
    std::string bytes;
    std::string error;
};

// A failed open or read ends with its message in error and the bytes read before it; a zero-length
// read ends the stream with error left empty.
ReadAll readInPieces(const std::string& path, size_t piece) {
    ReadAll result;
    auto reader = GzipReader::open(path);
    if (!reader) {
        result.error = reader.error().message;
        return result;
    }
    std::vector<char> buffer(piece);
    for (;;) {
        auto got = (*reader)->read(buffer.data(), buffer.size());
        if (!got) {
            result.error = got.error().message;
            return result;
        }
        if (*got == 0) return result;
        result.bytes.append(buffer.data(), *got);
    }
}

}  // namespace

TEST(GzipReader, YieldsTheSameBytesAndErrorWhateverTheReadSizes) {
    std::string data;
    for (int i = 0; i < 20000; ++i) data += std::to_string(i * 7919) + (i % 3 == 0 ? "\n" : " ");
    const std::string whole = testing_support::gzipCompress(data);
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("gzip-reader-test-" + std::to_string(::getpid()));
    // Whole, cut in the middle of the deflate data, and with its trailer damaged.
    std::string damaged = whole;
    // Six bytes from the end lies inside the CRC-32 field of the eight-byte gzip trailer, so the
    // deflate data still inflates but the final check must fail.
    damaged[damaged.size() - 6] ^= 0x01;
    for (const std::string& stream : {whole, whole.substr(0, whole.size() / 2), damaged}) {
        std::ofstream(path, std::ios::binary) << stream;
        // One-byte reads are the reference that every larger piece size must match, error text
        // included.
        const ReadAll reference = readInPieces(path.string(), 1);
        for (const size_t piece : {size_t{7}, size_t{512}, size_t{65536}, size_t{1} << 20}) {
            const ReadAll got = readInPieces(path.string(), piece);
            EXPECT_EQ(got.error, reference.error) << piece;
            EXPECT_EQ(got.bytes, reference.bytes) << piece;
        }
        if (stream == whole) {
            EXPECT_EQ(reference.bytes, data);
            EXPECT_EQ(reference.error, "");
        } else {
            // The truncated and the damaged streams must both fail, yet only after some decoded
            // bytes have come out.
            EXPECT_NE(reference.error, "");
            EXPECT_FALSE(reference.bytes.empty());
        }
    }
    std::filesystem::remove(path);
}

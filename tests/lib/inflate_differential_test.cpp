// ISA-L and zlib, same input, same output: every byte, and the same error after the same bytes,
// on the archive fuzzer's seeds, larger streams of our own, and thousands of damaged variants of
// them (cut, flipped, extended, concatenated). One known difference: ISA-L neither checks a
// distance against the start of the stream nor a Huffman table for completeness, so on a stream
// damaged in exactly that way it hands out some bytes of garbage before the failure that zlib
// reports at once; the failure itself is zlib's, word for word.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/gzip_reader.hpp"
#include "archives.hpp"
#include "basics.hpp"
#include "fs/file_io.hpp"

using namespace vx;

namespace {

struct Outcome {
    std::string bytes;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

Outcome inflateAll(const std::string& input, InflateEngine engine, size_t piece) {
    Outcome outcome;
    UniqueFd file(::memfd_create("vx-inflate", MFD_CLOEXEC));
    if (!file || !writeAll(file.get(), input, "input") || ::lseek(file.get(), 0, SEEK_SET) != 0) {
        outcome.error = "setup failed";
        return outcome;
    }
    auto reader = GzipReader::open(std::move(file), "input", engine);
    if (!reader) {
        outcome.error = reader.error().message;
        return outcome;
    }
    std::vector<char> buffer(piece);
    for (;;) {
        auto got = (*reader)->read(buffer.data(), buffer.size());
        if (!got) {
            outcome.error = got.error().message;
            return outcome;
        }
        if (*got == 0) return outcome;
        outcome.bytes.append(buffer.data(), *got);
    }
}

std::vector<std::string> seedStreams() {
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(TESTS_DIR "/fuzz/archive_seeds")) {
        if (entry.path().filename().string().rfind("tgz", 0) != 0) continue;
        seeds.push_back(testing_support::readText(entry.path()).substr(1));  // after the selector
    }
    std::mt19937 random(7);
    std::string text;
    for (int i = 0; i < 30000; ++i) text += std::to_string(random() % 100000) + " ";
    std::string noise(200000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    seeds.push_back(testing_support::gzipCompress(text));
    seeds.push_back(testing_support::gzipCompress(noise));  // stored blocks
    seeds.push_back(testing_support::gzipCompress(text) + testing_support::gzipCompress("tail"));
    return seeds;
}

}  // namespace

TEST(InflateDifferential, IsalAndZlibAgreeOnEveryByteAndError) {
    std::mt19937 random(2024);
    size_t compared = 0;
    size_t garbageBeforeFailure = 0;
    for (const std::string& seed : seedStreams()) {
        std::vector<std::string> inputs{seed, seed + seed, seed + "trailing junk",
                                        seed + std::string(10, '\0')};
        for (int i = 0; i < 150; ++i) {
            std::string damaged = seed;
            const size_t at = random() % damaged.size();
            switch (i % 3) {
                case 0:
                    damaged.resize(at);
                    break;
                case 1:
                    damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
                    break;
                default:
                    damaged[at] = static_cast<char>(random());
                    damaged[random() % damaged.size()] = static_cast<char>(random());
            }
            inputs.push_back(std::move(damaged));
        }
        for (const std::string& input : inputs) {
            for (const size_t piece : {size_t{1} << 20, size_t{4093}}) {
                const Outcome isal = inflateAll(input, InflateEngine::Isal, piece);
                const Outcome zlib = inflateAll(input, InflateEngine::Zlib, piece);
                ASSERT_EQ(isal.error, zlib.error) << "input of " << input.size() << " bytes";
                ++compared;
                if (isal.bytes == zlib.bytes) continue;
                const bool uncheckedByIsal = zlib.error == "gzip: invalid distance too far back" ||
                                             zlib.error == "gzip: invalid distances set" ||
                                             zlib.error == "gzip: invalid literal/lengths set";
                ASSERT_TRUE(uncheckedByIsal && isal.bytes.starts_with(zlib.bytes))
                    << "input of " << input.size() << " bytes (" << isal.error
                    << "): " << isal.bytes.size() << " vs " << zlib.bytes.size();
                ++garbageBeforeFailure;
            }
        }
    }
    EXPECT_GT(compared, 1500u);  // the seeds were found
    // Intact, cut and extended streams never differ; only the damage named above does.
    EXPECT_LT(garbageBeforeFailure * 10, compared);
}

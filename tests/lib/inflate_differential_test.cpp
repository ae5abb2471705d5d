// ISA-L and zlib, same input, same output: every byte, and the same error after the same bytes,
// on the archive fuzzer's seeds, larger streams of our own, and thousands of damaged variants of
// them (cut, flipped, extended, concatenated).
//
// gzip streams: one known difference. ISA-L neither checks a distance against the start of the
// stream nor a Huffman table for completeness, so on a stream damaged in exactly that way it
// hands out some bytes of garbage before the failure that zlib reports at once; the failure
// itself is zlib's, word for word.
//
// zip archives: no difference at all. A member is staged whole before it is placed, so what
// ISA-L wrote of a member it could not finish is dropped and libzip's outcome stands.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/gzip_reader.hpp"
#include "archive/memory_sink.hpp"
#include "archive/zip.hpp"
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

// The archive fuzzer's seeds of one kind ("tgz" or "zip"), without their selector byte.
std::vector<std::string> fuzzSeeds(const std::string& kind) {
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(TESTS_DIR "/fuzz/archive_seeds")) {
        if (entry.path().filename().string().rfind(kind, 0) != 0) continue;
        seeds.push_back(testing_support::readText(entry.path()).substr(1));
    }
    return seeds;
}

// Damaged variants of `seed`: cut, one bit flipped, two bytes replaced.
std::vector<std::string> damagedVariants(const std::string& seed, std::mt19937& random, int count) {
    std::vector<std::string> variants;
    for (int i = 0; i < count; ++i) {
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
        variants.push_back(std::move(damaged));
    }
    return variants;
}

std::vector<std::string> seedStreams() {
    std::vector<std::string> seeds = fuzzSeeds("tgz");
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
        for (std::string& damaged : damagedVariants(seed, random, 150)) {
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

namespace {

struct TreeOutcome {
    std::map<std::string, MemoryEntry> tree;
    std::string error;
    bool operator==(const TreeOutcome&) const = default;
};

TreeOutcome unzipAll(const std::string& input, InflateEngine engine) {
    TreeOutcome outcome;
    UniqueFd file(::memfd_create("vx-unzip", MFD_CLOEXEC));
    if (!file || !writeAll(file.get(), input, "input") || ::lseek(file.get(), 0, SEEK_SET) != 0) {
        outcome.error = "setup failed";
        return outcome;
    }
    MemorySink sink;
    if (auto unpacked = unzipFrom(file.get(), "input.zip", "/dest", sink, engine); !unpacked) {
        outcome.error = unpacked.error().message;
    }
    outcome.tree = sink.entries();
    return outcome;
}

// Zip archives of our own: a few members (unpacked in order on one thread) and many (inflated
// ahead on threads of their own), compressible text and incompressible noise.
std::vector<std::string> zipSeeds() {
    std::vector<std::string> seeds = fuzzSeeds("zip");
    std::mt19937 random(11);
    const testing_support::TempDir dir;
    for (const size_t members : {3, 24}) {
        std::vector<testing_support::ZipEntry> entries;
        for (size_t i = 0; i < members; ++i) {
            std::string content;
            if (i % 4 == 3) {
                content.resize(3000 + random() % 20000);
                for (char& c : content) c = static_cast<char>(random());
            } else {
                for (size_t n = random() % 3000; n > 0; --n)
                    content += std::to_string(random() % 999) + ",";
            }
            entries.push_back({.name = "dir/member" + std::to_string(i),
                               .content = content,
                               .attributes = testing_support::unixAttributes(0100644)});
        }
        const std::string path = (dir.path() / "seed.zip").string();
        testing_support::writeZip(path, entries);
        seeds.push_back(testing_support::readText(path));
    }
    return seeds;
}

}  // namespace

TEST(InflateDifferential, IsalAndLibzipLeaveTheSameTreeAndError) {
    std::mt19937 random(2025);
    size_t compared = 0;
    size_t failed = 0;
    for (const std::string& seed : zipSeeds()) {
        std::vector<std::string> inputs{seed};
        for (std::string& damaged : damagedVariants(seed, random, 300)) {
            inputs.push_back(std::move(damaged));
        }
        for (const std::string& input : inputs) {
            const TreeOutcome isal = unzipAll(input, InflateEngine::Isal);
            const TreeOutcome zlib = unzipAll(input, InflateEngine::Zlib);
            ASSERT_EQ(isal.error, zlib.error) << "input of " << input.size() << " bytes";
            ASSERT_TRUE(isal.tree == zlib.tree) << "input of " << input.size() << " bytes";
            ++compared;
            if (!zlib.error.empty()) ++failed;
        }
    }
    EXPECT_GT(compared, 1200u);  // the seeds were found
    EXPECT_GT(failed, 100u);     // the damage reached the members
}

/*
 * Tests archive unpacking and file placement against real temporary directories. It covers path
 * joining under a root, zip and tar.gz extraction, installing and placing single files, dispatch
 * of artifacts by file name, and an in-memory sink that must match the disk. Archives come from
 * shared helpers, or are assembled byte by byte here when a test needs headers no ordinary writer
 * produces. Tests check the error message, which files exist afterwards, and their contents and
 * modes. Failure cases use treeOf to show nothing beyond the expected files was written.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "archive/memory_sink.hpp"
#include "archive/placement.hpp"
#include "archive/unpack.hpp"
#include "archives.hpp"
#include "base/path.hpp"
#include "basics.hpp"
#include "fs/file_io.hpp"

using namespace vx;
namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Every path below `root`, so a test can see that nothing else appeared.
std::set<std::string> treeOf(const fs::path& root) {
    std::set<std::string> paths;
    // A root that was never created yields an empty set, so a refused run can be compared against
    // nothing having been made. The paths are relative to root, like out/ok.txt.
    if (!fs::exists(root)) return paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.insert(fs::relative(entry.path(), root).string());
    }
    return paths;
}

}  // namespace

TEST(SafeJoin, RefusesNamesThatLeaveTheRoot) {
    TempDir dir;
    const std::string root = dir.path().string();
    // Each refused name yields the fixed message followed by the name as given. The list covers
    // parent steps out of the root, absolute paths with either slash, and names that resolve to
    // the root itself or to nothing.
    for (const char* bad :
         {"../x", "/etc/x", "a/../../x", "..\\x", "./", ".", "", "..", "a/..", "\\etc\\x"}) {
        auto joined = safeJoin(root, bad);
        ASSERT_FALSE(joined) << bad;
        EXPECT_EQ(joined.error().message, std::string("压缩包包含非法路径：") + bad);
    }
    // Accepted names are normalized: a leading ./ is removed, a/../b is folded and a backslash is
    // taken as a separator. The root is cleaned too: sub/.. is resolved, and repeated and trailing
    // slashes are dropped.
    EXPECT_EQ(*safeJoin(root, "./bin/app"), root + "/bin/app");
    EXPECT_EQ(*safeJoin(root, "a/../b"), root + "/b");
    EXPECT_EQ(*safeJoin(root, "a\\b"), root + "/a/b");
    EXPECT_EQ(*safeJoin(root + "/sub/..", "c//d/"), root + "/c/d");
}

TEST(Unzip, WritesEntriesWithTheirRecordedModes) {
    TempDir dir;
    const std::string archive = (dir.path() / "a.zip").string();
    writeZip(archive, {
                          {"bin/", "", 3, unixAttributes(040755), true},
                          {"bin/run", "#!/bin/sh\n", 3, unixAttributes(0100750)},
                          {"dos.txt", "dos", 0, 0x20},
                          {"readonly.txt", "ro", 0, 0x21},
                          {"dosdir", "", 0, 0x10, true},
                          {"other.bin", "other", 10, unixAttributes(0100755)},
                          {"link", "target/path", 3, unixAttributes(0120777)},
                          {"a/../b.txt", "b", 3, unixAttributes(0100644)},
                      });
    const fs::path out = dir.path() / "out";
    FdCapture capture(1);
    ASSERT_TRUE(unzip(archive, out.string()));
    EXPECT_EQ(readText(out / "bin/run"), "#!/bin/sh\n");
    // A Unix mode recorded in the archive is applied as it stands.
    EXPECT_EQ(modeOf(out / "bin/run"), 0750u);
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = umask(0);
    umask(mask);
    // The 0x20 entry carries no Unix mode and gets the default 0666 minus the umask; the 0x21
    // entry comes out read-only 0444.
    EXPECT_EQ(modeOf(out / "dos.txt"), 0666u & ~mask);
    EXPECT_EQ(modeOf(out / "readonly.txt"), 0444u);
    EXPECT_TRUE(fs::is_directory(out / "dosdir"));
    // other.bin ends with mode 0 although its attributes hold 0755, so those attributes are not
    // applied to it.
    EXPECT_EQ(modeOf(out / "other.bin"), 0u);
    // A symbolic link entry is written as a regular file holding the target text, never as a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "link")));
    EXPECT_EQ(readText(out / "link"), "target/path");
    EXPECT_EQ(readText(out / "b.txt"), "b");

    // Placing again over an existing file replaces the content and keeps the mode.
    fs::permissions(out / "bin/run", fs::perms(0700));
    // The new entry records 0755, yet the file must keep the 0700 set just before.
    writeZip(archive, {{"bin/run", "new", 3, unixAttributes(0100755)}});
    ASSERT_TRUE(unzip(archive, out.string()));
    EXPECT_EQ(readText(out / "bin/run"), "new");
    EXPECT_EQ(modeOf(out / "bin/run"), 0700u);
}

TEST(Unzip, RefusesBadArchivesAndHostileNames) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    // Each hostile name comes after a harmless ok.txt, so ok.txt staying unwritten shows that all
    // names are checked first.
    for (const char* name : {"../x", "/etc/x", "a/../../x", "..\\x"}) {
        const std::string archive = (dir.path() / "bad.zip").string();
        writeZip(archive, {{"ok.txt", "ok"}, {name, "evil"}});
        auto result = unzip(archive, out.string());
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().message, std::string("压缩包包含非法路径：") + name);
    }
    // Every name is checked before anything is written.
    EXPECT_EQ(treeOf(dir.path()), (std::set<std::string>{"bad.zip"}));
    writeText(dir.path() / "not.zip", "this is not a zip archive");
    auto notZip = unzip((dir.path() / "not.zip").string(), out.string());
    ASSERT_FALSE(notZip);
    EXPECT_NE(notZip.error().message.find("Not a zip archive"), std::string::npos)
        << notZip.error().message;
    const std::string missing = (dir.path() / "missing.zip").string();
    auto notThere = unzip(missing, out.string());
    ASSERT_FALSE(notThere);
    // A missing archive is reported with the zip prefix and the path exactly as given.
    EXPECT_EQ(notThere.error().message, "zip: " + missing + ": No such file");
    // An archive cut short: its central directory is gone.
    writeZip((dir.path() / "cut.zip").string(), {{"a.txt", std::string(5000, 'a')}});
    const std::string whole = readText(dir.path() / "cut.zip");
    // Dropping the last 30 bytes removes the end-of-central-directory record (22 bytes without a
    // comment). This is reported like a file that is no archive at all.
    writeText(dir.path() / "cut.zip", whole.substr(0, whole.size() - 30));
    auto cut = unzip((dir.path() / "cut.zip").string(), out.string());
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().message.find("Not a zip archive"), std::string::npos)
        << cut.error().message;
}

namespace {

// Appends the low `bytes` bytes of value, least significant first; for example, 0x0314 with 2
// gives 0x14 then 0x03. Higher bytes are dropped.
void putLittleEndian(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A zip of one deflated entry whose headers declare `declaredSize` bytes, with the CRC of the
// whole content: only the size tells that the data is longer.
std::string zipDeclaring(const std::string& name, const std::string& content,
                         uint32_t declaredSize) {
    z_stream stream{};
    // Negative window bits make raw deflate output without the zlib header or trailer, the form
    // zip members hold. Because deflateBound sizes the buffer, a single Z_FINISH call completes
    // the stream.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string packed(deflateBound(&stream, content.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    deflate(&stream, Z_FINISH);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                 static_cast<uInt>(content.size())));

    // The layout is a local header, the name and the packed data, then one central directory
    // record pointing back at offset 0. The end record follows, giving one entry, the central
    // directory's size and its offset.
    std::string zip;
    putLittleEndian(zip, 0x04034b50, 4);
    putLittleEndian(zip, 20, 2);  // version needed
    putLittleEndian(zip, 0, 2);   // flags
    putLittleEndian(zip, 8, 2);   // deflate
    putLittleEndian(zip, 0, 4);   // time and date
    putLittleEndian(zip, crc, 4);
    putLittleEndian(zip, packed.size(), 4);
    // The local and central headers both carry declaredSize as the uncompressed size, so the two
    // agree with each other and only the data disagrees.
    putLittleEndian(zip, declaredSize, 4);
    putLittleEndian(zip, name.size(), 2);
    putLittleEndian(zip, 0, 2);
    zip += name + packed;
    const size_t central = zip.size();
    putLittleEndian(zip, 0x02014b50, 4);
    putLittleEndian(zip, 0x0314, 2);  // made by Unix
    putLittleEndian(zip, 20, 2);
    putLittleEndian(zip, 0, 2);
    putLittleEndian(zip, 8, 2);
    putLittleEndian(zip, 0, 4);
    putLittleEndian(zip, crc, 4);
    putLittleEndian(zip, packed.size(), 4);
    putLittleEndian(zip, declaredSize, 4);
    putLittleEndian(zip, name.size(), 2);
    putLittleEndian(zip, 0, 2);               // extra
    putLittleEndian(zip, 0, 2);               // comment
    putLittleEndian(zip, 0, 2);               // disk
    putLittleEndian(zip, 0, 2);               // internal attributes
    // The high 16 bits of the external attributes hold the Unix mode, here a regular file with
    // 0644.
    putLittleEndian(zip, 0100644u << 16, 4);  // external attributes
    putLittleEndian(zip, 0, 4);               // local header offset
    zip += name;
    const size_t centralSize = zip.size() - central;
    putLittleEndian(zip, 0x06054b50, 4);
    putLittleEndian(zip, 0, 4);
    putLittleEndian(zip, 1, 2);
    putLittleEndian(zip, 1, 2);
    putLittleEndian(zip, centralSize, 4);
    putLittleEndian(zip, central, 4);
    putLittleEndian(zip, 0, 2);
    return zip;
}

}  // namespace

TEST(Unzip, AnEntryThatFailsEndsTheRunWithNothingWrittenAfterIt) {
    // Many entries, so the inflating threads run well ahead of the writer: small text ones, and
    // large random ones that span many reads of the archive.
    struct Case {
        int entries;
        size_t baseSize;
        bool random;
    };
    // Shape one is 300 letter-filled entries of 100 + 37·i bytes. Shape two is 40 random entries
    // of at least 300 KiB, which do not compress. The failing index is 150 or 20.
    for (const Case& shape : {Case{300, 100, false}, Case{40, 300 * 1024, true}}) {
        TempDir dir;
        // The fixed seed keeps the random contents, and so the archive, the same on every run.
        std::mt19937 random(11);
        std::vector<testing_support::ZipEntry> entries;
        for (int i = 0; i < shape.entries; ++i) {
            std::string content(shape.baseSize + static_cast<size_t>(i) * 37,
                                static_cast<char>('a' + i % 26));
            if (shape.random) {
                for (auto& c : content) c = static_cast<char>(random());
            }
            // Names are spread over seven directories; for example, entry 8 becomes d1/f008.txt.
            entries.push_back({fmt::format("d{}/f{:03}.txt", i % 7, i), content});
        }
        const std::string archive = (dir.path() / "crc.zip").string();
        writeZip(archive, entries);
        // Damage the checksum that the central directory records for the middle entry.
        const int failing = shape.entries / 2;
        std::string bytes = readText(archive);
        const std::string damaged = entries[static_cast<size_t>(failing)].name;
        // Random content can contain the central record signature too, so each match is confirmed
        // by the name that follows the 46-byte fixed part. The CRC field sits 16 bytes into the
        // record.
        for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
             at = bytes.find("PK\x01\x02", at + 4)) {
            if (bytes.compare(at + 46, damaged.size(), damaged) == 0) bytes[at + 16] ^= 0x55;
        }
        writeText(archive, bytes);

        const fs::path out = dir.path() / "out";
        auto result = unzip(archive, out.string());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "zip: " + damaged + ": CRC error");
        for (int i = 0; i < shape.entries; ++i) {
            const auto& entry = entries[static_cast<size_t>(i)];
            // Entries before the damaged one must be written whole. The damaged one and every
            // entry after it must not exist, even if a thread had already inflated them.
            if (i < failing) {
                EXPECT_EQ(readText(out / entry.name), entry.content) << entry.name;
            } else {
                EXPECT_FALSE(fs::exists(out / entry.name)) << entry.name;
            }
        }
        // No temporary file is left beside the written ones.
        size_t files = 0;
        for (const auto& item : fs::recursive_directory_iterator(out)) {
            files += item.is_regular_file();
        }
        // Exactly one regular file per entry before the failing one shows that no staged copy
        // remains.
        EXPECT_EQ(files, static_cast<size_t>(failing));
    }
}

namespace {

// Bytes this process has passed to write(2) so far, all threads together.
uint64_t bytesWrittenByThisProcess() {
    // Reads the wchar counter from Linux's /proc/self/io. Reading stops at the first key or value
    // that does not parse, and 0 is returned when no wchar line is found.
    std::istringstream io(readText("/proc/self/io"));
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "wchar:") return value;
    }
    return 0;
}

}  // namespace

TEST(Unzip, AFailedMemberStopsEveryMemberInflatingAfterIt) {
    TempDir dir;
    std::vector<testing_support::ZipEntry> entries;
    entries.push_back({"a-first.txt", "the first member, whose checksum is damaged"});
    // Large members right behind it, on the other inflating thread; then enough small ones for
    // the threaded path.
    for (int i = 0; i < 2; ++i) {
        // Two members of 128 MiB each; writing them out would go far past the 32 MiB bound checked
        // below.
        entries.push_back({fmt::format("big{}.bin", i), std::string(size_t{128} << 20, '\0')});
    }
    for (int i = 0; i < 16; ++i) entries.push_back({fmt::format("s{:02}.txt", i), "small"});
    const std::string archive = (dir.path() / "first-fails.zip").string();
    writeZip(archive, entries);
    // Releases the 256 MiB of contents once the archive exists; from here on only the file is
    // needed.
    entries.clear();
    std::string bytes = readText(archive);
    const size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    bytes[central + 16] ^= 0x55;  // the first central entry is the first member
    writeText(archive, bytes);

    const fs::path out = dir.path() / "out";
    // Counting writes for the whole process around the call also catches writes made by inflating
    // threads, not only the caller's.
    const uint64_t before = bytesWrittenByThisProcess();
    auto result = unzip(archive, out.string());
    const uint64_t written = bytesWrittenByThisProcess() - before;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "zip: a-first.txt: CRC error");
    // Not the 256 MiB of the members behind it: they stopped at their next piece.
    EXPECT_LT(written, uint64_t{32} << 20);
    size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(out)) files += item.is_regular_file();
    EXPECT_EQ(files, 0u) << "a staged member was left behind";
}

// Other readers know stored and deflated members only, and the makers' tools write nothing else:
// a member in bzip2 (which libzip could read) ends the run like a damaged one.
TEST(Unzip, OnlyStoredAndDeflatedMembersAreRead) {
    TempDir dir;
    const std::string archive = (dir.path() / "methods.zip").string();
    const std::string text(5000, 't');
    // The stored and deflated members come before the bzip2 one and are written. after.txt uses
    // the default method but is not written, because the run ends at bzip2.txt.
    writeZip(archive, {{.name = "stored.txt", .content = text, .compression = ZIP_CM_STORE},
                       {.name = "deflated.txt", .content = text, .compression = ZIP_CM_DEFLATE},
                       {.name = "bzip2.txt", .content = text, .compression = ZIP_CM_BZIP2},
                       {.name = "after.txt", .content = text}});
    const fs::path out = dir.path() / "out";
    const Status result = unzip(archive, out.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "zip: bzip2.txt: unsupported compression algorithm");
    EXPECT_EQ(treeOf(out), (std::set<std::string>{"stored.txt", "deflated.txt"}));
    EXPECT_EQ(readText(out / "deflated.txt"), text);
}

TEST(Unzip, DataLongerThanItsDeclaredSizeIsRefused) {
    TempDir dir;
    const fs::path archive = dir.path() / "bomb.zip";
    const fs::path out = dir.path() / "out";
    // 10 MiB of data is declared as 10 bytes, so the reader must stop at the declared size instead
    // of trusting the stream.
    writeText(archive, zipDeclaring("big.bin", std::string(10 * 1024 * 1024, 'z'), 10));
    auto result = unzip(archive.string(), out.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "zip: big.bin: not a valid zip file");
    // If a file exists at all, it must not hold more than the declared 10 bytes.
    EXPECT_LE(fs::exists(out / "big.bin") ? fs::file_size(out / "big.bin") : 0u, 10u);

    // The same layout with an honest size of 10 is accepted. So the refusal above comes from the
    // size, not from the hand-built headers.
    writeText(archive, zipDeclaring("exact.bin", "0123456789", 10));
    ASSERT_TRUE(unzip(archive.string(), out.string()));
    EXPECT_EQ(readText(out / "exact.bin"), "0123456789");
}

TEST(InstallFile, AFullDiskNeverLeavesAHalfWrittenTarget) {
    TempDir dir;
    const fs::path source = dir.path() / "new-app";
    const fs::path target = dir.path() / "bin" / "app";
    // The 1 MiB source is sixteen times the child's 64 KiB file size limit.
    writeText(source, std::string(1 << 20, 'n'));
    writeText(target, "old executable");
    // owner_all | group_read is 0740, the mode checked after the full copy.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read);
    // The child's file size limit stands in for a full disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // In the child only, ignoring SIGXFSZ makes an oversize write fail with EFBIG ("File too
    // large") instead of killing the process.
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        const Status copied = installFile(source.string(), target.string());
        // _exit skips the test framework's teardown in the forked copy. Exit code 0 means
        // installFile failed with exactly the expected error.
        _exit(!copied && copied.error().message.find("File too large") != std::string::npos ? 0
                                                                                            : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The target still holds its old content, and bin holds no leftover temporary file.
    EXPECT_EQ(readText(target), "old executable");
    EXPECT_EQ(treeOf(dir.path() / "bin"), (std::set<std::string>{"app"}));

    // A complete copy replaces the target and keeps its mode.
    ASSERT_TRUE(installFile(source.string(), target.string()));
    EXPECT_EQ(readText(target).size(), 1u << 20);
    // The mode comes from the existing target, not from the source file.
    EXPECT_EQ(modeOf(target), 0740u);
}

// A verified staged file is placed as itself: the target is the same file (no second copy of
// its bytes), with the mode a copy would get; whatever stands at the target but a regular file,
// and a file that has lost its name, still take the copy.
TEST(PlaceFile, LinksTheVerifiedFileIntoPlaceOrCopiesIt) {
    TempDir dir;
    const fs::path stage = dir.path() / "stage";
    const fs::path target = dir.path() / "target";
    fs::create_directories(stage);
    fs::create_directories(target);
    const fs::path outside = dir.path() / "outside.txt";
    writeText(outside, "the operator's own file");
    // lstat is used so that for a symbolic link the link's own inode is compared, not its
    // target's.
    const auto inodeOf = [](const fs::path& path) {
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return info.st_ino;
    };
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> before;  // what stands at the target first
        bool linked;
        unsigned mode;
    };
    // linked says whether the target ends up with the staged file's own inode; mode is the mode
    // the target must have. A link at the target is replaced by a copy with 0755, and the file it
    // pointed to stays untouched.
    const std::vector<Case> cases = {
        {"a new file", [](const fs::path&) {}, true, 0755},
        {"over a file, keeping its mode",
         [](const fs::path& at) {
             writeText(at, "old");
             fs::permissions(at, fs::perms::owner_all | fs::perms::group_read);
         },
         true, 0740},
        {"over a link, never followed",
         [&](const fs::path& at) { fs::create_symlink(outside, at); }, false, 0755},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.what);
        const fs::path staged = stage / "app";
        const fs::path placed = target / "bin" / "app";
        // Each case starts with no staged and no placed file, so one case's link or mode does not
        // carry into the next.
        fs::remove(staged);
        fs::remove(placed);
        writeText(staged, "verified bytes");
        fs::create_directories(placed.parent_path());
        check.before(placed);
        const UniqueFd file = *openForReading(staged.string());
        // The descriptor and the staged path are both passed; the last case shows the descriptor
        // is enough once the path no longer exists.
        ASSERT_TRUE(placeFileFrom(file.get(), staged.string(), placed.string()));
        EXPECT_EQ(readText(placed), "verified bytes");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(placed)));
        EXPECT_EQ(inodeOf(placed) == inodeOf(staged), check.linked);
        EXPECT_EQ(modeOf(placed), check.mode);
        // Placing it again (a retry) changes nothing and leaves no temporary name behind.
        ASSERT_TRUE(placeFileFrom(file.get(), staged.string(), placed.string()));
        EXPECT_EQ(treeOf(target / "bin"), (std::set<std::string>{"app"}));
    }
    EXPECT_EQ(readText(outside), "the operator's own file");

    // A staged file whose name is gone by now is still the file placed: copied.
    const fs::path staged = stage / "gone";
    writeText(staged, "still verified");
    const UniqueFd file = *openForReading(staged.string());
    // The name is removed while the descriptor stays open, so the bytes remain reachable only
    // through file.
    fs::remove(staged);
    const fs::path placed = target / "gone";
    ASSERT_TRUE(placeFileFrom(file.get(), staged.string(), placed.string()));
    EXPECT_EQ(readText(placed), "still verified");
}

TEST(Untargz, ALargeStreamCutShortKeepsTheWholeFilesBeforeTheCut) {
    // Over 1 MiB compressed, so the stream is inflated on a second thread.
    TempDir dir;
    std::mt19937 random(3);
    std::vector<testing_support::TarEntry> entries;
    // 3 MiB of random bytes barely compresses, so the gzip stream stays above 1 MiB.
    for (int i = 0; i < 3; ++i) {
        std::string content(1 << 20, '\0');
        for (auto& c : content) c = static_cast<char>(random());
        entries.push_back({fmt::format("part{}.bin", i), content});
    }
    const std::string archive = (dir.path() / "big.tar.gz").string();
    testing_support::writeTar(archive, entries);
    const fs::path whole = dir.path() / "whole";
    ASSERT_TRUE(untargz(archive, whole.string()));
    for (const auto& entry : entries) EXPECT_EQ(readText(whole / entry.name), entry.content);

    const std::string bytes = readText(archive);
    // Half the stream holds part0 completely but only part of part1. The partial part1 must not be
    // left behind.
    writeText(archive, bytes.substr(0, bytes.size() / 2));
    const fs::path cut = dir.path() / "cut";
    auto result = untargz(archive, cut.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "gzip: unexpected EOF");
    EXPECT_EQ(readText(cut / "part0.bin"), entries[0].content);
    EXPECT_EQ(treeOf(cut), (std::set<std::string>{"part0.bin"}));
}

TEST(Untargz, WritesFilesAndDirectoriesAndSkipsLinks) {
    TempDir dir;
    const std::string archive = (dir.path() / "a.tar.gz").string();
    // Modes come from the entries, except that set-user-ID is dropped. The ./bin/ entry records
    // 0700, yet the directory is expected at 0755. Symbolic and hard links are skipped entirely.
    writeTar(archive, {
                          {"./bin/", "", TarType::Directory, 0700},
                          {"./bin/app", "app", TarType::File, 04755},
                          {"docs/readme", "hello", TarType::File, 0640},
                          {"a/../b", "b", TarType::File, 0600},
                          {"link", "", TarType::Symlink, 0777, "/etc/passwd"},
                          {"hard", "", TarType::Hardlink, 0644, "docs/readme"},
                      });
    const fs::path out = dir.path() / "out";
    ASSERT_TRUE(untargz(archive, out.string()));
    EXPECT_EQ(readText(out / "bin/app"), "app");
    EXPECT_EQ(modeOf(out / "bin/app"), 0755u);  // set-user-ID does not reach the file
    EXPECT_EQ(modeOf(out / "bin"), 0755u);
    EXPECT_EQ(modeOf(out / "docs/readme"), 0640u);
    EXPECT_EQ(readText(out / "b"), "b");
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "hard")));
}

TEST(Untargz, RefusesHostileNamesEvenOfSkippedEntries) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    const std::string archive = (dir.path() / "bad.tar.gz").string();
    struct Case {
        TarEntry entry;
        std::string name;
    };
    // Includes ./ as a directory naming the root, and a symbolic link that would be skipped
    // anyway. Names are checked before the entry type decides whether anything is written.
    const Case cases[] = {
        {{"./", "", TarType::Directory}, "./"},
        {{"../x", "evil"}, "../x"},
        {{"/etc/x", "evil"}, "/etc/x"},
        {{"a/../../x", "evil"}, "a/../../x"},
        {{"..\\x", "evil"}, "..\\x"},
        {{"../link", "", TarType::Symlink, 0777, "/etc"}, "../link"},
    };
    for (const auto& c : cases) {
        // writeTar replaces the archive each time, so it holds only ok.txt and the case's entry.
        writeTar(archive, {{"ok.txt", "ok"}, c.entry});
        auto result = untargz(archive, out.string());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, "压缩包包含非法路径：" + c.name);
    }
    // Unlike zip, ok.txt was already written when the bad entry was met, so out/ok.txt remains.
    EXPECT_EQ(treeOf(dir.path()), (std::set<std::string>{"bad.tar.gz", "out", "out/ok.txt"}));

    // The false argument writes a plain tar without gzip, so the gzip header check fails first.
    writeTar(archive, {{"plain.txt", "x"}}, false);
    auto notGzip = untargz(archive, out.string());
    ASSERT_FALSE(notGzip);
    EXPECT_EQ(notGzip.error().message, "gzip: invalid header");

    // Found by fuzzing: a stream for which the tar reader gives no error text.
    const auto noText =
        untargz(std::string(TESTS_DIR) + "/fixtures/tar-without-error-text.tar.gz", out.string());
    ASSERT_FALSE(noText);
    // rfind at position 0 checks that the message starts with "tar: ".
    EXPECT_EQ(noText.error().message.rfind("tar: ", 0), 0u);

    // Valid gzip around bytes that are no tar header. It is over 512 bytes, so a full header block
    // is read and rejected.
    const std::string whole = gzipCompress(
        "not a tar stream at all, but long enough to fill a block" + std::string(600, 'x'));
    writeText(dir.path() / "junk.tar.gz", whole);
    EXPECT_FALSE(untargz((dir.path() / "junk.tar.gz").string(), out.string()));
}

namespace {

// One raw ustar header block with a correct checksum, for entries no tar writer makes.
std::string rawTarHeader(const std::string& name, char type, const std::string& data) {
    // Fields go at their ustar offsets: name at 0 (cut at 100 bytes), mode at 100, size at 124 as
    // eleven octal digits, type at 156, magic at 257 and version at 263.
    std::string block(512, '\0');
    block.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
    block.replace(100, 7, "0000644");
    block.replace(124, 11, fmt::format("{:011o}", data.size()));
    block[156] = type;
    block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(263, 2, "00");
    // The checksum is summed with its own eight bytes set to spaces. It is then stored as six
    // octal digits and a NUL, leaving the eighth byte a space.
    block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (const char c : block) sum += static_cast<unsigned char>(c);
    block.replace(148, 7, fmt::format("{:06o}", sum) + '\0');
    std::string padded = data;
    // Data is padded to whole 512-byte blocks; empty data adds no block.
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return block + padded;
}

std::string paxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // A record's length counts its own digits, so the loop grows it until it fits. For comment=x
    // the body " comment=x\n" is 11 bytes; 12 would give 2+11=13, and 13 agrees, so the record is
    // "13 comment=x\n".
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// The header block at the start of `entry` with `bytes` written at `offset` and its checksum
// computed again.
std::string withField(std::string entry, size_t offset, const std::string& bytes) {
    // Only the first 512 bytes enter the checksum, so entries with data after the header work too.
    entry.replace(offset, bytes.size(), bytes);
    entry.replace(148, 8, "        ");
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(entry[i]);
    entry.replace(148, 7, fmt::format("{:06o}", sum) + '\0');
    return entry;
}

// An old GNU header ("ustar  " magic) whose access and change time fields hold `prefix`, as
// some writers put a ustar prefix there.
std::string gnuHeaderWithPrefix(const std::string& prefix, const std::string& name,
                                const std::string& data) {
    // The eight bytes at 257 replace both magic and version with the old GNU form. The prefix goes
    // at 345, where ustar keeps its prefix field.
    std::string entry = withField(rawTarHeader(name, '0', data), 257, std::string("ustar  \0", 8));
    return withField(entry, 345, prefix);
}

// Two zero blocks mark the end of a tar archive.
const std::string kEndBlocks(1024, '\0');

}  // namespace

TEST(Untargz, FollowsTheTarFormatOnDamagedAndUnusualStreams) {
    TempDir dir;
    const fs::path archive = dir.path() / "a.tar.gz";
    const fs::path out = dir.path() / "out";
    const std::string good = rawTarHeader("ok.txt", '0', "ok");
    struct Case {
        std::string label;
        std::string tar;
        std::string error;                           // empty: success
        std::map<std::string, std::string> files{};  // written besides ok.txt, with their content
    };
    // A pax extended header ('x') carrying the records, followed by the file header they apply to.
    const auto paxFile = [](const std::string& records, const std::string& name,
                            const std::string& data) {
        return rawTarHeader("PaxHeaders/" + name, 'x', records) + rawTarHeader(name, '0', data);
    };
    // A directory whose size field holds -1 in base-256.
    const std::string negativeSizeDirectory =
        withField(rawTarHeader("neg/", '5', ""), 124, std::string(12, '\xff'));
    // Changing a name byte no longer matches the stored checksum.
    std::string flippedName = rawTarHeader("bad.txt", '0', "x");
    flippedName[0] ^= 0x01;
    std::string zeroChecksum = rawTarHeader("bad.txt", '0', "x");
    zeroChecksum.replace(148, 8, std::string(8, '\0'));
    // Each tar follows ok.txt, and an empty error means success. A bad checksum or garbage where
    // end blocks belong is refused, and a stream cut inside data is an EOF. Contiguous entries and
    // global headers write nothing, yet a global name or path leading out is refused. A negative
    // size passes only for a directory. In the last case the map 2,2,8,1 puts "ab" at offset 2 and
    // "c" at 8 of a 10-byte file, giving the zero-filled result shown. A map reaching past the
    // size, or beyond the data present, is refused.
    const Case cases[] = {
        {"flipped name byte", good + flippedName + kEndBlocks, "tar: invalid tar header"},
        {"zeroed checksum", good + zeroChecksum + kEndBlocks, "tar: invalid tar header"},
        {"garbage for end blocks", good + std::string(1024, 'G'), "tar: invalid tar header"},
        {"cut in the data", good.substr(0, 512) + "o", "tar: unexpected EOF"},
        {"empty stream", "", ""},
        {"end blocks only", kEndBlocks, ""},
        {"contiguous entry", good + rawTarHeader("contig.bin", '7', "c") + kEndBlocks, ""},
        {"global header",
         good + rawTarHeader("pax_global_header", 'g', paxRecord("comment", "x")) + kEndBlocks, ""},
        {"global header leading out",
         good + rawTarHeader("../global", 'g', paxRecord("comment", "x")) + kEndBlocks,
         "压缩包包含非法路径：../global"},
        {"global header whose path leads out",
         good + rawTarHeader("g", 'g', paxRecord("path", "/etc/x")) + kEndBlocks,
         "压缩包包含非法路径：/etc/x"},
        // Empty pax values stand for no value: the header's own fields stay.
        {"global header with an empty path",
         good + rawTarHeader("pax_global_header", 'g', paxRecord("path", "")) + kEndBlocks, ""},
        {"empty path and size records",
         good + paxFile(paxRecord("path", "") + paxRecord("size", ""), "kept.txt", "kk") +
             kEndBlocks,
         "",
         {{"kept.txt", "kk"}}},
        {"zero-padded pax size",
         good + paxFile(paxRecord("size", "000000000000000000000002"), "padded.txt", "pp") +
             kEndBlocks,
         "",
         {{"padded.txt", "pp"}}},
        {"directory with a negative size", good + negativeSizeDirectory + kEndBlocks, ""},
        {"negative size of a file", good + withField(good, 124, std::string(12, '\xff')),
         "tar: invalid tar header"},
        {"old GNU header with a prefix in its time fields",
         good + gnuHeaderWithPrefix("pre", "g.txt", "gg") + kEndBlocks,
         "",
         {{"pre/g.txt", "gg"}}},
        {"lone sparse name",
         good + paxFile(paxRecord("GNU.sparse.name", "other.txt"), "lone.txt", "ll") + kEndBlocks,
         "",
         {{"lone.txt", "ll"}}},
        {"invalid pax mtime", good + paxFile(paxRecord("mtime", "12x"), "t.txt", "t") + kEndBlocks,
         "tar: invalid tar header"},
        {"NUL in a pax key",
         good + paxFile(paxRecord(std::string("ke\0y", 4), "v"), "k.txt", "k") + kEndBlocks,
         "tar: invalid tar header"},
        {"non-numeric uid",
         good + withField(rawTarHeader("u.txt", '0', "u"), 108, "abcdefg") + kEndBlocks,
         "tar: invalid tar header"},
        {"sparse map beyond the file",
         good +
             paxFile(paxRecord("GNU.sparse.major", "0") + paxRecord("GNU.sparse.minor", "1") +
                         paxRecord("GNU.sparse.size", "4") +
                         paxRecord("GNU.sparse.numblocks", "1") +
                         paxRecord("GNU.sparse.map", "2,4"),
                     "s.bin", "ssss") +
             kEndBlocks,
         "tar: invalid tar header"},
        {"sparse map with fewer data than it names",
         good +
             paxFile(paxRecord("GNU.sparse.major", "0") + paxRecord("GNU.sparse.minor", "1") +
                         paxRecord("GNU.sparse.size", "10") +
                         paxRecord("GNU.sparse.numblocks", "1") +
                         paxRecord("GNU.sparse.map", "2,4"),
                     "s.bin", "ss") +
             kEndBlocks,
         "tar: sparse file references non-existent data"},
        {"0.1 sparse file",
         good +
             paxFile(paxRecord("GNU.sparse.major", "0") + paxRecord("GNU.sparse.minor", "1") +
                         paxRecord("GNU.sparse.name", "real.bin") +
                         paxRecord("GNU.sparse.size", "10") +
                         paxRecord("GNU.sparse.numblocks", "2") +
                         paxRecord("GNU.sparse.map", "2,2,8,1"),
                     "GNUSparseFile.1/real.bin", "abc") +
             kEndBlocks,
         "",
         {{"real.bin", std::string("\0\0ab\0\0\0\0c\0", 10)}}},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        // Every case is gzipped, so the tar reader sees exactly c.tar.
        writeText(archive, gzipCompress(c.tar));
        const Status result = untargz(archive.string(), out.string());
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.label << ": " << result.error().message;
        } else {
            ASSERT_FALSE(result) << c.label;
            EXPECT_EQ(result.error().message, c.error) << c.label;
        }
        // Nothing but regular files and directories is ever written, and only the files named.
        for (const auto& name : treeOf(out)) {
            // Directories may appear anywhere. Any other path except ok.txt must be one of the
            // expected files, with its exact content.
            if (fs::is_directory(fs::symlink_status(out / name))) continue;
            if (name == "ok.txt") continue;
            ASSERT_TRUE(c.files.count(name) > 0) << c.label << " wrote " << name;
            EXPECT_EQ(readText(out / name), c.files.at(name)) << c.label;
        }
        for (const auto& [name, content] : c.files) {
            EXPECT_TRUE(fs::is_regular_file(out / name)) << c.label << " did not write " << name;
        }
    }
}

// GNU sparse files as tar --format=posix -S writes them, in the three pax map formats: each reads
// as the whole file, holes as zeros, and the holes stay holes on the disk.
TEST(Untargz, ExpandsGnuSparseFilesOfEveryPaxFormat) {
    TempDir dir;
    // The files the fixtures were made from: data at 0, 98304 and 258048 of 262144 bytes, and
    // 10000 bytes of data at the start of 200000.
    std::string sparse(262144, '\0');
    // The fill patterns make data and holes tell apart; the last 3000 bytes are E.
    for (size_t i = 0; i < 4096; i += 4) sparse.replace(i, 4, "head");
    for (size_t i = 0; i < 6000; i += 6) sparse.replace(100000 + i, 6, "middle");
    sparse.replace(262144 - 3000, 3000, std::string(3000, 'E'));
    std::string tailHole(200000, '\0');
    for (size_t i = 0; i < 10000; i += 5) tailHole.replace(i, 5, "start");

    // How much a file of the same size with a hole at its end takes here, to see whether this
    // file system keeps holes at all.
    const fs::path probe = dir.path() / "probe";
    writeText(probe, "");
    fs::resize_file(probe, tailHole.size());
    struct stat probed {};
    ::stat(probe.c_str(), &probed);
    // st_blocks counts 512-byte units, so fewer allocated bytes than the size means the hole was
    // not stored.
    const bool keepsHoles = probed.st_blocks * 512 < static_cast<off_t>(tailHole.size());

    // One fixture for each of the three pax sparse map formats.
    for (const char* version : {"0.0", "0.1", "1.0"}) {
        const fs::path out = dir.path() / version;
        const std::string fixture =
            fmt::format("{}/fixtures/sparse/sparse-{}.tar.gz", TESTS_DIR, version);
        const Status unpacked = untargz(fixture, out.string());
        ASSERT_TRUE(unpacked) << version << ": " << unpacked.error().message;
        EXPECT_EQ(treeOf(out), (std::set<std::string>{"sparse.bin", "tail-hole.bin"})) << version;
        EXPECT_TRUE(readText(out / "sparse.bin") == sparse) << version;
        EXPECT_TRUE(readText(out / "tail-hole.bin") == tailHole) << version;
        struct stat written {};
        ::stat((out / "tail-hole.bin").c_str(), &written);
        EXPECT_EQ(written.st_size, static_cast<off_t>(tailHole.size())) << version;
        if (keepsHoles) {
            // 10000 data bytes with the holes kept allocate far less than 100000 bytes. A file
            // with the holes written out would allocate about the full 200000.
            EXPECT_LT(written.st_blocks * 512, 100000) << version << ": the holes were written";
        }

        // The memory sink, which has no holes, reads the same bytes.
        const UniqueFd archive = *openForReading(fixture);
        MemorySink memory;
        // /m only names the destination; the sink records paths under it.
        ASSERT_TRUE(untargzFrom(archive.get(), fixture, "/m", memory)) << version;
        // The memory sink holds the whole content, with holes as zeros.
        EXPECT_TRUE(memory.entries()["/m/tail-hole.bin"].content == tailHole) << version;
    }
}

TEST(ApplyArtifact, UnpacksByNameAndCopiesEverythingElse) {
    TempDir dir;
    const fs::path out = dir.path() / "target";
    // Only .zip and .tgz, matched regardless of case, are unpacked. A plain .tar and a lone .gz
    // are copied as files under their own names, like any other download, which gets mode 0755.
    writeZip((dir.path() / "App.ZIP").string(), {{"index.html", "zip"}});
    writeTar((dir.path() / "site.TGZ").string(), {{"tgz.html", "tgz"}});
    writeTar((dir.path() / "plain.tar").string(), {{"inner", "x"}}, false);
    writeText(dir.path() / "lone.gz", gzipCompress("g"));
    writeText(dir.path() / "download", "raw");
    for (const char* name : {"App.ZIP", "site.TGZ", "plain.tar", "lone.gz", "download"}) {
        ASSERT_TRUE(applyArtifact((dir.path() / name).string(), out.string())) << name;
    }
    EXPECT_EQ(readText(out / "index.html"), "zip");
    EXPECT_EQ(readText(out / "tgz.html"), "tgz");
    EXPECT_TRUE(fs::is_regular_file(out / "plain.tar"));
    EXPECT_FALSE(fs::exists(out / "inner"));
    EXPECT_TRUE(fs::is_regular_file(out / "lone.gz"));
    EXPECT_EQ(readText(out / "download"), "raw");
    EXPECT_EQ(modeOf(out / "download"), 0755u);
}

// The memory sink the fuzzer and quick tests use holds what the disk holds after the same run:
// the same paths, kinds, contents and modes, for both formats and both zip paths (sequential
// and with inflating threads).
TEST(UnpackSinks, MemoryHoldsWhatTheDiskHolds) {
    TempDir dir;
    std::vector<ZipEntry> zipEntries{
        {.name = "top/", .attributes = unixAttributes(040755), .directory = true},
        {.name = "top/a.txt", .content = "alpha", .attributes = unixAttributes(0100644)}};
    for (int i = 0; i < 20; ++i) {
        zipEntries.push_back({.name = fmt::format("many/f{:02}.bin", i),
                              .content = std::string(size_t(i) * 1000, 'x'),
                              .attributes = unixAttributes(i % 2 == 0 ? 0100755 : 0100640)});
    }
    // The tar includes a symbolic link. untargz skips links on disk, so the memory sink must skip
    // it too for the maps to match.
    const std::vector<TarEntry> tarEntries{
        {.name = "dir/", .type = TarType::Directory, .mode = 0755},
        {.name = "dir/run.sh", .content = "#!/bin/sh\n", .mode = 0755},
        {.name = "dir/link", .type = TarType::Symlink, .mode = 0777, .linkTarget = "run.sh"},
        {.name = "plain.txt", .content = "text", .mode = 0600}};
    writeZip((dir.path() / "a.zip").string(), zipEntries);
    writeTar((dir.path() / "a.tar.gz").string(), tarEntries);

    for (const std::string name : {"a.zip", "a.tar.gz"}) {
        const std::string disk = (dir.path() / ("out-" + name)).string();
        // The disk side goes through applyArtifact, and the memory side through unzipFrom or
        // untargzFrom on the same archive with the disk path as destination. So both sides name
        // entries by the same paths.
        ASSERT_TRUE(applyArtifact((dir.path() / name).string(), disk)) << name;
        const UniqueFd archive = *openForReading((dir.path() / name).string());
        MemorySink memory;
        const Status unpacked = name == "a.zip" ? unzipFrom(archive.get(), name, disk, memory)
                                                : untargzFrom(archive.get(), name, disk, memory);
        ASSERT_TRUE(unpacked) << name << ": " << unpacked.error().message;
        std::map<std::string, MemoryEntry> onDisk;
        for (const auto& entry : fs::recursive_directory_iterator(disk)) {
            MemoryEntry seen;
            seen.directory = entry.is_directory();
            if (!seen.directory) seen.content = readText(entry.path());
            // Directory modes are 0 on both sides, so only file modes are compared.
            seen.mode = seen.directory ? 0 : modeOf(entry.path());
            onDisk[entry.path().string()] = seen;
        }
        std::map<std::string, MemoryEntry> inMemory;
        // Entries are copied, so changing mode below leaves the sink itself as it is.
        for (auto [path, entry] : memory.entries()) {
            // The memory sink also holds the destination's parents; the disk walk starts below.
            if (!isWithin(disk, path) || path == disk) continue;
            if (entry.directory) entry.mode = 0;
            inMemory[path] = entry;
        }
        EXPECT_EQ(inMemory, onDisk) << name;
    }
}

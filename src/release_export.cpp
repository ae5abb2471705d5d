/*
 * Writes an offline release file by running a normal install's fetch-and-download steps into a
 * scratch folder, then streaming the results into a tar. The installer's TargetDir points at a
 * work folder beside the output, so every planned file is downloaded and verified there. The
 * manifest text, each staged file and a SHA256SUMS listing are written into a tar through
 * AtomicFile, which is committed only after finish and fsync. addMember hashes each file's bytes
 * as they are copied into the tar, so every file is read once for both.
 */
#include "release_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "archive/tar_writer.hpp"
#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "fs/file_io.hpp"
#include "logger.hpp"
#include "release_file.hpp"

namespace vx {

namespace {

// The downloads' folder goes away however the export ends.
class WorkFolder {
  public:
    explicit WorkFolder(std::string path) : path_(std::move(path)) {}
    // Errors from removeTree are ignored. `work` is declared before the installer and the staged
    // files, so it is destroyed after them and their descriptors are closed before the tree goes.
    ~WorkFolder() { (void)removeTree(path_); }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Adds one staged file as a member and gives its SHA-256.
Result<std::string> addMember(TarWriter& tar, const StagedFile& staged) {
    // The tar header needs the member's size before any of its bytes, so the size comes from the
    // open descriptor.
    struct stat info {};
    if (::fstat(staged.file.get(), &info) != 0) {
        return fail(errnoError("stat", staged.member, errno));
    }
    Sha256 digest;
    // The callback advances this offset itself and reads at it explicitly, so the descriptor's own
    // file position plays no part.
    off_t offset = 0;
    TRY(tar.addFile(staged.member, static_cast<uint64_t>(info.st_size), 0644,
                    [&](char* buffer, size_t capacity) -> Result<size_t> {
                        const size_t count = TRY(
                            readSomeAt(staged.file.get(), buffer, capacity, offset, staged.member));
                        // The digest covers exactly the bytes handed to the tar, which is what
                        // ReleaseFile::open later recomputes.
                        digest.update(std::string_view(buffer, count));
                        offset += static_cast<off_t>(count);
                        return count;
                    }));
    return digest.hex();
}

}  // namespace

Result<std::string> exportRelease(const ReleaseExport& request, const Notify& notify,
                                  const CancelToken& cancel) {
    const std::string output = TRY(absolutePath(request.releaseFile));
    // On the release file's own file system, so nothing of the size of the release is copied
    // across file systems.
    const WorkFolder work(fmt::format("{}.parts-{}", output, randomNonce(8)));
    TRY(makeDirectories(work.path()));
    Config config = request.config;
    // Redirecting TargetDir keeps the real installation directory untouched by the downloads.
    config.TargetDir = work.path();
    const auto installer = TRY(NewInstaller(config, request.client));
    installer->notify = notify;

    const FetchedManifest fetched = TRY(installer->fetchManifest());
    // A manifest with a blank system version is refused before anything is downloaded.
    if (trimSpace(fetched.manifest.System.Version).empty()) return fail("未找到可安装的系统版本");
    const installPlan plan = buildInstallPlan(fetched.manifest);
    installer->printPlan(plan);
    const std::vector<StagedFile> files = TRY(installer->downloadRelease(cancel, plan));

    logInfo("写入发布文件", {"path=" + output});
    // Nothing appears at `output` until commitKeepingFile below, so any earlier failure return
    // leaves no partial release there.
    AtomicFile out = TRY(AtomicFile::create(output, 0644));
    TarWriter tar(out.fd(), output);
    // The listing starts with the manifest's line; its digest is taken over the raw fetched text,
    // the same bytes stored as the member.
    std::string sums = fmt::format("{}  {}\n", sha256Hex(fetched.text), kReleaseManifestMember);
    TRY(tar.addFile(kReleaseManifestMember, fetched.text, 0644));
    // Files of the manifest that share a staging path (the same URL named twice) are one
    // member; an installation reads each path as a download would have left it.
    std::map<std::string, std::string> added;
    for (const StagedFile& staged : files) {
        // Cancellation is checked between members, not inside one file's copy.
        if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
        if (const auto seen = added.find(staged.member); seen != added.end()) {
            // A second file with the same member name is hashed on its own. Identical bytes are
            // skipped, while different bytes refuse the export, since ReleaseFile::open refuses a
            // tar with a repeated name.
            const std::string digest = TRY(fdSha256Hex(staged.file.get(), staged.member));
            if (digest == seen->second) continue;
            return fail(fmt::format("发布中有两个不同的文件使用同一路径：{}", staged.member));
        }
        const std::string digest = TRY(addMember(tar, staged));
        added.emplace(staged.member, digest);
        sums += fmt::format("{}  {}\n", digest, staged.member);
    }
    // SHA256SUMS goes last, once every digest is known, and does not list itself.
    TRY(tar.addFile(kReleaseSumsMember, sums, 0644));
    TRY(tar.finish());
    // The fsync runs before the commit, so the file's bytes are on disk before it takes the final
    // name.
    if (::fsync(out.fd()) != 0) return fail(errnoError("sync", output, errno));
    const UniqueFd written = TRY(out.commitKeepingFile());
    // The returned digest covers the whole committed tar, headers and padding included, not just
    // the members.
    const std::string digest = TRY(fdSha256Hex(written.get(), output));
    logInfo("发布文件已写入", {"path=" + output, "sha256=" + digest});
    return digest;
}

}  // namespace vx

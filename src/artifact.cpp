#include "artifact.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "archive/unpack.hpp"
#include "base/digest.hpp"
#include "base/escape.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "fs/file_io.hpp"
#include "installer.hpp"
#include "logger.hpp"
#include "migrate.hpp"
#include "net/download.hpp"
#include "release_file.hpp"

namespace vx {

namespace {

constexpr const char* kAlreadyVerified = "已校验，跳过下载";

// What an attempt knew of a file it may not finish: the URL it asked, the answer's validator and
// the whole file's length. A later attempt that finds the file shorter asks for the rest.
// Records live in the stage's "resume" folder, named by the digest of the staged path, so no
// name of a manifest can meet one.
struct ResumeRecord {
    std::string url;
    std::string validator;
    int64_t length = -1;
};

Status removeRecord(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return fail(errnoError("remove", path, errno));
}

std::string resumeRecordPath(const std::string& stageDir, const std::string& destination) {
    return joinPath({stageDir, "resume", sha256Hex(destination)});
}

std::optional<ResumeRecord> readResumeRecord(const std::string& path) {
    auto file = openRegularFile(path);
    if (!file) return std::nullopt;
    auto text = readToEnd(file->get(), path);
    if (!text) return std::nullopt;
    std::vector<std::string> lines;
    for (size_t start = 0; start < text->size();) {
        const size_t end = text->find('\n', start);
        if (end == std::string::npos) return std::nullopt;
        lines.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() != 3) return std::nullopt;
    ResumeRecord record{lines[0], lines[1], -1};
    if (const auto length = parseDecimalInt(lines[2]); length && *length > 0) {
        record.length = *length;
    }
    return record;
}

Status writeResumeRecord(const std::string& path, const ResumeRecord& record) {
    const bool printable = record.url.find('\n') == std::string::npos &&
                           record.validator.find('\n') == std::string::npos;
    if (!printable) return {};
    TRY(makeDirectories(parentDirectory(path)));
    return replaceFileDurably(
        path, fmt::format("{}\n{}\n{}\n", record.url, record.validator, record.length), 0600);
}

// Where an earlier attempt of the same URL stopped, when the staged file is the shorter part of
// the file that record describes.
std::optional<ResumePoint> resumePointFor(const std::string& recordPath, const std::string& url,
                                          const std::string& destination) {
    const std::optional<ResumeRecord> record = readResumeRecord(recordPath);
    if (!record || record->url != url || record->length <= 0) return std::nullopt;
    struct stat info {};
    if (::lstat(destination.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size <= 0 || info.st_size >= record->length) return std::nullopt;
    return ResumePoint{static_cast<int64_t>(info.st_size), record->validator};
}

}  // namespace

std::string downloadProgressJSON(std::string_view label, int64_t loaded, int64_t total,
                                 std::string_view note) {
    std::string json =
        fmt::format("{{\"label\":{},\"loaded\":{},\"total\":{}", quoteLabel(label), loaded, total);
    if (!note.empty()) json += fmt::format(",\"note\":{}", quoteLabel(note));
    return json + "}";
}

void Installer::emitDownloadProgress(std::string_view label, int64_t loaded, int64_t total) const {
    emit("download", label, downloadProgressJSON(label, loaded, total));
}

Result<std::optional<UniqueFd>> Installer::alreadyVerified(const File& file,
                                                           const std::string& destination,
                                                           const std::string& label) const {
    // The staging tree is the installer's own: whatever is not a regular file there goes, and
    // a link is never followed.
    TRY(removeUnlessRegularFile(destination));
    // Only a digest from the manifest vouches for a file an earlier run left in the stage; the
    // file is hashed again, never trusted for its name or size.
    if (file.SHA256.empty()) return std::nullopt;
    auto staged = openRegularFile(destination);
    // A file that cannot be read whole is simply downloaded again.
    if (!staged) return std::nullopt;
    const auto digest = fdSha256Hex(staged->get(), destination);
    if (!digest || !equalFoldASCII(*digest, file.SHA256)) return std::nullopt;
    struct stat info {};
    if (::fstat(staged->get(), &info) != 0) return std::nullopt;
    logInfo(kAlreadyVerified, {"label=" + label, "path=" + destination});
    const auto size = static_cast<int64_t>(info.st_size);
    // The page and the terminal say so instead of showing a download at 100%.
    emit("download", kAlreadyVerified, downloadProgressJSON(label, size, size, kAlreadyVerified));
    return std::optional<UniqueFd>(std::move(*staged));
}

Result<UniqueFd> Installer::downloadFile(const CancelToken& cancel, const File& file,
                                         const std::string& destination, const std::string& label) {
    // A file an earlier run left where the staging tree needs a directory is stale.
    TRY(makeDirectoriesReplacing(stageDir_, parentDirectory(destination)));
    TRY(removeUnlessRegularFile(destination));
    if (releaseFile_) return readFromRelease(cancel, file, destination, label);
    const std::string requestURL = cacheBustedURL(file.URL, file.SHA256);
    // Texts that operators see never show a password a URL may carry.
    const std::string url = redactUserInfo(requestURL);
    const std::string recordPath = resumeRecordPath(stageDir_, destination);
    // A file known to be cut short is not hashed in vain first.
    // The manifest's URL: the request's own carries a cache-busting part of its time.
    const std::optional<ResumePoint> resume = resumePointFor(recordPath, file.URL, destination);
    if (!resume) {
        if (auto verified = TRY(alreadyVerified(file, destination, label))) {
            (void)removeRecord(recordPath);
            return std::move(*verified);
        }
    }
    logInfo("开始下载文件", {"label=" + label, "url=" + url});

    const auto report = [&](int64_t loaded, int64_t total) {
        emitDownloadProgress(label, loaded, total);
    };
    // A disk too small for the file is found before the transfer, not minutes into it.
    const auto roomFor = [&destination](int64_t announced) -> Status {
        if (announced <= 0) return {};
        const uint64_t free = TRY(freeSpaceAt(parentDirectory(destination)));
        if (static_cast<uint64_t>(announced) <= free) return {};
        return fail(fmt::format("磁盘空间不足：需要 {}，可用 {}", formatByteSize(announced),
                                formatByteSize(static_cast<int64_t>(free))));
    };
    // Each answer that could be continued is recorded before its body is written.
    const auto remember = [&](const DownloadAnswer& answer) {
        if (answer.resumedFrom > 0) {
            logInfo("断点续传",
                    {"label=" + label, "url=" + url, "from=" + std::to_string(answer.resumedFrom)});
        }
        const Status recorded =
            answer.total > 0
                ? writeResumeRecord(recordPath, {file.URL, answer.validator, answer.total})
                : removeRecord(recordPath);
        // Without the record the next attempt starts from zero, as it always could.
        if (!recorded) logWarn("续传记录写入失败", {"error=" + recorded.error().message});
    };
    DownloadOptions options;
    options.onProgress = report;
    options.beforeWriting = roomFor;
    options.resume = resume;
    options.onAnswer = remember;
    DownloadOutcome outcome =
        TRY(downloadToFile(*downloadClient_, requestURL, destination, cancel, options));
    // Past this point the file is whole: it is either the manifest's or downloaded again.
    (void)removeRecord(recordPath);
    if (outcome.status != 200) {
        return fail(fmt::format("下载失败：{} HTTP {}，url={}", file.Name, outcome.status, url));
    }

    TRY(checkDigest(file, outcome.sha256, "url=" + url));
    logInfo("文件下载完成", {"label=" + label, "path=" + destination});
    return std::move(outcome.file);
}

Status Installer::checkDigest(const File& file, const std::string& actual,
                              const std::string& source) {
    if (file.SHA256.empty() || equalFoldASCII(actual, file.SHA256)) return {};
    logWarn("文件校验未通过", {"name=" + file.Name, "expected=" + file.SHA256, "actual=" + actual});
    const std::string detail =
        fmt::format("{}，期望={}，实际={}，{}", file.Name, file.SHA256, actual, source);
    emit("warning", "文件校验未通过", detail);
    return fail("文件校验未通过：" + detail);
}

// The file as the release file holds it at the same path of the staging tree, copied into the
// stage with the same checks, events and log lines as a download.
Result<UniqueFd> Installer::readFromRelease(const CancelToken& cancel, const File& file,
                                            const std::string& destination,
                                            const std::string& label) {
    if (auto verified = TRY(alreadyVerified(file, destination, label))) return std::move(*verified);
    const std::string member = destination.substr(stageDir_.size() + 1);
    const std::string source = "release=" + releaseFile_->path() + ":" + member;
    const ReleaseFile::Member* found = releaseFile_->member(member);
    if (found == nullptr) {
        return fail(
            fmt::format("发布文件 {} 中没有 {}：{}", releaseFile_->path(), file.Name, member));
    }
    logInfo("开始下载文件", {"label=" + label, source});
    const auto total = static_cast<int64_t>(found->size);
    emitDownloadProgress(label, 0, total);
    downloadProgress progress(
        [&](int64_t loaded, int64_t all) { emitDownloadProgress(label, loaded, all); }, total);
    AtomicFile output = TRY(AtomicFile::create(destination, 0755));
    Sha256 digest;
    std::vector<char> buffer(size_t{1} << 20);
    for (uint64_t copied = 0; copied < found->size;) {
        if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
        const size_t wanted =
            static_cast<size_t>(std::min<uint64_t>(found->size - copied, buffer.size()));
        const size_t count =
            TRY(readSomeAt(releaseFile_->fd(), buffer.data(), wanted,
                           static_cast<off_t>(found->offset + copied), releaseFile_->path()));
        if (count == 0)
            return fail(fmt::format("发布文件 {} 在 {} 处中断", releaseFile_->path(), member));
        const std::string_view piece(buffer.data(), count);
        TRY(writeAll(output.fd(), piece, destination));
        digest.update(piece);
        progress.Write(count);
        copied += count;
    }
    UniqueFd staged = TRY(output.commitKeepingFile());
    TRY(checkDigest(file, digest.hex(), source));
    logInfo("文件下载完成", {"label=" + label, "path=" + destination});
    return staged;
}

std::string artifactFilename(const File& file) {
    const auto usable = [](const std::string& name) {
        return !name.empty() && name != "." && name != "/";
    };
    if (const auto path = urlPath(file.URL)) {
        if (std::string name = basename(*path); usable(name)) return name;
    }
    if (std::string name = basename(file.Path); usable(name)) return name;
    if (std::string name = basename(file.Name); usable(name)) return name;
    return "artifact";
}

// ---------------------------------------------------------------------------------------------
// Placement

namespace {

// A manifest entry may only place files below the staging and installation directories.
auto refuseOutside(const File& file, std::string_view where) {
    return fail(fmt::format("安装清单文件 {} 的路径越出{}：{}", file.Name, where, file.Path));
}

}  // namespace

Result<StagedPaths> Installer::systemFilePaths(const File& file) const {
    const std::string systemStage = joinPath({stageDir_, "system"});
    const std::string staging = joinPath(
        {systemStage, file.Extract ? artifactFilename(file) : withoutLeadingSlashes(file.Path)});
    const std::string target = joinPath({config_.TargetDir, withoutLeadingSlashes(file.Path)});
    if (!isWithin(systemStage, staging)) return refuseOutside(file, "安装临时目录");
    if (!isWithin(config_.TargetDir, target)) return refuseOutside(file, "安装目录");
    return StagedPaths{staging, target};
}

Result<StagedPaths> Installer::componentFilePaths(const ComponentRelease& component,
                                                  const File& file) const {
    const std::string componentStage = joinPath({stageDir_, "components"});
    const std::string_view path = trimSpace(file.Path);
    if (path.empty())
        return fail(fmt::format("组件 {} 文件 {} 缺少 path", component.Key, file.Name));
    const std::string target = joinPath({config_.TargetDir, withoutLeadingSlashes(path)});
    const std::string keyStage = joinPath({componentStage, component.Key});
    const std::string staging = joinPath({keyStage, artifactFilename(file)});
    // A key such as "." or "a/.." stays inside; only leaving the directory is refused.
    if (!isWithin(componentStage, keyStage)) {
        return fail(fmt::format("组件标识越出安装临时目录：{}", component.Key));
    }
    // The staged name comes from the URL, which may end in "..".
    if (!isWithin(keyStage, staging) || staging == keyStage) {
        return refuseOutside(file, "安装临时目录");
    }
    if (!isWithin(config_.TargetDir, target)) return refuseOutside(file, "安装目录");
    return StagedPaths{staging, target};
}

Status Installer::applySystemFiles(const CancelToken& cancel, const installPlan& plan) {
    for (const File& file : plan.SystemFiles) {
        if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
        const auto [staging, target] = TRY(systemFilePaths(file));
        const UniqueFd staged = TRY(downloadFile(cancel, file, staging, "系统文件 " + file.Name));
        logInfo("安装系统文件", {"name=" + file.Name, "path=" + file.Path, "target=" + target});
        TRY(file.Extract ? applyArtifactFrom(staged.get(), staging, target)
                         : placeFileFrom(staged.get(), staging, target));
    }
    return {};
}

Status Installer::applyComponentFiles(const CancelToken& cancel, const installPlan& plan) {
    for (const ComponentRelease& component : plan.Components) {
        if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
        for (const File& file : component.Files) {
            if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
            const auto [staging, target] = TRY(componentFilePaths(component, file));
            const UniqueFd staged =
                TRY(downloadFile(cancel, file, staging, "组件 " + component.Key + " " + file.Name));
            logInfo("安装组件文件", {"component=" + component.Key, "name=" + file.Name,
                                     "path=" + file.Path, "source=" + staging, "target=" + target});
            TRY(file.Extract ? applyArtifactFrom(staged.get(), staging, target)
                             : placeFileFrom(staged.get(), staging, target));
        }
    }
    return {};
}

Result<std::vector<StagedFile>> Installer::downloadRelease(const CancelToken& cancel,
                                                           const installPlan& plan) {
    std::vector<StagedFile> staged;
    const auto take = [&](const File& file, const std::string& staging,
                          const std::string& label) -> Status {
        if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
        UniqueFd opened = TRY(downloadFile(cancel, file, staging, label));
        staged.push_back({staging.substr(stageDir_.size() + 1), std::move(opened)});
        return {};
    };
    for (const File& file : plan.SystemFiles) {
        TRY(take(file, TRY(systemFilePaths(file)).staging, "系统文件 " + file.Name));
    }
    for (const ComponentRelease& component : plan.Components) {
        for (const File& file : component.Files) {
            TRY(take(file, TRY(componentFilePaths(component, file)).staging,
                     "组件 " + component.Key + " " + file.Name));
        }
    }
    // Every forward migration: which of them a database needs is known only where it is
    // installed.
    const NormalizedMigrations migrations = TRY(normalizeMigrationFiles(plan.MigrationFiles));
    for (const File& file : migrations.forward) {
        TRY(take(file, TRY(migrationStaging(file)), "数据库迁移 " + file.Name));
    }
    return staged;
}

}  // namespace vx

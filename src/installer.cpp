/*
 * Runs one installation from an install manifest. NewInstaller resolves the target directory,
 * creates the staging directory inside it and prepares the release-service and download clients.
 * Install then runs a fixed sequence in which each step stops the run at its first failure: clear
 * leftovers, fetch the manifest, build the plan, place system files, then component files,
 * migrate, write the handoff, record the plan and clean the staging directory. Progress reaches
 * the page only through emit and the optional notify callback.
 */
#include "installer.hpp"

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/text.hpp"
#include "fs/file_io.hpp"
#include "logger.hpp"
#include "release_file.hpp"

namespace vx {

// This is a plain copy of the manifest's parts. Only StartCommand is trimmed, and
// MigrationLocalPaths stays the fresh empty map that the migration step fills.
installPlan buildInstallPlan(const InstallManifest& manifest) {
    installPlan plan;
    plan.Components = manifest.Components;
    plan.MigrationFiles = manifest.Migrations;
    plan.SystemFiles = manifest.System.Files;
    plan.StartCommand = std::string(trimSpace(manifest.System.StartCommand));
    plan.TargetSystem = manifest.System;
    plan.TargetSystemVersion = manifest.System.Version;
    return plan;
}

Result<std::unique_ptr<Installer>> NewInstaller(Config config,
                                                const HttpClientOptions& clientOptions,
                                                std::shared_ptr<const ReleaseFile> releaseFile) {
    // Made absolute first so that the staging directory and every path joined onto the target
    // later do not depend on the working directory.
    config.TargetDir = TRY(absolutePath(config.TargetDir));
    logInfo("初始化安装器", {"targetDir=" + config.TargetDir});

    std::unique_ptr<Installer> installer(new Installer());
    installer->stageDir_ = joinPath({config.TargetDir, ".installer"});
    TRY(makeDirectories(installer->stageDir_));
    logInfo("安装临时目录已准备", {"stageDir=" + installer->stageDir_});

    installer->httpClient_ = newReleaseServiceClient(clientOptions.caBundlePath);
    // The API client shares httpClient_. Downloads get their own client, bounded by
    // kDownloadLimit, which carries over only the CA bundle.
    installer->api_ =
        std::make_unique<APIClient>(config.AccessKey, config.AppID, installAppVersion,
                                    installer->httpClient_, config.SecretKey, config.ServerURL);
    HttpClientOptions downloads;
    downloads.overallLimit = kDownloadLimit;
    downloads.caBundlePath = clientOptions.caBundlePath;
    installer->downloadClient_ = std::make_unique<HttpClient>(downloads);
    // Moved only after the API client above has read its credentials and server URL from it.
    installer->config_ = std::move(config);
    installer->releaseFile_ = std::move(releaseFile);
    return installer;
}

Status Installer::removeLeftovers() const {
    // Writers put each file beside its target under a temporary name and rename it once whole;
    // a run that was killed leaves those behind. The staging directory's own files (the saved
    // form, written while the wizard runs) are not touched; its subfolders are the run's.
    const auto ownFiles = [this](const std::string& directory) { return directory == stageDir_; };
    // The counts of all four scans are summed, so a single log line reports them, and only when
    // something was removed.
    size_t removed = TRY(removeLeftoverTemporaries(config_.TargetDir, ownFiles));
    for (const char* part : {"system", "components", "migrations"}) {
        removed += TRY(removeLeftoverTemporaries(joinPath({stageDir_, part})));
    }
    if (removed > 0) logInfo("已清理中断的安装留下的临时文件", {fmt::format("count={}", removed)});
    return {};
}

Result<FetchedManifest> Installer::fetchManifest() const {
    if (!releaseFile_) return api_->FetchInstallManifestAsReceived();
    FetchedManifest fetched;
    fetched.text = releaseFile_->manifestText();
    // The raw text is kept beside the decoded manifest. A text that fails to decode ends the
    // fetch.
    fetched.manifest = TRY(decodeInstallManifest(fetched.text));
    logInfo("安装清单读取完成", {"path=" + releaseFile_->path() + ":" + kReleaseManifestMember});
    return fetched;
}

void Installer::emit(std::string_view kind, std::string_view message,
                     std::string_view detail) const {
    if (notify) notify(std::string(kind), std::string(message), std::string(detail));
}

void Installer::printPlan(const installPlan& plan) const {
    size_t componentFiles = 0;
    for (const auto& component : plan.Components) componentFiles += component.Files.size();
    logInfo("安装计划",
            {fmt::format("systemVersion={} systemFiles={} migrations={} components={} "
                         "componentFiles={}",
                         plan.TargetSystemVersion, plan.SystemFiles.size(),
                         plan.MigrationFiles.size(), plan.Components.size(), componentFiles)});
}

Status Installer::writeInstallHandoff(const HandoffTime& completedAt,
                                      const installPlan& plan) const {
    std::vector<ComponentVersion> components;
    for (const auto& component : plan.Components)
        components.push_back({component.Key, component.To});
    return vx::writeInstallHandoff(config_, components, plan.TargetSystemVersion, completedAt);
}

Status Installer::Install(const CancelToken& cancel) {
    TRY(removeLeftovers());
    emit("progress", "正在检查应用版本", "");
    logInfo("开始检查可安装版本");
    // Cancellation is checked here once, before the manifest is fetched. Later steps receive the
    // token themselves.
    if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);

    if (releaseFile_) {
        // The page and the terminal say where this installation comes from.
        logInfo("使用发布文件安装", {"path=" + releaseFile_->path()});
        emit("progress", "使用发布文件安装：" + releaseFile_->path(), "");
    }
    const InstallManifest manifest = TRY(fetchManifest()).manifest;
    // A version that is blank after trimming ends the run before any file is placed.
    if (trimSpace(manifest.System.Version).empty()) return fail("未找到可安装的系统版本");
    logInfo("安装清单获取完成", {"systemVersion=" + manifest.System.Version});
    // The page names the version it installs once the run is over.
    emit("progress", "安装版本", std::string(trimSpace(manifest.System.Version)));

    installPlan plan = buildInstallPlan(manifest);
    printPlan(plan);

    emit("progress", "正在安装系统文件", "");
    logInfo("开始安装系统文件");
    TRY(applySystemFiles(cancel, plan));
    logInfo("系统文件安装完成");

    emit("progress", "正在安装组件文件", "");
    logInfo("开始安装组件文件");
    TRY(applyComponentFiles(cancel, plan));
    logInfo("组件文件安装完成");

    emit("progress", "正在执行数据库迁移", "");
    logInfo("开始执行数据库迁移");
    TRY(migrate(cancel, plan));
    logInfo("数据库迁移完成");

    logInfo("写入安装交接文件");
    // Written only after migrations succeed and stamped with the local time of completion. Each
    // component is reduced to its key and target version.
    TRY(writeInstallHandoff(localNow(), plan));

    // These members change only once the handoff is written, so a run that failed earlier leaves
    // the previous values.
    lastPlan_ = plan;
    startCommand_ = plan.StartCommand;

    logInfo("清理安装临时目录");
    // A failure here returns an error even though the files are in place and the handoff is
    // written.
    TRY(cleanupInstallStage(config_.TargetDir));

    emit("progress", "安装完成", "");
    logInfo("安装完成", {"version=" + plan.TargetSystemVersion});
    return {};
}

}  // namespace vx

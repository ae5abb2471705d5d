#include "migrate.hpp"

#include <regex>

#include <fmt/format.h>

#include "installer.hpp"
#include "logger.hpp"
#include "util.hpp"

Result<ParsedMigration> parseMigrationName(const std::string& fileName) {
    // The greedy title reaches up to the last ".up." or ".down." that still lets the name match.
    static const std::regex kPattern(R"(^([0-9]+)_(.*)\.(down|up)\.(.*)$)");
    std::smatch match;
    if (!std::regex_match(fileName, match, kPattern)) return fail("no match");
    uint64_t version = 0;
    for (const char digit : match[1].str()) {
        const uint64_t value = static_cast<uint64_t>(digit - '0');
        if (version > (UINT64_MAX - value) / 10) return fail("version out of range");
        version = version * 10 + value;
    }
    return ParsedMigration{version, match[2].str(), match[3].str() == "up", fileName};
}

Result<NormalizedMigrationFile> normalizeMigrationFile(const File& file) {
    const std::string name = basename(file.Path);
    auto parsed = parseMigrationName(name);
    if (!parsed) return fail(fmt::format("迁移文件名称不合法：{}", file.Path));
    NormalizedMigrationFile normalized{*parsed, file};
    normalized.file.Path = name;
    return normalized;
}

Result<NormalizedMigrations> normalizeMigrationFiles(const std::vector<File>& files) {
    NormalizedMigrations result;
    for (const File& file : files) {
        auto normalized = normalizeMigrationFile(file);
        if (!normalized) return fail(normalized.error());
        if (!normalized->migration.Up) continue;
        result.forward.push_back(normalized->file);
        result.targetVersion = std::max(result.targetVersion, normalized->migration.Version);
    }
    if (!files.empty() && result.forward.empty()) return fail("未找到可解析的数据库迁移文件");
    return result;
}

Status Installer::migrate(const CancelToken&, installPlan& plan) {
    auto normalized = normalizeMigrationFiles(plan.MigrationFiles);
    if (!normalized) return fail(normalized.error());
    if (normalized->targetVersion == 0) {
        logInfo("跳过数据库迁移", {"reason=no_migration"});
        return {};
    }
    // Applying migrations arrives with the database provisioning.
    return fail("数据库迁移尚未支持");
}

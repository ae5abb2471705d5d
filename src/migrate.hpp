#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api.hpp"
#include "base/error.hpp"
#include "config.hpp"
#include "db/migration_runner.hpp"

namespace vx {

// A migration file name taken apart: "<version>_<title>.<up|down>.<extension>".
struct ParsedMigration {
    uint64_t Version = 0;
    std::string Title;
    bool Up = false;
    std::string FileName;
};

Result<ParsedMigration> parseMigrationName(const std::string& fileName);

// One manifest entry: the parsed name and the entry with Path replaced by its file name.
struct NormalizedMigrationFile {
    ParsedMigration migration;
    File file;
};
Result<NormalizedMigrationFile> normalizeMigrationFile(const File& file);

// The forward migrations in manifest order and the highest forward version (0 for none).
struct NormalizedMigrations {
    std::vector<File> forward;
    uint64_t targetVersion = 0;
};
Result<NormalizedMigrations> normalizeMigrationFiles(const std::vector<File>& files);

// The installation's migrations as the runner's source: file names to staged paths, and the
// registry of up migrations by version.
class migrationSource : public MigrationCatalog {
  public:
    Status Open(const std::string& url);
    Status Close();
    Result<uint64_t> First() const override;
    Result<uint64_t> Prev(uint64_t version) const override;
    Result<uint64_t> Next(uint64_t version) const override;
    Result<std::pair<std::string, std::string>> ReadUp(uint64_t version) const override;
    Result<std::pair<std::string, std::string>> ReadDown(uint64_t version) const override;

  private:
    friend Result<std::unique_ptr<migrationSource>> newMigrationSource(
        const std::vector<File>& forward, const std::map<std::string, std::string>& localPaths);
    Result<std::pair<std::string, std::string>> open(const ParsedMigration& migration) const;

    std::map<std::string, std::string> files;
    std::map<uint64_t, ParsedMigration> migrations;  // up migrations, ordered by version
};

Result<std::unique_ptr<migrationSource>> newMigrationSource(
    const std::vector<File>& forward, const std::map<std::string, std::string>& localPaths);

// Refuses a database left half-migrated; a database without any version is fine.
Status ensureCleanMigrationState(MigrationRunner& runner);
Error normalizeMigrationError(const Error& error);
Error dirtyMigrationError(uint64_t version);

// What the configuration page's database check found: on success the server's version in
// `detail`; otherwise the headline of the step that failed and the driver's message.
struct DatabaseCheck {
    bool ok = false;
    std::string headline;
    std::string detail;
};

// Connects with the settings, tries to create a table in the chosen schema inside a transaction
// that is rolled back, and looks for a version table left dirty by an earlier run; all within
// `limit`. Writes nothing.
DatabaseCheck checkDatabase(const DBConfig& db, std::chrono::milliseconds limit);

// bcrypt ($2a$, cost 10) of a password of at most 72 bytes.
Result<std::string> hashAdminPassword(const std::string& password);

}  // namespace vx

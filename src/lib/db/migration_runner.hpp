#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/pg.hpp"

namespace vx {

// The migrations as the runner reads them: registered versions in ascending order, and the
// up migration of each. Not-found answers use ErrorKind::NotFound ("file does not exist").
class MigrationCatalog {
  public:
    virtual ~MigrationCatalog() = default;
    virtual Result<uint64_t> First() const = 0;
    virtual Result<uint64_t> Prev(uint64_t version) const = 0;
    virtual Result<uint64_t> Next(uint64_t version) const = 0;
    // The path of the up migration's file and its title.
    virtual Result<std::pair<std::string, std::string>> ReadUp(uint64_t version) const = 0;
    virtual Result<std::pair<std::string, std::string>> ReadDown(uint64_t version) const = 0;
};

inline constexpr const char* kFileDoesNotExist = "file does not exist";

// The current version of the database, when it has one.
struct MigrationVersion {
    uint64_t version = 0;
    bool dirty = false;
};

enum class MigrateOutcome { Migrated, NoChange };

// Brings a PostgreSQL database to a migration version with the version table, row discipline and
// advisory lock that the installed system's own runner expects.
class MigrationRunner {
  public:
    // Connects (the URL's x- parameters removed), checks the current schema and creates the
    // version table when it is missing. The token ends the connection attempt and every wait
    // of the opening and of Version(); the migration run itself never heeds it.
    // `onLockWait` hears, once per lock, that the advisory lock was not granted within 2 s.
    static Result<std::unique_ptr<MigrationRunner>> open(const std::string& url,
                                                         const MigrationCatalog& source,
                                                         const CancelToken* cancel = nullptr,
                                                         std::function<void()> onLockWait = {});

    // The version row; nothing when the database has no version yet ("no migration").
    Result<std::optional<MigrationVersion>> Version();

    // Applies every registered migration above the current version up to `target`; NoChange
    // when the database is already there. ErrorKind::DirtyMigration for a dirty row.
    Result<MigrateOutcome> Migrate(uint64_t target);

    const std::string& lockKey() const { return lockKey_; }

  private:
    MigrationRunner() = default;
    Status lock(bool withLimit);
    Status unlock();
    Status writeVersion(uint64_t version, bool dirty);
    Status runFile(uint64_t version);

    const MigrationCatalog* source_ = nullptr;
    const CancelToken* opening_ = nullptr;  // heeded until the migration run starts
    std::function<void()> onLockWait_;
    std::unique_ptr<PgConnection> connection_;
    std::string schema_;
    std::string table_;
    std::string qualifiedTable_;
    std::string lockKey_;
};

// The advisory-lock key: CRC-32 of schema, NUL, table, NUL, "/" + database, times 1486364155
// modulo 2^32, in decimal.
std::string migrationLockKey(const std::string& schema, const std::string& table,
                             const std::string& database);

// A double-quoted SQL identifier: NUL bytes cut it, double quotes doubled.
std::string quoteIdentifier(std::string_view name);

}  // namespace vx

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "pg.hpp"

// A migration source as the runner reads it: registered versions in ascending order, and the
// up migration of each. Not-found answers use ErrorKind::NotFound ("file does not exist").
class MigrationSource {
  public:
    virtual ~MigrationSource() = default;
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

// Brings a PostgreSQL database to a migration version with the version table, row discipline and
// advisory lock that the installed system's own runner expects.
class MigrationRunner {
  public:
    // Connects (the URL's x- parameters removed), checks the current schema and creates the
    // version table when it is missing.
    static Result<std::unique_ptr<MigrationRunner>> open(const std::string& url,
                                                         const MigrationSource& source);

    // The version row; ErrorKind::NoMigration when there is none yet.
    Result<MigrationVersion> Version();

    // Applies every registered migration above the current version up to `target`.
    // ErrorKind::NoChange when already there; ErrorKind::DirtyMigration for a dirty row.
    Status Migrate(uint64_t target);

    const std::string& lockKey() const { return lockKey_; }

  private:
    MigrationRunner() = default;
    Status lock(bool withLimit);
    Status unlock();
    Status writeVersion(uint64_t version, bool dirty);
    Status runFile(uint64_t version);

    const MigrationSource* source_ = nullptr;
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

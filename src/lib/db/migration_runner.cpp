#include "db/migration_runner.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "fs/file_io.hpp"

namespace vx {

namespace {

constexpr uint32_t kAdvisoryLockSalt = 1486364155;
constexpr auto kLockLimit = std::chrono::seconds(15);
// A lock not granted by then is worth telling the operator about.
constexpr auto kLockWaitNotice = std::chrono::seconds(2);

struct RunnerURL {
    std::string connectURI;
    std::string table;
};

// The URL with the standard scheme and without the runner's own "x-" parameters.
RunnerURL splitRunnerURL(const std::string& url) {
    RunnerURL result;
    result.table = "schema_migrations";
    const size_t scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    const size_t question = rest.find('?');
    std::string kept;
    if (question != std::string::npos) {
        for (const std::string_view pair :
             queryPairs(std::string_view(rest).substr(question + 1))) {
            if (pair.rfind("x-migrations-table=", 0) == 0) {
                result.table =
                    percentDecode(pair.substr(19), true).value_or(std::string(pair.substr(19)));
                continue;
            }
            if (pair.rfind("x-", 0) == 0) continue;
            if (!kept.empty()) kept += '&';
            kept += pair;
        }
        rest.resize(question);
    }
    result.connectURI = "postgres://" + rest + (kept.empty() ? "" : "?" + kept);
    return result;
}

std::vector<uint64_t> registeredVersions(const MigrationCatalog& source) {
    std::vector<uint64_t> versions;
    auto version = source.First();
    while (version) {
        versions.push_back(*version);
        version = source.Next(*version);
    }
    return versions;
}

// Line and column of the server's 1-based character position in the text as it was sent: a
// carriage return counts as a character like the server counts it, and a position one past the
// end (an unterminated last statement) names the place after the last character.
std::pair<unsigned, unsigned> lineAndColumn(std::string_view text, int position) {
    if (position <= 0 || static_cast<size_t>(position) > codePointCount(text) + 1) return {0, 0};
    unsigned line = 1;
    int lastNewline = -1;
    int index = 0;
    for (size_t byte = 0; byte < text.size() && index < position; ++index) {
        if (text[byte] == '\n') {
            ++line;
            lastNewline = index;
        }
        byte += decodeUtf8At(text, byte).length;
    }
    return {line, static_cast<unsigned>(position - 1 - lastNewline)};
}

}  // namespace

std::string quoteIdentifier(std::string_view name) {
    if (const size_t nul = name.find('\0'); nul != std::string_view::npos)
        name = name.substr(0, nul);
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string migrationLockKey(const std::string& schema, const std::string& table,
                             const std::string& database) {
    const std::string joined =
        schema + std::string(1, '\0') + table + std::string(1, '\0') + "/" + database;
    const auto sum = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(joined.data()), static_cast<uInt>(joined.size())));
    return std::to_string(static_cast<uint32_t>(sum * kAdvisoryLockSalt));
}

Result<std::unique_ptr<MigrationRunner>> MigrationRunner::open(const std::string& url,
                                                               const MigrationCatalog& source,
                                                               const CancelToken* cancel,
                                                               std::function<void()> onLockWait) {
    const RunnerURL parts = splitRunnerURL(url);
    auto connection = TRY(PgConnection::connect(parts.connectURI, cancel));
    std::unique_ptr<MigrationRunner> runner(new MigrationRunner());
    runner->source_ = &source;
    runner->opening_ = cancel;
    runner->onLockWait_ = std::move(onLockWait);
    runner->connection_ = std::move(connection);
    runner->table_ = parts.table;

    const std::string schemaQuery = "SELECT CURRENT_SCHEMA()";
    auto schema = runner->connection_->exec(schemaQuery, {}, cancel);
    if (!schema) {
        return fail(fmt::format("{} in line 0: {} (details: {})", schema.error().error.message,
                                schemaQuery, schema.error().error.message));
    }
    if (schema->rows.empty() || !schema->rows[0][0] || schema->rows[0][0]->empty()) {
        return fail(fmt::format(
            "no schema in line 0: {} (details: the search path names no existing schema)",
            schemaQuery));
    }
    runner->schema_ = *schema->rows[0][0];
    runner->qualifiedTable_ =
        quoteIdentifier(runner->schema_) + "." + quoteIdentifier(runner->table_);
    runner->lockKey_ =
        migrationLockKey(runner->schema_, runner->table_, runner->connection_->databaseName());

    TRY(runner->lock(false));
    auto exists = runner->connection_->exec(
        "SELECT COUNT(1) FROM information_schema.tables WHERE table_schema = $1 AND table_name = "
        "$2 LIMIT 1",
        {runner->schema_, runner->table_}, cancel);
    Status created;
    if (!exists) {
        created = fail(exists.error().error);
    } else if (exists->rows.empty() || exists->rows[0][0].value_or("0") == "0") {
        auto create = runner->connection_->exec(
            "CREATE TABLE IF NOT EXISTS " + runner->qualifiedTable_ +
                " (version bigint not null primary key, dirty boolean not null)",
            {}, cancel);
        if (!create) created = fail(create.error().error);
    }
    auto unlocked = runner->unlock();
    if (!created) return fail(created.error());
    if (!unlocked) return fail(unlocked.error());
    return runner;
}

Status MigrationRunner::lock(bool withLimit) {
    if (onLockWait_) connection_->noticeSlowStatement(kLockWaitNotice, onLockWait_);
    // The first lock, while opening, waits without a limit but not past a cancellation.
    auto locked = connection_->exec(
        "SELECT pg_advisory_lock($1)", {lockKey_}, withLimit ? nullptr : opening_,
        withLimit ? std::optional<std::chrono::milliseconds>(kLockLimit) : std::nullopt,
        "timeout: can't acquire database lock");
    if (!locked) return fail(locked.error().error);
    return {};
}

Status MigrationRunner::unlock() {
    auto unlocked = connection_->exec("SELECT pg_advisory_unlock($1)", {lockKey_});
    if (!unlocked) return fail(unlocked.error().error);
    return {};
}

Result<std::optional<MigrationVersion>> MigrationRunner::Version() {
    const std::optional<MigrationVersion> none;
    auto rows = connection_->exec("SELECT version, dirty FROM " + qualifiedTable_ + " LIMIT 1", {},
                                  opening_);
    if (!rows) {
        const bool tableMissing = rows.error().server && rows.error().server->sqlState == "42P01";
        if (tableMissing) return none;
        return fail(rows.error().error);
    }
    if (rows->rows.empty()) return none;
    const auto number = parseDecimalInt(rows->rows[0][0].value_or("-1"));
    if (!number || *number < 0) return none;
    return MigrationVersion{static_cast<uint64_t>(*number), rows->rows[0][1].value_or("f") == "t"};
}

Status MigrationRunner::writeVersion(uint64_t version, bool dirty) {
    // The same four statements the installed system's runner sends, in one round trip: the
    // values are a number and a literal, so nothing from outside enters the text.
    const std::string statements = fmt::format(
        "BEGIN; TRUNCATE {0}; INSERT INTO {0} (version, dirty) VALUES ({1}, {2}); COMMIT",
        qualifiedTable_, version, dirty ? "true" : "false");
    if (auto done = connection_->exec(statements); !done) {
        // A failed statement leaves the transaction open and aborted.
        (void)connection_->exec("ROLLBACK");
        return fail(done.error().error);
    }
    return {};
}

Status MigrationRunner::runFile(uint64_t version) {
    const auto migration = TRY(source_->ReadUp(version));
    const std::string text = TRY(readWholeFile(migration.first));
    if (trimSpace(text).empty()) return {};
    auto ran = connection_->exec(text);
    if (ran) return {};
    const PgFailure& failure = ran.error();
    if (!failure.server) {
        return fail(fmt::format("migration failed in line 0: {} (details: {})", text,
                                failure.error.message));
    }
    const PgServerError& server = *failure.server;
    const auto [line, column] = lineAndColumn(text, server.position);
    std::string message = fmt::format("migration failed: {} (column {})", server.message, column);
    if (!server.detail.empty()) message = fmt::format("{}, {}", message, server.detail);
    return fail(
        fmt::format("{} in line {}: {} (details: {})", message, line, text, failure.error.message));
}

Result<MigrateOutcome> MigrationRunner::Migrate(uint64_t target) {
    // Once the run starts it goes on to its end, whoever stops waiting for it.
    opening_ = nullptr;
    TRY(lock(true));
    auto result = [&]() -> Result<MigrateOutcome> {
        const std::optional<MigrationVersion> current = TRY(Version());
        if (current && current->dirty) {
            Error dirty(
                fmt::format("Dirty database version {}. Fix and force version.", current->version),
                ErrorKind::DirtyMigration);
            dirty.version = current->version;
            return fail(dirty);
        }
        const std::vector<uint64_t> versions = registeredVersions(*source_);
        if (current &&
            std::find(versions.begin(), versions.end(), current->version) == versions.end()) {
            return fail(fmt::format("no migration found for version {}: {}", current->version,
                                    kFileDoesNotExist));
        }
        if (current && current->version == target) return MigrateOutcome::NoChange;
        for (const uint64_t version : versions) {
            if (current && version <= current->version) continue;
            if (version > target) break;
            TRY(writeVersion(version, true));
            TRY(runFile(version));
            TRY(writeVersion(version, false));
        }
        return MigrateOutcome::Migrated;
    }();
    auto unlocked = unlock();
    if (!result) return result;
    TRY(unlocked);
    return result;
}

}  // namespace vx

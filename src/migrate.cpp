/*
 * Handles the database side of an installation: it parses migration file names, turns downloaded
 * up files into an in-memory migration source for MigrationRunner, checks a database configuration
 * within a time limit, and writes the initial super administrator. Installer::migrate downloads
 * each up file into the stage directory, builds the source from the local paths, refuses a dirty
 * migration state, and migrates to the highest version. It then upserts the administrator with a
 * bcrypt hash. checkDatabase tests the connection, the right to create tables and the migration
 * table, then puts common driver errors in terms of the form's fields.
 */
#include "migrate.hpp"

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "db/migration_runner.hpp"
#include "db/pg.hpp"
#include "fs/file_io.hpp"
#include "installer.hpp"
#include "logger.hpp"

namespace vx {

// Example: "0003_add_users.up.sql" gives version 3, title "add_users" and up. In
// "1_x.up.y.down.sql" the ".down." at offset 6 of the rest comes after ".up." at offset 1, so it
// is a down file titled "x.up.y".
Result<ParsedMigration> parseMigrationName(const std::string& fileName) {
    // "^([0-9]+)_(.*)\.(down|up)\.(.*)$" read in one pass: "." matches anything but a line
    // feed, and the greedy title reaches up to the last ".up." or ".down." in the name.
    if (fileName.find('\n') != std::string::npos) return fail("no match");
    size_t digits = 0;
    while (digits < fileName.size() && fileName[digits] >= '0' && fileName[digits] <= '9') {
        ++digits;
    }
    // Needs at least one digit followed directly by '_', so "12" and "12-a.up.sql" fail.
    if (digits == 0 || digits == fileName.size() || fileName[digits] != '_') {
        return fail("no match");
    }
    const std::string_view rest = std::string_view(fileName).substr(digits + 1);
    const size_t up = rest.rfind(".up.");
    const size_t down = rest.rfind(".down.");
    const bool hasUp = up != std::string_view::npos;
    const bool hasDown = down != std::string_view::npos;
    if (!hasUp && !hasDown) return fail("no match");
    const bool isUp = hasUp && (!hasDown || up > down);
    const size_t cut = isUp ? up : down;

    uint64_t version = 0;
    for (const char digit : std::string_view(fileName).substr(0, digits)) {
        const auto value = static_cast<uint64_t>(digit - '0');
        // Overflow guard: version*10+value must fit in 64 bits, so a number above
        // 18446744073709551615 fails.
        if (version > (UINT64_MAX - value) / 10) return fail("version out of range");
        version = version * 10 + value;
    }
    // FileName is the whole name that was passed in, and it is the key migrationSource::open looks
    // up.
    return ParsedMigration{version, std::string(rest.substr(0, cut)), isUp, fileName};
}

// Only the base name is kept as the file's Path, so later lookups and the staging path use the
// bare name.
Result<NormalizedMigrationFile> normalizeMigrationFile(const File& file) {
    const std::string name = basename(file.Path);
    auto parsed = parseMigrationName(name);
    if (!parsed) return fail(fmt::format("迁移文件名称不合法：{}", file.Path));
    NormalizedMigrationFile normalized{*parsed, file};
    normalized.file.Path = name;
    return normalized;
}

// Down files are dropped, and targetVersion is the highest up version, or 0 when none was seen. An
// empty list succeeds with nothing, but files without a single up file are an error.
Result<NormalizedMigrations> normalizeMigrationFiles(const std::vector<File>& files) {
    NormalizedMigrations result;
    for (const File& file : files) {
        const NormalizedMigrationFile normalized = TRY(normalizeMigrationFile(file));
        if (!normalized.migration.Up) continue;
        result.forward.push_back(normalized.file);
        result.targetVersion = std::max(result.targetVersion, normalized.migration.Version);
    }
    if (!files.empty() && result.forward.empty()) return fail("未找到可解析的数据库迁移文件");
    return result;
}

namespace {

Error notFound() {
    return Error(kFileDoesNotExist, ErrorKind::NotFound);
}

}  // namespace

// An in-memory source: opening by URL is refused, and closing has nothing to release.
Status migrationSource::Open(const std::string&) {
    return fail("not supported");
}
Status migrationSource::Close() {
    return {};
}

// `migrations` is a map keyed by version, so First is the smallest and Prev and Next step in
// version order. An unknown version, or stepping past either end, reports not found.
Result<uint64_t> migrationSource::First() const {
    if (migrations.empty()) return fail(notFound());
    return migrations.begin()->first;
}

Result<uint64_t> migrationSource::Prev(uint64_t version) const {
    const auto found = migrations.find(version);
    if (found == migrations.end() || found == migrations.begin()) return fail(notFound());
    return std::prev(found)->first;
}

Result<uint64_t> migrationSource::Next(uint64_t version) const {
    const auto found = migrations.find(version);
    if (found == migrations.end() || std::next(found) == migrations.end()) return fail(notFound());
    return std::next(found)->first;
}

// Returns the local file path and the title. A file that is not registered, or whose path is
// blank, fails as not downloaded.
Result<std::pair<std::string, std::string>> migrationSource::open(
    const ParsedMigration& migration) const {
    const auto found = files.find(migration.FileName);
    if (found == files.end() || trimSpace(found->second).empty()) {
        return fail(fmt::format("迁移文件未下载：{}", migration.FileName));
    }
    // The runner reads the file itself; check here that it can be opened read-only.
    TRY(openForReading(found->second));
    return std::make_pair(found->second, migration.Title);
}

Result<std::pair<std::string, std::string>> migrationSource::ReadUp(uint64_t version) const {
    const auto found = migrations.find(version);
    if (found == migrations.end()) return fail(notFound());
    return open(found->second);
}

// Each down step reports not found, because the source holds only forward migrations.
Result<std::pair<std::string, std::string>> migrationSource::ReadDown(uint64_t) const {
    return fail(notFound());
}

// Fails on a duplicate version, such as "2_a.up.sql" and "2_b.up.sql", and on any file without a
// local path.
Result<std::unique_ptr<migrationSource>> newMigrationSource(
    const std::vector<File>& forward, const std::map<std::string, std::string>& localPaths) {
    auto source = std::unique_ptr<migrationSource>(new migrationSource());
    for (const File& file : forward) {
        auto parsed = parseMigrationName(file.Path);
        if (!parsed) return fail(fmt::format("迁移文件名称不合法：{}", file.Path));
        if (!source->migrations.emplace(parsed->Version, *parsed).second) {
            return fail(fmt::format("无法注册迁移文件：{}", file.URL));
        }
        const auto local = localPaths.find(file.Path);
        // A blank path counts as missing.
        const std::string path =
            local == localPaths.end() ? "" : std::string(trimSpace(local->second));
        if (path.empty()) return fail(fmt::format("迁移文件未下载：{}", file.Path));
        source->files[file.Path] = path;
    }
    return source;
}

Error dirtyMigrationError(uint64_t version) {
    return Error(
        fmt::format(
            "数据库存在上次失败的迁移状态，版本：{}。请使用空数据库重新安装，或清理已创建的 "
            "iot_ 业务表和 iot_migrations 迁移记录后重试",
            version),
        ErrorKind::DirtyMigration);
}

// Rebuilds a dirty-state error with the message for the operator and the same version; other
// errors pass through unchanged.
Error normalizeMigrationError(const Error& error) {
    if (error.kind == ErrorKind::DirtyMigration) return dirtyMigrationError(error.version);
    return error;
}

// A database with no recorded version yet is clean; a version marked dirty stops the migration.
Status ensureCleanMigrationState(MigrationRunner& runner) {
    auto version = runner.Version();
    if (!version) return fail(normalizeMigrationError(version.error()));
    if (*version && (*version)->dirty) return fail(dirtyMigrationError((*version)->version));
    return {};
}

namespace {

bool mentionsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [text](std::string_view needle) {
        return text.find(needle) != std::string_view::npos;
    });
}

// The common failures of a check in the operator's words, naming the form fields they concern
// by their labels (the configuration page marks those fields); the driver's text stays the
// detail. Anything else keeps its headline.
std::string plainHeadline(const std::string& headline, const std::string& detail,
                          const DBConfig& db) {
    // Tests run in a fixed order and the first match wins: credentials, then a missing database,
    // then an unreachable host, then the right to create tables in the schema.
    if (mentionsAny(detail, {"password authentication failed", "no password supplied",
                             "authentication failed for user"})) {
        return "数据库连接失败：数据库用户名或数据库密码不正确";
    }
    if (detail.find(fmt::format("database \"{}\" does not exist", db.Name)) != std::string::npos) {
        return fmt::format("数据库连接失败：数据库名称 {} 不存在", db.Name);
    }
    if (mentionsAny(detail,
                    {"Connection refused", "could not translate host name", "timeout expired",
                     "No route to host", "Network is unreachable", "Name or service not known"})) {
        // An IPv6 host is put in brackets, so "::1" with port 5432 reads [::1]:5432.
        const std::string host =
            db.Host.find(':') != std::string::npos ? "[" + db.Host + "]" : db.Host;
        return fmt::format("数据库连接失败：无法连接数据库主机与数据库端口 {}:{}", host, db.Port);
    }
    if (headline == "数据库权限不足" &&
        detail.find("permission denied for schema") != std::string::npos) {
        // An empty schema is named public.
        return fmt::format("数据库权限不足：数据库用户名 {} 不能在数据库模式 {} 中建表",
                           db.Username, db.Schema.empty() ? "public" : db.Schema);
    }
    return headline;
}

DatabaseCheck checkDatabaseOnce(const DBConfig& db, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole check; the connection and each statement are bounded by it.
    const auto deadline = Clock::now() + limit;
    const CancelToken timer(std::stop_token{}, [deadline] { return Clock::now() < deadline; });
    // Seconds are rounded up, so a limit of 1500 ms is reported as 2 seconds.
    const std::string timeout = fmt::format("数据库在 {} 秒内没有应答",
                                            std::chrono::ceil<std::chrono::seconds>(limit).count());
    const auto failed = [](std::string headline, std::string detail) {
        return DatabaseCheck{false, std::move(headline), std::move(detail)};
    };

    // The server ends any statement of the check at the limit on its own; the check stops
    // waiting then too, whatever the other end does.
    PgConnectOptions options;
    options.statementTimeout = limit;
    auto connected = PgConnection::connect(db.ClientURL(), &timer, options);
    if (!connected) {
        // Cancelled means the deadline has passed, and the timeout text then replaces the driver's
        // message.
        const bool late = connected.error().kind == ErrorKind::Cancelled;
        return failed("数据库连接失败", late ? timeout : connected.error().message);
    }
    PgConnection& connection = **connected;
    // At the deadline the connection is given up, never waited on.
    const auto run = [&](const std::string& sql) -> PgResult<PgRows> {
        auto result = connection.exec(sql, {}, &timer);
        // Replaces a cancellation with the timeout error, which carries no server detail.
        if (!result && result.error().error.kind == ErrorKind::Cancelled) {
            return tl::unexpected<PgFailure>(PgFailure{Error(timeout), {}});
        }
        return result;
    };
    auto version = run("SHOW server_version");
    if (!version) return failed("数据库连接失败", version.error().error.message);

    // The name is unqualified: it lands in the first schema of the search path, the chosen one.
    if (auto begun = run("BEGIN"); !begun)
        return failed("数据库连接失败", begun.error().error.message);
    // The table name gets a random suffix, and the ROLLBACK that follows means the probe table is
    // never kept.
    auto created = run("CREATE TABLE vx_installer_check_" + randomNonce(8) + " (id integer)");
    // A failed rollback is reported only when the create succeeded; otherwise the create's own
    // error below is the one shown.
    if (auto rolledBack = run("ROLLBACK"); !rolledBack && created) {
        return failed("数据库连接失败", rolledBack.error().error.message);
    }
    // A statement that ran out of time waited for a lock (or for a server that stopped
    // answering): that is no missing right.
    const auto timedOut = [&timeout](const PgFailure& failure) {
        // SQLSTATE 57014 is query_canceled, which the server raises when statementTimeout runs
        // out.
        return failure.error.message == timeout ||
               (failure.server && failure.server->sqlState == "57014");
    };
    if (!created) {
        if (timedOut(created.error())) return failed("数据库连接失败", timeout);
        return failed("数据库权限不足", created.error().error.message);
    }

    const std::string versionTable = db.Prefix + db.MigrationsTable;
    // The migrations table name is quoted as a whole, prefix included.
    auto state = run("SELECT version, dirty FROM " + quoteIdentifier(versionTable) + " LIMIT 1");
    if (!state) {
        if (timedOut(state.error())) {
            return failed("数据库迁移表被锁定",
                          fmt::format("{}：迁移表 {} 正被其他连接锁定，可能有安装或迁移正在进行",
                                      timeout, versionTable));
        }
        // 42P01 (undefined_table) means no migration table yet, as in a fresh database, which is
        // neither an error nor a dirty state.
        const bool missing = state.error().server && state.error().server->sqlState == "42P01";
        if (!missing) return failed("数据库权限不足", state.error().error.message);
    } else if (!state->rows.empty() && state->rows[0][1].value_or("f") == "t") {
        const auto dirtyVersion = parseDecimalInt(state->rows[0][0].value_or("0"));
        return failed(dirtyMigrationError(static_cast<uint64_t>(dirtyVersion.value_or(0))).message,
                      "");
    }
    std::string serverVersion;
    // A NULL server version is left as an empty string.
    if (!version->rows.empty() && version->rows[0][0]) serverVersion = *version->rows[0][0];
    // On success the detail field carries the server version.
    return DatabaseCheck{true, "", serverVersion};
}

}  // namespace

// The headline is rewritten only on failure; the detail keeps the driver's text.
DatabaseCheck checkDatabase(const DBConfig& db, std::chrono::milliseconds limit) {
    DatabaseCheck check = checkDatabaseOnce(db, limit);
    if (!check.ok) check.headline = plainHeadline(check.headline, check.detail, db);
    return check;
}

Result<std::string> hashAdminPassword(const std::string& password) {
    // bcrypt silently ignores everything after 72 bytes; refuse instead of storing a weaker hash.
    if (password.size() > 72) return fail("bcrypt: password length exceeds 72 bytes");
    // crypt() reads a C string: a NUL byte would end the password early.
    if (password.find('\0') != std::string::npos)
        return fail("bcrypt: password contains a NUL byte");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A bcrypt "$2a$" setting with cost 10. The null random bytes leave the salt's randomness to
    // libxcrypt.
    if (crypt_gensalt_rn("$2a$", 10, nullptr, 0, setting, sizeof setting) == nullptr) {
        return fail("bcrypt: " + errnoText(errno));
    }
    crypt_data data{};
    const char* hashed = crypt_rn(password.c_str(), setting, &data, sizeof data);
    // libxcrypt can report failure with a string that starts with '*', so both results are
    // checked.
    if (hashed == nullptr || hashed[0] == '*') return fail("bcrypt: hashing failed");
    return std::string(hashed);
}

Result<std::string> Installer::migrationStaging(const File& file) const {
    // Example: the Path "../x.up.sql" leads outside stageDir_/migrations and fails. A Path that
    // resolves to the directory itself fails as well.
    const std::string migrationStage = joinPath({stageDir_, "migrations"});
    const std::string staging = joinPath({migrationStage, file.Path});
    if (!isWithin(migrationStage, staging) || staging == migrationStage) {
        return fail(fmt::format("迁移文件名称不合法：{}", file.Path));
    }
    return staging;
}

Status Installer::migrate(const CancelToken& cancel, installPlan& plan) {
    const NormalizedMigrations normalized = TRY(normalizeMigrationFiles(plan.MigrationFiles));
    // With no up files, or a highest version of 0, both the migration and the administrator write
    // are skipped.
    if (normalized.targetVersion == 0) {
        logInfo("跳过数据库迁移", {"reason=no_migration"});
        return {};
    }
    logInfo("准备数据库迁移", {fmt::format("files={} targetVersion={}", normalized.forward.size(),
                                           normalized.targetVersion)});
    for (const File& file : normalized.forward) {
        // Cancellation is checked before each download.
        if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
        const std::string staging = TRY(migrationStaging(file));
        TRY(downloadFile(cancel, file, staging, "数据库迁移 " + file.Name));
        (*plan.MigrationLocalPaths)[file.Path] = staging;
    }
    const auto source = TRY(newMigrationSource(normalized.forward, *plan.MigrationLocalPaths));
    // Another installation or the installed system migrating: the page says why it waits.
    auto waitingTold = std::make_shared<bool>(false);
    // waitingTold is shared, so all copies of the callback log and emit only once in total.
    const auto onLockWait = [this, waitingTold] {
        // exchange returns the old value, so only the first call goes on past this line.
        if (std::exchange(*waitingTold, true)) return;
        logInfo("等待数据库迁移锁");
        emit("progress", "正在等待数据库迁移锁……", "");
    };
    auto runner = TRY(MigrationRunner::open(config_.DB.URL(), *source, &cancel, onLockWait));
    // Checked before any migration runs, so a dirty database is refused without changes.
    TRY(ensureCleanMigrationState(*runner));
    if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
    logInfo("执行数据库迁移", {fmt::format("targetVersion={}", normalized.targetVersion)});
    // Already at the target version is as good as migrated to it.
    if (auto migrated = runner->Migrate(normalized.targetVersion); !migrated) {
        return fail(normalizeMigrationError(migrated.error()));
    }
    // The runner is destroyed before the administrator is written over a separate connection.
    runner.reset();
    return ensureInitialSuperAdmin(cancel);
}

namespace {

// A quoted identifier for the administrator table: NUL bytes removed, double quotes doubled.
std::string adminIdentifier(std::string_view name) {
    // Example: prefix a"b gives the table "a""badmins", with the quote doubled inside double
    // quotes.
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '\0') continue;
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Doubles only single quotes, for use inside the '...' literal passed to setval.
std::string sqlLiteralBody(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\'') escaped += '\'';
        escaped += c;
    }
    return escaped;
}

}  // namespace

Status Installer::ensureInitialSuperAdmin(const CancelToken& cancel) {
    const std::string username(trimSpace(config_.Admin.Username));
    std::string name(trimSpace(config_.Admin.Name));
    // A blank display name falls back to the username.
    if (name.empty()) name = username;
    const std::string& password = config_.Admin.Password;
    if (username.empty() || password.empty()) return fail("缺少超级管理员账号或密码");
    logInfo("准备写入超级管理员", {"username=" + username});
    // The hash is made before connecting, so a password that is too long fails without touching
    // the database.
    const std::string hash = TRY(hashAdminPassword(password));

    auto connection = TRY(PgConnection::connect(config_.DB.ClientURL(), &cancel));
    const std::string table = adminIdentifier(config_.DB.Prefix + "admins");
    const std::string sequence = config_.DB.Prefix + "admins_id_seq";
    // The id is fixed at 1, so a rerun updates the same administrator, enables it again and
    // replaces its name, username and password.
    const std::string upsert = fmt::format(
        "\nINSERT INTO {} (id, name, username, password, enabled, created_at, updated_at)\n"
        "VALUES (1, $1, $2, $3, true, NOW(), NOW())\n"
        "ON CONFLICT (id) DO UPDATE\n"
        "SET name = EXCLUDED.name,\n"
        "    username = EXCLUDED.username,\n"
        "    password = EXCLUDED.password,\n"
        "    enabled = true,\n"
        "    updated_at = NOW()\n",
        table);
    auto written = connection->exec(upsert, {name, username, hash}, &cancel);
    if (!written) return fail(written.error().error);
    logInfo("超级管理员已写入", {"username=" + username});

    // Inserting id 1 explicitly does not advance the sequence. setval with is_called true sets it
    // to the largest id, at least 1, so the next nextval gives 2 when only administrator 1 exists.
    const std::string setval =
        fmt::format("SELECT setval('{}', GREATEST((SELECT COALESCE(MAX(id), 1) FROM {}), 1), true)",
                    sqlLiteralBody(sequence), table);
    auto synced = connection->exec(setval, {}, &cancel);
    if (!synced) return fail(synced.error().error);
    logInfo("管理员序列已同步", {"sequence=" + sequence});
    return {};
}

}  // namespace vx

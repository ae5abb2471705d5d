/*
 * Tests the installer's database side: connection URLs, migration file names and the migration
 * source. Against a PostgreSQL cluster named by testClusterURL, it also tests the migration run,
 * the super administrator row, the migration lock, time limits and the wizard's /check-db
 * endpoint. TestDatabase gives each test a freshly created database and drops it afterwards.
 * MigrationHarness serves migration texts from a ReleaseService, builds an installer whose config
 * points at that database, and calls its migrate step with a plan holding only those files. The
 * SilentPostgres tests use a fake server that goes quiet instead of a cluster.
 */
#include <gtest/gtest.h>

#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "db/pg.hpp"
#include "handoff.hpp"
#include "installer.hpp"
#include "migrate.hpp"
#include "release_service.hpp"
#include "silent_postgres.hpp"
#include "test_support.hpp"

using namespace vx;

using namespace testing_support;

namespace {

// The administrator table the installer writes to. Its bigserial id creates iot_admins_id_seq,
// whose next value the tests read to see that the installer moved it past existing ids.
const char* const kAdminTable = R"(CREATE TABLE iot_admins (
    id bigserial PRIMARY KEY,
    name text NOT NULL,
    username text NOT NULL,
    password text NOT NULL,
    enabled boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL
);)";

// A fresh database on the test cluster, dropped at the end.
class TestDatabase {
  public:
    TestDatabase() {
        std::random_device random;
        name_ = fmt::format("vx_{:08x}", random());
        admin_ = connectOrThrow(testClusterURL());
        mustRun(*admin_, "CREATE DATABASE " + name_);
        const std::string url = testClusterURL();
        const size_t at = url.find('@');
        const size_t colon = url.find(':', at);
        const size_t slash = url.find('/', colon);
        config_.Host = url.substr(at + 1, colon - at - 1);
        config_.Port = std::stoll(url.substr(colon + 1, slash - colon - 1));
        config_.Name = name_;
        config_.Username = "postgres";
        connection_ = connectOrThrow(config_.ClientURL());
    }
    // Closes this object's session on the test database before dropping it; WITH (FORCE) ends any
    // other session still open there.
    ~TestDatabase() {
        connection_.reset();
        // A database left behind is harmless to the other tests; a destructor cannot fail.
        (void)admin_->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
    const DBConfig& config() const { return config_; }
    PgConnection& sql() { return *connection_; }

    // The rows of a query as texts ("NULL" for a NULL).
    std::vector<std::vector<std::string>> rows(const std::string& query) {
        // Throws with the server's message on failure, so a bad query fails the test instead of
        // yielding no rows.
        auto result = connection_->exec(query);
        if (!result) throw std::runtime_error(result.error().error.message);
        std::vector<std::vector<std::string>> rows;
        for (const auto& row : result->rows) {
            std::vector<std::string> texts;
            for (const auto& value : row) texts.push_back(value.value_or("NULL"));
            rows.push_back(texts);
        }
        return rows;
    }
    std::string value(const std::string& query) { return rows(query).at(0).at(0); }

    // Turns the driver's expected-style result into an exception, so constructors and one-line
    // setup steps can use it directly.
    static std::unique_ptr<PgConnection> connectOrThrow(const std::string& url) {
        auto connection = PgConnection::connect(url);
        if (!connection) throw std::runtime_error(connection.error().message);
        return std::move(*connection);
    }
    static void mustRun(PgConnection& connection, const std::string& sql) {
        if (auto done = connection.exec(sql); !done)
            throw std::runtime_error(done.error().error.message);
    }

  private:
    std::string name_;
    DBConfig config_;
    std::unique_ptr<PgConnection> admin_;
    std::unique_ptr<PgConnection> connection_;
};

// Migration files served by the fixture and run through the installer's migration step.
struct MigrationHarness {
    // Members are built in this order and destroyed in reverse. The service and directory exist
    // before the installer is made, and the installer is destroyed before the database is dropped.
    ReleaseService service;
    TempDir dir;
    TestDatabase database;
    std::unique_ptr<Installer> installer;

    // The admin name and username carry surrounding spaces so tests can check that they are stored
    // trimmed; the installer's startup output goes to a capture.
    MigrationHarness() {
        Config config = acceptedConfig((dir.path() / "inst").string());
        config.DB = database.config();
        config.Admin = {" 管理员 ", "secret123", " root "};
        FdCapture out(1);
        installer = std::move(*NewInstaller(config));
    }
    // Each text is served at /m/<name> and described by a File whose Path is db/<name> and whose
    // URL points at the service, the same fields a release manifest lists.
    std::vector<File> serve(const std::vector<std::pair<std::string, std::string>>& files) {
        std::vector<File> list;
        for (const auto& [name, sql] : files) {
            service.serveFile("/m/" + name, ServedFile{sql});
            File file;
            file.Name = name;
            file.Path = "db/" + name;
            file.URL = service.baseURL() + "/m/" + name;
            list.push_back(file);
        }
        return list;
    }
    // Calls the migration step directly, with a token that is never cancelled and a plan holding
    // only the given files.
    Status migrate(const std::vector<File>& files) {
        installPlan plan;
        plan.MigrationFiles = files;
        return installer->migrate(CancelToken(), plan);
    }
};

}  // namespace

class Database : public ::testing::Test {
  protected:
    // Fails each Database test at once when no cluster is configured, rather than letting it fail
    // later on a connection.
    void SetUp() override {
        ASSERT_FALSE(testClusterURL().empty())
            << "VX_TEST_PG_URL is not set: run the tests through "
               "scripts/test.sh, which starts PostgreSQL";
    }
};

// Defaults show here: port 5432, search_path public and sslmode disable. An empty password still
// leaves the ':' before '@', and URL() adds the migrations table parameter on top of ClientURL().
TEST(ConnectionStrings, EscapeEveryPart) {
    DBConfig db;
    db.Host = "10.0.0.5";
    db.Name = "iot";
    db.Username = "iot";
    EXPECT_EQ(db.ClientURL(),
              "postgres://iot:@10.0.0.5:5432/iot?search_path=public&sslmode=disable");
    EXPECT_EQ(db.URL(),
              "postgres://iot:@10.0.0.5:5432/"
              "iot?search_path=public&sslmode=disable&x-migrations-table=iot_migrations");

    // An IPv6 host is bracketed. Reserved characters in the password and the database name are
    // percent-encoded, while the '/' in the name stays. The space in the schema becomes '+', and
    // an empty SSLMode still writes sslmode=.
    db.Host = "::1";
    db.Password = "p@ss:w/rd 1%";
    db.Schema = "my schema";
    db.SSLMode = "";
    db.Name = "a?b c/d";
    EXPECT_EQ(db.ClientURL(),
              "postgres://iot:p%40ss%3Aw%2Frd%201%25@[::1]:5432/a%3Fb%20c/"
              "d?search_path=my+schema&sslmode=");
    // The '%' of an IPv6 zone is encoded as %25 inside the brackets.
    db.Host = "fe80::1%eth0";
    EXPECT_NE(db.ClientURL().find("@[fe80::1%25eth0]:5432/"), std::string::npos);
    // A non-ASCII host and user are percent-encoded byte by byte as UTF-8, while the user's
    // $&+,;=~ stay literal; rfind(..., 0) == 0 checks the prefix.
    db.Host = "数据库";
    db.Username = "用户$&+,;=~";
    EXPECT_EQ(db.ClientURL().rfind("postgres://%E7%94%A8%E6%88%B7$&+,;=~:p%40ss%3Aw%2F", 0), 0u);
    EXPECT_NE(db.ClientURL().find("@%E6%95%B0%E6%8D%AE%E5%BA%93:5432/"), std::string::npos);
}

// A name parses as digits, '_', a title, then .up. or .down. with anything but a line feed after
// it; the last marker ends the title. A directory before the name and a query after it are
// allowed, and leading zeros are dropped. A version past UINT64_MAX, a missing '_' or a missing
// marker is refused.
TEST(MigrationNames, FollowTheFileNamePattern) {
    struct Case {
        std::string path;
        bool ok;
        uint64_t version;
        std::string title;
        bool up;
    };
    const Case cases[] = {
        {"0007_init.up.sql", true, 7, "init", true},
        {"db/3_x.up.sql?v=2", true, 3, "x", true},
        {"5_a.up.b.down.sql", true, 5, "a.up.b", false},
        {"1_.up.", true, 1, "", true},
        {"18446744073709551615_max.up.sql", true, UINT64_MAX, "max", true},
        {"18446744073709551616_over.up.sql", false},
        {"init.sql", false},
        {"1-init.up.sql", false},
        {"1_init.sql", false},
        {"1_" + std::string(60000, 'a') + ".up.sql", true, 1, std::string(60000, 'a'), true},
        {"1_" + std::string(60000, 'a'), false},
        {"2_" + std::string(30000, '.') + "up.down." + std::string(30000, '.'), true, 2,
         std::string(30000, '.') + "up", false},
        // "." takes anything but a line feed.
        {"1_a\r.up.sql", true, 1, "a\r", true},
        {"1_a\n.up.sql", false},
        {"1_a.up.sql\n", false},
    };
    for (const auto& c : cases) {
        File file;
        file.Path = c.path;
        auto normalized = normalizeMigrationFile(file);
        ASSERT_EQ(normalized.has_value(), c.ok) << c.path;
        if (!c.ok) {
            // A refused name yields a fixed message with the path appended as given.
            EXPECT_EQ(normalized.error().message, "迁移文件名称不合法：" + c.path);
            continue;
        }
        EXPECT_EQ(normalized->migration.Version, c.version) << c.path;
        EXPECT_EQ(normalized->migration.Title, c.title) << c.path;
        EXPECT_EQ(normalized->migration.Up, c.up) << c.path;
    }
    // A list holding only a down file has no up migration and is refused; a lone version-0 up file
    // is accepted with target 0.
    auto onlyDown = normalizeMigrationFiles({File{false, "", "2_add.down.sql"}});
    ASSERT_FALSE(onlyDown);
    EXPECT_EQ(onlyDown.error().message, "未找到可解析的数据库迁移文件");
    auto zero = normalizeMigrationFiles({File{false, "", "0000_init.up.sql"}});
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->targetVersion, 0u);
    // The expected keys are pinned, so any change in how schema, table and database name become
    // the lock key shows up here; the runner and any other lock holder must derive the same key.
    EXPECT_EQ(migrationLockKey("public", "iot_migrations", "iot"), "2452687630");
    EXPECT_EQ(migrationLockKey("my schema", "iot_migrations", "数据库"), "3408259032");
}

TEST(MigrationSource, RegistryAndLookups) {
    File first{false, "1", "1_a.up.sql", "", "http://h/1"};
    File again{false, "1b", "0001_again.up.sql", "", "http://h/again"};
    // Registration refuses a second file whose version is already used, here 1 and 0001, and names
    // that file's URL. It also refuses a blank local path as not downloaded.
    auto duplicate =
        newMigrationSource({first, again}, {{"1_a.up.sql", "/x"}, {"0001_again.up.sql", "/y"}});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message, "无法注册迁移文件：http://h/again");
    auto missing = newMigrationSource({first}, {{"1_a.up.sql", "  "}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "迁移文件未下载：1_a.up.sql");

    TempDir dir;
    // Only version 1 gets a local file. Version 5's path names a file that is never written, so
    // registering succeeds but reading it fails.
    std::ofstream(dir.path() / "1") << "SELECT 1";
    File five{false, "5", "5_b.up.sql", "", "http://h/5"};
    auto source =
        newMigrationSource({five, first}, {{"1_a.up.sql", (dir.path() / "1").string()},
                                           {"5_b.up.sql", (dir.path() / "gone").string()}});
    ASSERT_TRUE(source);
    // Files given out of order are walked in version order: First is 1 and Next(1) is 5. Stepping
    // past 5 and stepping from the unknown version 3 are both NotFound, while Prev(1) reports a
    // missing file.
    EXPECT_EQ(*(*source)->First(), 1u);
    EXPECT_EQ(*(*source)->Next(1), 5u);
    EXPECT_EQ((*source)->Next(5).error().kind, ErrorKind::NotFound);
    EXPECT_EQ((*source)->Prev(1).error().message, "file does not exist");
    EXPECT_EQ((*source)->Next(3).error().kind, ErrorKind::NotFound);
    // The second element of ReadUp's pair is the title, not the file text.
    EXPECT_EQ((*source)->ReadUp(1)->second, "a");
    EXPECT_FALSE((*source)->ReadUp(5));
    EXPECT_EQ((*source)->ReadDown(1).error().kind, ErrorKind::NotFound);
    EXPECT_EQ((*source)->Open("x").error().message, "not supported");
}

// Four files are served, but one is a down file, so the log counts three and the target is version
// 5. The expected state is a single clean version row, the effects of both up files, and the
// administrator with a trimmed name and username and a bcrypt hash.
TEST_F(Database, FreshDatabaseRunsEveryMigrationAndWritesTheAdministrator) {
    MigrationHarness harness;
    const auto files = harness.serve(
        {{"1_admins.up.sql", kAdminTable},
         {"2_log.up.sql", "CREATE TABLE applied (v int); INSERT INTO applied VALUES (2);"},
         {"2_log.down.sql", "DROP TABLE applied;"},
         {"5_more.up.sql", "INSERT INTO applied VALUES (5);"}});
    FdCapture out(1);
    auto migrated = harness.migrate(files);
    ASSERT_TRUE(migrated) << migrated.error().message;
    auto& db = harness.database;
    EXPECT_EQ(db.rows("SELECT version, dirty FROM public.iot_migrations"),
              (std::vector<std::vector<std::string>>{{"5", "f"}}));
    // The version table has exactly version bigint and dirty boolean, both NOT NULL, with one
    // primary key.
    EXPECT_EQ(db.rows("SELECT column_name, data_type, is_nullable FROM information_schema.columns "
                      "WHERE table_name = 'iot_migrations' ORDER BY ordinal_position"),
              (std::vector<std::vector<std::string>>{{"version", "bigint", "NO"},
                                                     {"dirty", "boolean", "NO"}}));
    EXPECT_EQ(
        db.value("SELECT count(*) FROM information_schema.table_constraints WHERE table_name = "
                 "'iot_migrations' AND constraint_type = 'PRIMARY KEY'"),
        "1");
    EXPECT_EQ(db.rows("SELECT v FROM applied ORDER BY v"),
              (std::vector<std::vector<std::string>>{{"2"}, {"5"}}));
    const auto admin = db.rows(
        "SELECT id, name, username, password, enabled, created_at IS NOT NULL, "
        "updated_at IS NOT NULL FROM iot_admins");
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0][0], "1");
    EXPECT_EQ(admin[0][1], "管理员");
    EXPECT_EQ(admin[0][2], "root");
    EXPECT_EQ(admin[0][4], "t");
    EXPECT_EQ(admin[0][5], "t");
    const std::string hash = admin[0][3];
    // A bcrypt hash is 60 characters; the $2a$10$ prefix fixes the variant and a cost of 10.
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_EQ(hash.rfind("$2a$10$", 0), 0u);
    crypt_data data{};
    // crypt_rn with the stored hash as its setting re-hashes using that salt and cost. Equal
    // output proves the password matches, and a one-character change must not.
    EXPECT_STREQ(crypt_rn("secret123", hash.c_str(), &data, sizeof data), hash.c_str());
    crypt_data other{};
    EXPECT_STRNE(crypt_rn("secret124", hash.c_str(), &other, sizeof other), hash.c_str());
    // nextval is 2, so the sequence was moved past the inserted id 1.
    EXPECT_EQ(db.value("SELECT nextval('iot_admins_id_seq')"), "2");
    const std::string log = out.text();
    EXPECT_NE(log.find("准备数据库迁移 files=3 targetVersion=5"), std::string::npos) << log;
    EXPECT_NE(log.find("执行数据库迁移 targetVersion=5"), std::string::npos);
    EXPECT_NE(log.find("准备写入超级管理员 username=root"), std::string::npos);
    EXPECT_NE(log.find("超级管理员已写入 username=root"), std::string::npos);
    EXPECT_NE(log.find("管理员序列已同步 sequence=iot_admins_id_seq"), std::string::npos);
    EXPECT_EQ(log.find("secret123"), std::string::npos);
}

// A version table made by hand at each current version decides where the run starts, and only
// files above that version run. For current 2 only file 5 runs, and for 5 none do; 3 and 7 match
// no file and fail.
TEST_F(Database, StartsFromTheCurrentVersion) {
    struct Case {
        int current;
        std::string error;  // empty: success
        std::vector<std::vector<std::string>> applied;
    };
    const Case cases[] = {
        {2, "", {{"5"}}},
        {5, "", {}},
        {3, "no migration found for version 3: file does not exist", {}},
        {7, "no migration found for version 7: file does not exist", {}},
    };
    for (const auto& c : cases) {
        MigrationHarness harness;
        auto& db = harness.database;
        TestDatabase::mustRun(db.sql(), kAdminTable);
        // Rows with explicit ids bypass the sequence, so it stays at its start until the installer
        // moves it. The expected next value 13 is the highest id, 12, plus one.
        TestDatabase::mustRun(
            db.sql(),
            "CREATE TABLE applied (v int); INSERT INTO iot_admins VALUES "
            "(1, 'old', 'old', 'x', false, '2020-01-01', '2020-01-01'), "
            "(7, 'b', 'b', 'x', true, now(), now()), (12, 'c', 'c', 'x', true, now(), now())");
        TestDatabase::mustRun(db.sql(),
                              "CREATE TABLE iot_migrations (version bigint not null primary key, "
                              "dirty boolean not null); INSERT INTO iot_migrations VALUES (" +
                                  std::to_string(c.current) + ", false)");
        const auto files = harness.serve({{"1_a.up.sql", "INSERT INTO applied VALUES (1);"},
                                          {"2_b.up.sql", "INSERT INTO applied VALUES (2);"},
                                          {"5_c.up.sql", "INSERT INTO applied VALUES (5);"}});
        FdCapture out(1);
        auto migrated = harness.migrate(files);
        if (!c.error.empty()) {
            ASSERT_FALSE(migrated) << c.current;
            EXPECT_EQ(migrated.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(migrated) << c.current << ": " << migrated.error().message;
        EXPECT_EQ(db.rows("SELECT v FROM applied"), c.applied) << c.current;
        EXPECT_EQ(db.rows("SELECT version, dirty FROM iot_migrations"),
                  (std::vector<std::vector<std::string>>{{"5", "f"}}));
        // The existing administrator keeps its creation time and gets the new values.
        EXPECT_EQ(db.rows("SELECT name, username, enabled, created_at = '2020-01-01', updated_at > "
                          "'2021-01-01' FROM iot_admins WHERE id = 1"),
                  (std::vector<std::vector<std::string>>{{"管理员", "root", "t", "t", "t"}}));
        EXPECT_EQ(db.value("SELECT nextval('iot_admins_id_seq')"), "13");
    }
}

// The second file creates a table and then fails on its third line. The run must leave version 2
// marked dirty, undo that file's table, skip the administrator, and refuse a later run. The
// reported column 3 counts the two leading spaces before missing_column.
TEST_F(Database, AFailingMigrationLeavesTheVersionDirty) {
    MigrationHarness harness;
    auto& db = harness.database;
    const std::string second =
        "CREATE TABLE first_effect (v int);\nSELECT\n  missing_column FROM first_effect;";
    const auto files = harness.serve({{"1_a.up.sql", kAdminTable}, {"2_b.up.sql", second}});
    FdCapture out(1);
    auto migrated = harness.migrate(files);
    ASSERT_FALSE(migrated);
    // The message gives the column and line within the file, then the whole file text, then the
    // driver's detail with the SQLSTATE.
    EXPECT_EQ(migrated.error().message,
              "migration failed: column \"missing_column\" does not exist (column 3) in line 3: " +
                  second +
                  " (details: ERROR: column \"missing_column\" does not exist (SQLSTATE 42703))");
    EXPECT_EQ(db.rows("SELECT version, dirty FROM iot_migrations"),
              (std::vector<std::vector<std::string>>{{"2", "t"}}));
    // The failing file's statements are undone together, so its table does not exist.
    EXPECT_EQ(db.value("SELECT to_regclass('first_effect') IS NULL"), "t");
    EXPECT_EQ(db.value("SELECT count(*) FROM iot_admins"), "0");

    // A second run with the same files is refused while the version stays dirty.
    auto again = harness.migrate(files);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              "数据库存在上次失败的迁移状态，版本：2。请使用空数据库重新安装，或清理已创建的 iot_ "
              "业务表和 "
              "iot_migrations 迁移记录后重试");
}

TEST_F(Database, ErrorPositionsCountTheTextAsSent) {
    struct Case {
        std::string sql;
        std::string where;
    };
    const Case cases[] = {
        // The server counts the carriage return; the first character of line 2 is column 1.
        {"SELECT 1;\r\nSELEC 2;", "(column 1) in line 2"},
        {"SELECT 1;\nSELEC 2;", "(column 1) in line 2"},
        // An unterminated statement fails one past its end.
        {"CREATE TABLE t (id int", "(column 23) in line 1"},
        {"SELECT '数据';\nSELEC 2;", "(column 1) in line 2"},
    };
    for (const auto& c : cases) {
        MigrationHarness harness;
        const auto files = harness.serve({{"1_a.up.sql", c.sql}});
        FdCapture out(1);
        auto migrated = harness.migrate(files);
        ASSERT_FALSE(migrated) << c.sql;
        EXPECT_NE(migrated.error().message.find(c.where + ": " + c.sql), std::string::npos)
            << migrated.error().message;
    }
}

// For each host, both the migration step and the administrator step fail, and neither error text
// may contain the password. The harness only supplies the config and served files; a new installer
// is built from the changed config.
TEST_F(Database, DriverErrorsNeverQuoteThePassword) {
    for (const std::string host : {"[::1]", "[2001:db8::1]", "[", "h\"x"}) {
        MigrationHarness harness;
        Config config = harness.installer->config();
        config.DB.Host = host;
        config.DB.Password = "pw-that-must-stay-hidden";
        FdCapture out(1);
        auto installer = NewInstaller(config);
        ASSERT_TRUE(installer);
        const auto files = harness.serve({{"1_a.up.sql", "SELECT 1;"}});
        installPlan plan;
        plan.MigrationFiles = files;
        auto migrated = (*installer)->migrate(CancelToken(), plan);
        ASSERT_FALSE(migrated) << host;
        EXPECT_EQ(migrated.error().message.find("pw-that-must"), std::string::npos)
            << migrated.error().message;
        auto admin = (*installer)->ensureInitialSuperAdmin(CancelToken());
        ASSERT_FALSE(admin) << host;
        EXPECT_EQ(admin.error().message.find("pw-that-must"), std::string::npos)
            << admin.error().message;
    }
}

// A schema that does not exist fails the run with an error naming the current-schema query. public
// stays without tables, so not even the version table was created.
TEST_F(Database, AMissingSchemaIsRefusedBeforeAnythingIsCreated) {
    MigrationHarness harness;
    Config config = harness.installer->config();
    config.DB.Schema = "nosuchschema";
    FdCapture out(1);
    auto installer = NewInstaller(config);
    const auto files = harness.serve({{"1_a.up.sql", "CREATE TABLE t (v int);"}});
    installPlan plan;
    plan.MigrationFiles = files;
    auto migrated = (*installer)->migrate(CancelToken(), plan);
    ASSERT_FALSE(migrated);
    EXPECT_NE(migrated.error().message.find("SELECT CURRENT_SCHEMA()"), std::string::npos)
        << migrated.error().message;
    EXPECT_EQ(harness.database.value(
                  "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"),
              "0");
}

// A runner is opened straight on the database while the test's connection holds the advisory lock
// under the same key. It waits at least 15 and under 20 seconds, then gives up with a timeout.
// Once the lock is released, the same runner migrates, and a second call reports no change.
TEST_F(Database, AHeldLockMakesTheRunGiveUpAfter15Seconds) {
    TestDatabase db;
    TempDir dir;
    std::ofstream(dir.path() / "1.sql") << "SELECT 1;";
    File file{false, "1", "1_a.up.sql", "", "http://h/1"};
    auto source = newMigrationSource({file}, {{"1_a.up.sql", (dir.path() / "1.sql").string()}});
    ASSERT_TRUE(source);
    auto runner = MigrationRunner::open(db.config().URL(), **source);
    ASSERT_TRUE(runner) << runner.error().message;
    const std::string key = migrationLockKey("public", "iot_migrations", db.config().Name);
    // The runner's key is the one migrationLockKey derives from schema, table and database name.
    EXPECT_EQ((*runner)->lockKey(), key);
    TestDatabase::mustRun(db.sql(), "SELECT pg_advisory_lock(" + key + ")");
    const auto started = std::chrono::steady_clock::now();
    auto blocked = (*runner)->Migrate(1);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, "timeout: can't acquire database lock");
    EXPECT_GE(waited, std::chrono::seconds(15));
    EXPECT_LT(waited, std::chrono::seconds(20));
    // Once the lock is free the same runner migrates.
    TestDatabase::mustRun(db.sql(), "SELECT pg_advisory_unlock(" + key + ")");
    auto first = (*runner)->Migrate(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, MigrateOutcome::Migrated);
    auto again = (*runner)->Migrate(1);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, MigrateOutcome::NoChange);
}

// Tab, line feed, CR, form feed, vertical tab, backslash and plain spaces in the schema must not
// split it into server options. Either the server rejects the whole text as a search_path, or the
// session keeps default_transaction_read_only off and reports the text unchanged as its
// search_path.
TEST_F(Database, SeparatorsInTheSchemaNeverBecomeServerSettings) {
    TestDatabase database;
    for (const std::string schema :
         {"public\t-c\tdefault_transaction_read_only=on",
          "public\n-c default_transaction_read_only=on", "public\r\f\v-c\\ x=1",
          "public -c default_transaction_read_only=on"}) {
        SCOPED_TRACE(schema);
        DBConfig config = database.config();
        config.Schema = schema;
        auto connection = PgConnection::connect(config.ClientURL());
        if (!connection) {
            // The whole text was the search path's value, and the server refused it as one.
            EXPECT_NE(connection.error().message.find("search_path"), std::string::npos)
                << connection.error().message;
            continue;
        }
        auto readOnly = (*connection)->exec("SHOW default_transaction_read_only");
        ASSERT_TRUE(readOnly);
        EXPECT_EQ(readOnly->rows.at(0).at(0).value_or(""), "off");
        auto searchPath = (*connection)->exec("SHOW search_path");
        ASSERT_TRUE(searchPath);
        EXPECT_EQ(searchPath->rows.at(0).at(0).value_or(""), schema);
    }
}

// The migrate call runs on another thread while the test's own connection holds the migration
// lock. The test polls up to 100 times, 100 ms apart (about 10 seconds), for one waiting progress
// message, then frees the lock. The run must succeed, and the message must still appear only once.
TEST_F(Database, ARunWaitingForTheMigrationLockSaysSo) {
    MigrationHarness harness;
    std::mutex mu;
    std::vector<std::string> progress;
    // notify is called from the run's thread, so progress is guarded by mu.
    harness.installer->notify = [&](const std::string& kind, const std::string& message,
                                    const std::string&) {
        std::lock_guard lock(mu);
        if (kind == "progress") progress.push_back(message);
    };
    const auto files = harness.serve({{"1_a.up.sql", kAdminTable}});
    // Another runner holds the lock, as the installed system's own would.
    auto holder = TestDatabase::connectOrThrow(harness.database.config().ClientURL());
    const std::string key =
        migrationLockKey("public", "iot_migrations", harness.database.config().Name);
    TestDatabase::mustRun(*holder, "SELECT pg_advisory_lock(" + key + ")");
    FdCapture out(1);
    auto migrated = std::async(std::launch::async, [&] { return harness.migrate(files); });
    bool told = false;
    for (int i = 0; i < 100 && !told; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mu);
        told = std::count(progress.begin(), progress.end(), "正在等待数据库迁移锁……") == 1;
    }
    EXPECT_TRUE(told);
    TestDatabase::mustRun(*holder, "SELECT pg_advisory_unlock(" + key + ")");
    const Status result = migrated.get();
    EXPECT_TRUE(result) << result.error().message;
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), "正在等待数据库迁移锁……"), 1);
}

// A password with '@', ':', '/' and spaces logs in through ClientURL's encoding. A wrong one is
// refused with an authentication error that does not echo the password. Roles are cluster-wide, so
// this one is dropped before creation and again at the end.
TEST_F(Database, PasswordsWithURLCharactersConnect) {
    TestDatabase database;
    const std::string password = "p@ss:w/rd with space";
    TestDatabase::mustRun(database.sql(), "DROP ROLE IF EXISTS vx_special");
    TestDatabase::mustRun(database.sql(),
                          "CREATE ROLE vx_special LOGIN PASSWORD 'p@ss:w/rd with space'");
    DBConfig config = database.config();
    config.Username = "vx_special";
    config.Password = password;
    auto connection = PgConnection::connect(config.ClientURL());
    EXPECT_TRUE(connection) << connection.error().message;
    config.Password = "wrong";
    auto refused = PgConnection::connect(config.ClientURL());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("password authentication failed"), std::string::npos);
    EXPECT_EQ(refused.error().message.find(password), std::string::npos);
    // Closes the role's session before the role is dropped.
    connection->reset();
    TestDatabase::mustRun(database.sql(), "DROP ROLE vx_special");
}

// Admin is given as name, password, username. A blank name with an empty password is refused.
// bcrypt's 72-byte limit is checked at 73 and 72 bytes, and a NUL byte is refused.
TEST_F(Database, AdministratorInputRules) {
    MigrationHarness harness;
    Config config = harness.installer->config();
    config.Admin = {"  ", "", "root"};
    FdCapture out(1);
    auto installer = NewInstaller(config);
    auto refused = (*installer)->ensureInitialSuperAdmin(CancelToken());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "缺少超级管理员账号或密码");
    EXPECT_EQ(hashAdminPassword(std::string(73, 'x')).error().message,
              "bcrypt: password length exceeds 72 bytes");
    EXPECT_TRUE(hashAdminPassword(std::string(72, 'x')));
    // A password cut at a NUL byte would let its shorter prefix log in.
    EXPECT_EQ(hashAdminPassword(std::string("secret\0more", 11)).error().message,
              "bcrypt: password contains a NUL byte");

    auto& db = harness.database;
    TestDatabase::mustRun(db.sql(), kAdminTable);
    // A blank name falls back to the trimmed username, while the password is stored untrimmed, so
    // the hash verifies against ' pass word ' with its spaces.
    config.Admin = {"  ", " pass word ", " boss "};
    auto writer = NewInstaller(config);
    ASSERT_TRUE((*writer)->ensureInitialSuperAdmin(CancelToken()));
    EXPECT_EQ(db.rows("SELECT name, username FROM iot_admins"),
              (std::vector<std::vector<std::string>>{{"boss", "boss"}}));
    const std::string hash = db.value("SELECT password FROM iot_admins");
    crypt_data data{};
    EXPECT_STREQ(crypt_rn(" pass word ", hash.c_str(), &data, sizeof data), hash.c_str());
}

// The manifest carries the system version and, for each served migration, its name, path and
// download URL. Install reads it from ServerURL, runs the migration and writes the administrator.
// It then leaves a handoff file in the target directory holding the version and the same database
// config.
TEST_F(Database, AWholeInstallationFromTheReleaseServiceToTheHandoffFile) {
    MigrationHarness harness;
    const auto files = harness.serve({{"1_admins.up.sql", kAdminTable}});
    nlohmann::json manifest = {{"system", {{"version", "v9"}}},
                               {"migrations", nlohmann::json::array()}};
    for (const auto& file : files) {
        manifest["migrations"].push_back(
            {{"name", file.Name}, {"path", file.Path}, {"downloadUrl", file.URL}});
    }
    harness.service.setManifest(manifest.dump());
    Config config = harness.installer->config();
    config.ServerURL = harness.service.baseURL();
    FdCapture out(1);
    auto installer = NewInstaller(config);
    auto installed = (*installer)->Install(CancelToken());
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(harness.database.value("SELECT username FROM iot_admins WHERE id = 1"), "root");
    auto handoff = loadInstallHandoff(config.TargetDir + "/.handoff");
    ASSERT_TRUE(handoff && *handoff);
    EXPECT_EQ((*handoff)->Version, "v9");
    EXPECT_EQ((*handoff)->Config.DB, config.DB);
}

namespace {

// Posts the database fields to POST /check-db of a running wizard and returns the JSON reply.
nlohmann::json checkDatabaseOverHTTP(int port, const DBConfig& db, const std::string& password) {
    // Sends a multipart form with the wizard's field names; the SSL mode is always disable.
    httplib::Client client("127.0.0.1", port);
    // The check may take all of its 5 s.
    client.set_read_timeout(std::chrono::seconds(15));
    const httplib::MultipartFormDataItems form = {
        {"DbHost", db.Host, "", ""},      {"DbPort", std::to_string(db.Port), "", ""},
        {"DbName", db.Name, "", ""},      {"DbUsername", db.Username, "", ""},
        {"DbPassword", password, "", ""}, {"DbSchema", db.Schema, "", ""},
        {"DbSslmode", "disable", "", ""},
    };
    auto response = client.Post("/check-db", form);
    // A failed request or a non-200 status gives null, which the callers' is_object assertions
    // reject.
    if (!response || response->status != 200) return nullptr;
    return nlohmann::json::parse(response->body);
}

}  // namespace

// Sets up a role that logs in with a random password, cannot create tables in public and owns a
// schema of its own. Each case posts one configuration and checks the operator-facing error and
// the driver text kept in the detail. No reply or log line may contain the password, and the trial
// table must be gone afterwards. A dirty version table in the owned schema must yield the same
// message a run gives.
TEST_F(Database, CheckDbTellsWhatStandsInTheWayOfARun) {
    TestDatabase database;
    TempDir dir;
    // A role that logs in with a password and may not create tables in "public".
    const std::string password = "Pw-" + std::to_string(std::random_device()());
    TestDatabase::mustRun(database.sql(), "DROP ROLE IF EXISTS vx_check_reader");
    TestDatabase::mustRun(database.sql(),
                          "CREATE ROLE vx_check_reader LOGIN PASSWORD '" + password + "'");
    // Taking CREATE on public away from PUBLIC affects only this test database, which is dropped
    // afterwards.
    TestDatabase::mustRun(database.sql(), "REVOKE CREATE ON SCHEMA public FROM PUBLIC");
    TestDatabase::mustRun(database.sql(), "CREATE SCHEMA owned AUTHORIZATION vx_check_reader");
    DBConfig reader = database.config();
    reader.Username = "vx_check_reader";

    FdCapture out(1);
    FdCapture err(2);
    WizardServer server(acceptedConfig((dir.path() / "inst").string()));
    struct Case {
        std::string what;
        DBConfig db;
        std::string password;
        std::string error;       // empty: success
        std::string detailPart;  // in the detail
    };
    DBConfig missing = reader;
    missing.Name = "vx_no_such_database";
    DBConfig ownSchema = reader;
    ownSchema.Schema = "owned";
    DBConfig refused = reader;
    refused.Port = testing_support::freePort();
    // Said in the operator's words, naming the fields by their labels on the page; the driver's
    // text stays in the detail.
    const std::vector<Case> cases = {
        {"wrong password", reader, "not-the-password",
         "数据库连接失败：数据库用户名或数据库密码不正确", "password authentication failed"},
        {"missing database", missing, password,
         "数据库连接失败：数据库名称 vx_no_such_database 不存在", "vx_no_such_database"},
        {"a port nobody listens on", refused, password,
         fmt::format("数据库连接失败：无法连接数据库主机与数据库端口 {}:{}", refused.Host,
                     refused.Port),
         "Connection refused"},
        {"no CREATE on the schema", reader, password,
         "数据库权限不足：数据库用户名 vx_check_reader 不能在数据库模式 public 中建表",
         "permission denied"},
        {"a schema of its own", ownSchema, password, "", ""},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.what);
        const nlohmann::json reply = checkDatabaseOverHTTP(server.port(), check.db, check.password);
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply.dump().find(password), std::string::npos);
        if (check.error.empty()) {
            EXPECT_EQ(reply.value("success", false), true) << reply.dump();
            EXPECT_FALSE(reply.value("detail", "").empty());
            continue;
        }
        EXPECT_EQ(reply.value("error", ""), check.error) << reply.dump();
        EXPECT_NE(reply.value("detail", "").find(check.detailPart), std::string::npos)
            << reply.dump();
    }
    // Nothing was left behind by the trial table.
    EXPECT_EQ(database.value("SELECT count(*) FROM pg_tables WHERE tablename LIKE "
                             "'vx_installer_check_%'"),
              "0");

    // A version table left dirty by an earlier run: the run's own message.
    TestDatabase::mustRun(database.sql(),
                          "CREATE TABLE owned.iot_migrations (version bigint not null primary "
                          "key, dirty boolean not null); INSERT INTO owned.iot_migrations "
                          "VALUES (7, true); GRANT ALL ON owned.iot_migrations TO vx_check_reader");
    // Version 7 is dirty, and the check reports it with the run's own message from
    // dirtyMigrationError.
    const nlohmann::json dirty = checkDatabaseOverHTTP(server.port(), ownSchema, password);
    EXPECT_EQ(dirty.value("error", ""), dirtyMigrationError(7).message) << dirty.dump();

    // The log holds one info line per check and never a password.
    const std::string logged = out.text() + err.text();
    EXPECT_EQ(logged.find(password), std::string::npos);
    EXPECT_EQ(logged.find("not-the-password"), std::string::npos);
    EXPECT_EQ(logged.find("请求处理失败"), std::string::npos) << logged;
    size_t lines = 0;
    for (size_t at = logged.find("测试数据库连接"); at != std::string::npos;
         at = logged.find("测试数据库连接", at + 1)) {
        ++lines;
    }
    // Five cases plus the dirty-table check give six lines carrying the connection-test message.
    EXPECT_EQ(lines, cases.size() + 1);
    // Drops the schema, whatever the role still owns, and the role itself, since roles outlive the
    // test database.
    TestDatabase::mustRun(database.sql(), "DROP SCHEMA owned CASCADE");
    TestDatabase::mustRun(database.sql(), "DROP OWNED BY vx_check_reader");
    TestDatabase::mustRun(database.sql(), "DROP ROLE vx_check_reader");
}

namespace {

// Database settings aimed at the fake server on loopback, with every field filled in explicitly.
DBConfig silentDatabase(const testing_support::SilentPostgres& server) {
    DBConfig db;
    db.Host = "127.0.0.1";
    db.Port = server.port();
    db.Name = "iot";
    db.Username = "iot";
    db.Schema = "public";
    db.SSLMode = "disable";
    db.Prefix = "iot_";
    db.MigrationsTable = "migrations";
    return db;
}

}  // namespace

// In both silence modes, the wizard's check must answer in under 7 seconds with a general
// connection failure whose detail states the 5-second limit. In the login mode the fake server saw
// queries, so the limit covers queries after login, not only connecting.
TEST(DatabaseWaits, TheCheckAnswersWithinItsLimitWhateverTheServerDoes) {
    using Mode = testing_support::SilentPostgres::Mode;
    TempDir dir;
    FdCapture out(1);
    WizardServer server(acceptedConfig((dir.path() / "inst").string()));
    for (const Mode mode : {Mode::AcceptAndSilence, Mode::LoginThenSilence}) {
        SCOPED_TRACE(mode == Mode::AcceptAndSilence ? "accept, then silence"
                                                    : "login, then silence");
        testing_support::SilentPostgres silent(mode);
        const auto started = std::chrono::steady_clock::now();
        const nlohmann::json reply =
            checkDatabaseOverHTTP(server.port(), silentDatabase(silent), "");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply.value("error", ""), "数据库连接失败") << reply.dump();
        EXPECT_NE(reply.value("detail", "").find("数据库在 5 秒内没有应答"), std::string::npos)
            << reply.dump();
        if (mode == Mode::LoginThenSilence) {
            EXPECT_GT(silent.queriesSeen(), 0);
        }
    }
}

// Runs the migration step against a silent server. Left alone, it must fail with a driver timeout
// within 14 seconds. When its cancel token fires after 800 ms, it must fail with the cancellation
// message within 3 seconds, in either mode. The fake server must see no cancel request in any
// case.
TEST(DatabaseWaits, TheRunsConnectionHasATimeLimitAndHeedsTheRunsCancellation) {
    using Mode = testing_support::SilentPostgres::Mode;
    ReleaseService service;
    service.serveFile("/m/1_init.up.sql", ServedFile{"CREATE TABLE iot_a (id int);"});
    File migration;
    migration.Name = "1_init.up.sql";
    migration.Path = "db/1_init.up.sql";
    migration.URL = service.baseURL() + "/m/1_init.up.sql";
    struct Case {
        const char* what;
        Mode mode;
        bool cancelled;  // the browser leaves (or a signal comes) after a moment
        std::string error;
        std::chrono::seconds within;
    };
    const std::vector<Case> cases = {
        {"accept, then silence", Mode::AcceptAndSilence, false, "timeout expired",
         std::chrono::seconds(14)},
        {"accept, then silence, cancelled", Mode::AcceptAndSilence, true, kCancelledMessage,
         std::chrono::seconds(3)},
        {"login, then silence, cancelled", Mode::LoginThenSilence, true, kCancelledMessage,
         std::chrono::seconds(3)},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.what);
        testing_support::SilentPostgres silent(check.mode);
        TempDir dir;
        Config config = acceptedConfig((dir.path() / "inst").string());
        config.DB = silentDatabase(silent);
        FdCapture out(1);
        auto installer = std::move(*NewInstaller(config));
        installPlan plan;
        plan.MigrationFiles = {migration};
        // The thread captures stop by reference and is joined before the iteration ends, so it
        // never outlives the stop source.
        std::stop_source stop;
        std::thread leaving;
        if (check.cancelled) {
            leaving = std::thread([&stop] {
                std::this_thread::sleep_for(std::chrono::milliseconds(800));
                stop.request_stop();
            });
        }
        const auto started = std::chrono::steady_clock::now();
        const Status migrated = installer->migrate(CancelToken(stop.get_token()), plan);
        const auto took = std::chrono::steady_clock::now() - started;
        if (leaving.joinable()) leaving.join();
        ASSERT_FALSE(migrated);
        EXPECT_NE(migrated.error().message.find(check.error), std::string::npos)
            << migrated.error().message;
        EXPECT_LT(took, check.within);
        EXPECT_EQ(silent.cancelRequestsSeen(), 0);
    }
}

// An open transaction holds the version table in ACCESS EXCLUSIVE mode, which blocks even reads of
// it. The check must answer within 7 seconds with the locked-table error naming the table;
// ROLLBACK then releases the lock.
TEST_F(Database, ACheckThatWaitsOnTheLockedVersionTableSaysSo) {
    TestDatabase database;
    TempDir dir;
    TestDatabase::mustRun(database.sql(),
                          "CREATE TABLE iot_migrations (version bigint not null primary key, "
                          "dirty boolean not null)");
    // Another connection holds the table, as a migration in progress does.
    auto holder = TestDatabase::connectOrThrow(database.config().ClientURL());
    TestDatabase::mustRun(*holder, "BEGIN; LOCK TABLE iot_migrations IN ACCESS EXCLUSIVE MODE");
    FdCapture out(1);
    WizardServer server(acceptedConfig((dir.path() / "inst").string()));
    const auto started = std::chrono::steady_clock::now();
    const nlohmann::json reply = checkDatabaseOverHTTP(server.port(), database.config(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.value("error", ""), "数据库迁移表被锁定") << reply.dump();
    EXPECT_NE(reply.value("detail", "").find("iot_migrations"), std::string::npos) << reply.dump();
    TestDatabase::mustRun(*holder, "ROLLBACK");
}

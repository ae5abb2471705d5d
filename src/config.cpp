/*
 * Turns the installer's configuration form into Config records, checks them, and renders them back
 * as page data and PostgreSQL URLs. parseConfigForm copies the current record and overwrites each
 * field the form carries, trimming everything except passwords and filling defaults. It hands the
 * database fields to parseDatabaseForm and the ports to parsePort, stopping at the first failure.
 * Config::Validate and validateDatabase run ordered checks that end in a NUL-byte scan of every
 * text field. configViewData and configFormFields walk the same field tables from
 * config_fields.hpp, so the page's keys match the names parsing reads.
 */
#include "config.hpp"

#include <type_traits>
#include <vector>

#include "config_fields.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include "base/text.hpp"
#include "base/url.hpp"

namespace vx {

namespace {

// Bounds count bytes, not characters: if the form sends UTF-8, seven three-byte characters make 21
// bytes and fail the upper bound.
constexpr size_t kMinPasswordBytes = 6;
constexpr size_t kMaxPasswordBytes = 20;

// A missing field reads as the empty string, so callers cannot tell an absent field from a blank
// one.
std::string formValue(const FormValues& form, std::string_view name) {
    const auto found = form.find(name);
    return found == form.end() ? std::string() : found->second;
}

std::string trimmedValue(const FormValues& form, std::string_view name) {
    return std::string(trimSpace(formValue(form, name)));
}

bool isBlank(std::string_view text) {
    return trimSpace(text).empty();
}

// Both bounds are inclusive: 6 and 20 bytes pass, 5 and 21 fail.
bool passwordLengthValid(std::string_view password) {
    return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes;
}

// Port 0 is refused, as is anything above 65535.
bool portInRange(int64_t port) {
    return port >= 1 && port <= 65535;
}

// The match is exact and case-sensitive, so callers trim before asking.
bool validSSLMode(std::string_view mode) {
    static constexpr std::array<std::string_view, 6> kModes = {
        "disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
    for (const auto candidate : kModes) {
        if (candidate == mode) return true;
    }
    return false;
}

// Every text reaches C strings somewhere (libpq parameters, bcrypt, file names), where a NUL
// byte would silently cut it: a password cut there lets a shorter one log in.
Status refuseNulBytes(const Config& config) {
    // Holds only the label of the first offending field in table order, so the message names one
    // field even when several hold NUL bytes.
    std::string_view refused;
    forEachConfigValue(config, [&](const auto& field, const auto& value) {
        // Only text members are checked, because a number cannot hold a NUL byte.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
            if (refused.empty() && value.find('\0') != std::string::npos) refused = field.label;
        }
    });
    if (refused.empty()) return {};
    return fail(fmt::format("{}不能包含空字符（NUL）", refused));
}

std::string escapeUserInfo(std::string_view text) {
    return percentEscape(text, "-._~$&+,;=");
}
std::string escapePath(std::string_view text) {
    return percentEscape(text, "-._~$&+,/:;=@");
}
std::string escapeHostPart(std::string_view text) {
    return percentEscape(text, "-._~!$&'()*+,;=:[]<>\"");
}

// The URL of the database as a PostgreSQL client takes it.
std::string connectionURL(const DBConfig& db, std::string_view scheme,
                          const std::vector<std::pair<std::string, std::string>>& query) {
    // A host containing ':' is treated as an IPv6 literal and bracketed: "::1" with port 5432
    // gives "[::1]:5432", while "db" gives "db:5432".
    const std::string port = std::to_string(db.Port);
    const std::string host =
        db.Host.find(':') != std::string::npos ? "[" + db.Host + "]:" + port : db.Host + ":" + port;
    // The user, password, host and database name are escaped separately, each with its own set.
    // The '?' is always appended because every caller passes query pairs.
    std::string url =
        fmt::format("{}://{}:{}@{}/{}?", scheme, escapeUserInfo(db.Username),
                    escapeUserInfo(db.Password), escapeHostPart(host), escapePath(db.Name));
    // Pairs are joined with '&' in the order given, for example
    // "search_path=public&sslmode=disable".
    for (size_t i = 0; i < query.size(); ++i) {
        if (i > 0) url += '&';
        url += queryEscape(query[i].first) + "=" + queryEscape(query[i].second);
    }
    return url;
}

}  // namespace

// Assigning {} to each visited member empties every text and zeroes every number, overriding
// member defaults such as Port 5432.
Config emptyConfig() {
    Config config;
    forEachConfigValue(config, [](const auto&, auto& value) { value = {}; });
    return config;
}

// The default record only drives the walk; its values are never read.
std::vector<std::string_view> configFormFields() {
    std::vector<std::string_view> names;
    const Config config;
    forEachConfigValue(config, [&](const auto& field, const auto&) {
        // Fields without a form key, such as AccessKey or TargetDir, are left out.
        if (!field.formKey.empty()) names.push_back(field.formKey);
    });
    // The confirmation field belongs to no record, so it is appended by hand and always comes
    // last.
    names.push_back(kAdminConfirmPasswordField);
    return names;
}

// Only the port can fail here. A blank name or username passes and is caught later by
// validateDatabase or Config::Validate.
Result<DBConfig> parseDatabaseForm(const FormValues& form, const DBConfig& current) {
    DBConfig db = current;
    db.Host = trimmedValue(form, "DbHost");
    db.Name = trimmedValue(form, "DbName");
    db.Username = trimmedValue(form, "DbUsername");
    db.Password = formValue(form, "DbPassword");
    db.Schema = trimmedValue(form, "DbSchema");
    db.SSLMode = trimmedValue(form, "DbSslmode");
    // Prefix and MigrationsTable are always reset to the defaults, whatever `current` held.
    db.Prefix = kDefaultTablePrefix;
    db.MigrationsTable = kDefaultMigrationsTable;
    if (db.Schema.empty()) db.Schema = kDefaultSchema;
    if (db.SSLMode.empty()) db.SSLMode = kDefaultSSLMode;
    db.Port = TRY(parsePort("数据库端口", formValue(form, "DbPort")));
    return db;
}

Status validateDatabase(const DBConfig& db) {
    if (isBlank(db.Name)) return fail("缺少数据库名称");
    if (isBlank(db.Username)) return fail("缺少数据库用户名");
    if (!portInRange(db.Port)) return fail("数据库端口无效");
    if (!validSSLMode(trimSpace(db.SSLMode))) return fail("数据库 SSL 模式无效");
    // Every other field starts empty, so refuseNulBytes effectively checks only the database
    // fields.
    Config probe = emptyConfig();
    probe.DB = db;
    return refuseNulBytes(probe);
}

Result<Config> parseConfigForm(const FormValues& form, const Config& current) {
    // Starting from `current` keeps fields the form lacks, such as AccessKey, SecretKey,
    // ServerURL, TargetDir and AppID. AppTZ is always reset.
    Config config = current;
    config.AppAddr = trimmedValue(form, "AppAddr");
    config.AppTZ = kDefaultAppTZ;

    config.Admin.Name = trimmedValue(form, "AdminName");
    config.Admin.Username = trimmedValue(form, "AdminUsername");
    // Passwords are not trimmed, so leading and trailing spaces count as part of them.
    config.Admin.Password = formValue(form, "AdminPassword");

    config.Redis.Host = trimmedValue(form, "RedisHost");
    config.Redis.Username = trimmedValue(form, "RedisUsername");
    config.Redis.Password = formValue(form, "RedisPassword");

    config.MQTTAddr = trimmedValue(form, "MQTTAddr");
    if (config.MQTTAddr.empty()) config.MQTTAddr = kDefaultMQTTAddress;

    // An empty display name falls back to the username before any check, so leaving the name blank
    // never fails Validate.
    if (config.Admin.Name.empty()) config.Admin.Name = config.Admin.Username;

    // The password checks run before the database and Redis fields are parsed, so a bad password
    // is reported first even when a port is also wrong.
    if (!passwordLengthValid(config.Admin.Password)) {
        return fail("超级管理员密码长度必须是 6-20 位");
    }
    // The two passwords are compared untrimmed, byte for byte.
    if (formValue(form, "AdminConfirmPassword") != config.Admin.Password) {
        return fail("超级管理员两次输入的密码不一致");
    }

    config.DB = TRY(parseDatabaseForm(form, config.DB));
    config.Redis.Port = TRY(parsePort("Redis 端口", formValue(form, "RedisPort")));

    std::string database = trimmedValue(form, "RedisDatabase");
    // A blank index means database 0. "3" gives 3, while "-1" and "x" fail.
    if (database.empty()) database = "0";
    const auto index = parseDecimalInt(database);
    if (!index || *index < 0) return fail("Redis 数据库索引必须是大于等于 0 的数字");
    config.Redis.Database = *index;

    // Validate is not called here, so a blank AppAddr or Redis host still passes.
    return config;
}

// " 8080 " gives 8080. A blank value gets the "cannot be empty" message, and "70000" or "abc" gets
// the range message quoting the trimmed value.
Result<int64_t> parsePort(std::string_view label, std::string_view value) {
    const std::string_view trimmed = trimSpace(value);
    if (trimmed.empty()) return fail(fmt::format("{}不能为空", label));
    const auto port = parseDecimalInt(trimmed);
    if (port && portInRange(*port)) return *port;
    return fail(fmt::format("{}必须是 1-65535 之间的数字（当前值：{}）", label, trimmed));
}

// Checks run in this order and return the first failure, so one problem is reported at a time and
// the NUL scan runs only when all else passes.
Status Config::Validate() const {
    if (isBlank(AccessKey)) return fail("缺少 access key");
    if (isBlank(SecretKey)) return fail("缺少 secret key");
    if (isBlank(ServerURL)) return fail("缺少授权服务器地址");
    if (isBlank(AppAddr)) return fail("缺少 HTTP 地址");
    if (isBlank(Admin.Name)) return fail("缺少超级管理员姓名");
    if (isBlank(Admin.Username)) return fail("缺少超级管理员账号");
    if (!passwordLengthValid(Admin.Password)) return fail("超级管理员密码长度必须是 6-20 位");
    if (isBlank(DB.Name)) return fail("缺少数据库名称");
    if (isBlank(DB.Username)) return fail("缺少数据库用户名");
    if (isBlank(Redis.Host)) return fail("缺少 Redis 主机");
    if (!validListenAddress(MQTTAddr)) return fail("MQTT 服务地址无效");
    if (!portInRange(DB.Port)) return fail("数据库端口无效");
    if (!portInRange(Redis.Port)) return fail("Redis 端口无效");
    if (Redis.Database < 0) return fail("Redis 数据库索引无效");
    if (!validSSLMode(trimSpace(DB.SSLMode))) return fail("数据库 SSL 模式无效");
    return refuseNulBytes(*this);
}

// Only the port is checked here: it must be present and within 1-65535.
bool validListenAddress(std::string_view text) {
    const std::string_view trimmed = trimSpace(text);
    if (trimmed.empty()) return false;
    std::string_view host;
    std::string_view port;
    if (!splitHostPort(trimmed, host, port)) return false;
    if (port.empty()) return false;
    const auto number = parseDecimalInt(port);
    return number && portInRange(*number);
}

ViewData configViewData(std::string_view message, const Config& config) {
    ViewData data{
        {"Message", std::string(message)},
        {"needsSeed", needsReleaseServiceSettings(config)},
        {"seedDir", config.TargetDir.empty() ? std::string(".") : config.TargetDir},
    };
    // Nested records are walked too, so keys such as DbHost and RedisPort sit beside AppAddr in
    // one flat map, and numbers stay int64_t in the variant.
    forEachConfigValue(config, [&](const auto& field, const auto& value) {
        if (field.formKey.empty()) return;
        // Passwords never reach the page.
        if (field.visibility == FieldVisibility::Secret) {
            // DbPassword, AdminPassword and RedisPassword get an empty string. SecretKey has no
            // form key, so it never gets this far.
            data.emplace(field.formKey, std::string());
        } else {
            data.emplace(field.formKey, value);
        }
    });
    return data;
}

bool needsReleaseServiceSettings(const Config& config) {
    // Any one blank setting is enough to ask for seeding.
    return isBlank(config.AccessKey) || isBlank(config.SecretKey) || isBlank(config.ServerURL);
}

std::string DBConfig::URL() const {
    // The migrations table joins prefix and table name, so the defaults give "iot_migrations".
    return connectionURL(*this, "postgres",
                         {{"search_path", Schema},
                          {"sslmode", SSLMode},
                          {"x-migrations-table", Prefix + MigrationsTable}});
}

std::string DBConfig::ClientURL() const {
    return connectionURL(*this, "postgres", {{"search_path", Schema}, {"sslmode", SSLMode}});
}

}  // namespace vx

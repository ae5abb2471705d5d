#include "config.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include "base/text.hpp"
#include "base/url.hpp"

namespace vx {

namespace {

constexpr size_t kMinPasswordBytes = 6;
constexpr size_t kMaxPasswordBytes = 20;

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

bool passwordLengthValid(std::string_view password) {
    return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes;
}

bool portInRange(int64_t port) {
    return port >= 1 && port <= 65535;
}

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
    const std::pair<const char*, const std::string*> texts[] = {
        {"access key", &config.AccessKey},
        {"secret key", &config.SecretKey},
        {"授权服务器地址", &config.ServerURL},
        {"HTTP 地址", &config.AppAddr},
        {"应用标识", &config.AppID},
        {"时区", &config.AppTZ},
        {"超级管理员姓名", &config.Admin.Name},
        {"超级管理员账号", &config.Admin.Username},
        {"超级管理员密码", &config.Admin.Password},
        {"数据库主机", &config.DB.Host},
        {"数据库名称", &config.DB.Name},
        {"数据库用户名", &config.DB.Username},
        {"数据库密码", &config.DB.Password},
        {"数据库 Schema", &config.DB.Schema},
        {"数据库 SSL 模式", &config.DB.SSLMode},
        {"数据表前缀", &config.DB.Prefix},
        {"迁移记录表", &config.DB.MigrationsTable},
        {"MQTT 服务地址", &config.MQTTAddr},
        {"Redis 主机", &config.Redis.Host},
        {"Redis 用户名", &config.Redis.Username},
        {"Redis 密码", &config.Redis.Password},
        {"安装目录", &config.TargetDir},
    };
    for (const auto& [label, text] : texts) {
        if (text->find('\0') != std::string::npos) {
            return fail(fmt::format("{}不能包含空字符（NUL）", label));
        }
    }
    return {};
}

}  // namespace

Config emptyConfig() {
    Config config;
    config.AppAddr.clear();
    config.AppID.clear();
    config.AppTZ.clear();
    config.DB = DBConfig{"", "", "", "", 0, "", "", "", ""};
    config.MQTTAddr.clear();
    config.Admin = InstallAdmin{"", "", ""};
    config.Redis = RedisConfig{0, "", "", 0, ""};
    return config;
}

Result<DBConfig> parseDatabaseForm(const FormValues& form, const DBConfig& current) {
    DBConfig db = current;
    db.Host = trimmedValue(form, "DbHost");
    db.Name = trimmedValue(form, "DbName");
    db.Username = trimmedValue(form, "DbUsername");
    db.Password = formValue(form, "DbPassword");
    db.Schema = trimmedValue(form, "DbSchema");
    db.SSLMode = trimmedValue(form, "DbSslmode");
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
    Config probe = emptyConfig();
    probe.DB = db;
    return refuseNulBytes(probe);
}

Result<Config> parseConfigForm(const FormValues& form, const Config& current) {
    Config config = current;
    config.AppAddr = trimmedValue(form, "AppAddr");
    config.AppTZ = kDefaultAppTZ;

    config.Admin.Name = trimmedValue(form, "AdminName");
    config.Admin.Username = trimmedValue(form, "AdminUsername");
    config.Admin.Password = formValue(form, "AdminPassword");

    config.Redis.Host = trimmedValue(form, "RedisHost");
    config.Redis.Username = trimmedValue(form, "RedisUsername");
    config.Redis.Password = formValue(form, "RedisPassword");

    config.MQTTAddr = trimmedValue(form, "MQTTAddr");
    if (config.MQTTAddr.empty()) config.MQTTAddr = kDefaultMQTTAddress;

    if (config.Admin.Name.empty()) config.Admin.Name = config.Admin.Username;

    if (!passwordLengthValid(config.Admin.Password)) {
        return fail("超级管理员密码长度必须是 6-20 位");
    }
    if (formValue(form, "AdminConfirmPassword") != config.Admin.Password) {
        return fail("超级管理员两次输入的密码不一致");
    }

    config.DB = TRY(parseDatabaseForm(form, config.DB));
    config.Redis.Port = TRY(parsePort("Redis 端口", formValue(form, "RedisPort")));

    std::string database = trimmedValue(form, "RedisDatabase");
    if (database.empty()) database = "0";
    const auto index = parseDecimalInt(database);
    if (!index || *index < 0) return fail("Redis 数据库索引必须是大于等于 0 的数字");
    config.Redis.Database = *index;

    return config;
}

Result<int64_t> parsePort(std::string_view label, std::string_view value) {
    const std::string_view trimmed = trimSpace(value);
    if (trimmed.empty()) return fail(fmt::format("{}不能为空", label));
    const auto port = parseDecimalInt(trimmed);
    if (port && portInRange(*port)) return *port;
    return fail(fmt::format("{}必须是 1-65535 之间的数字（当前值：{}）", label, trimmed));
}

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
    return ViewData{
        {"AdminName", config.Admin.Name},
        {"AdminPassword", std::string()},
        {"AdminUsername", config.Admin.Username},
        {"AppAddr", config.AppAddr},
        {"DbHost", config.DB.Host},
        {"DbName", config.DB.Name},
        {"DbPassword", std::string()},
        {"DbPort", config.DB.Port},
        {"DbSchema", config.DB.Schema},
        {"DbSslmode", config.DB.SSLMode},
        {"DbUsername", config.DB.Username},
        {"Message", std::string(message)},
        {"MQTTAddr", config.MQTTAddr},
        {"RedisDatabase", config.Redis.Database},
        {"RedisHost", config.Redis.Host},
        {"RedisPassword", std::string()},
        {"RedisPort", config.Redis.Port},
        {"RedisUsername", config.Redis.Username},
        {"needsSeed", needsReleaseServiceSettings(config)},
        {"seedDir", config.TargetDir.empty() ? std::string(".") : config.TargetDir},
    };
}

bool needsReleaseServiceSettings(const Config& config) {
    return isBlank(config.AccessKey) || isBlank(config.SecretKey) || isBlank(config.ServerURL);
}

}  // namespace vx

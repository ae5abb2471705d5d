#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "net/multipart.hpp"

namespace vx {

// The values of a fresh installer, where the form or a restored file leaves a field empty.
inline constexpr const char* kApplicationID = "com.velmora.qmz";
inline constexpr const char* kDefaultListenAddress = ":1324";
inline constexpr const char* kDefaultAppTZ = "Asia/Shanghai";
inline constexpr const char* kDefaultMQTTAddress = ":1883";
inline constexpr const char* kDefaultTablePrefix = "iot_";
inline constexpr const char* kDefaultMigrationsTable = "migrations";
inline constexpr const char* kDefaultSchema = "public";
inline constexpr const char* kDefaultSSLMode = "disable";

struct DBConfig {
    std::string Host = "localhost";
    std::string MigrationsTable = kDefaultMigrationsTable;
    std::string Name;
    std::string Password;
    int64_t Port = 5432;
    std::string Prefix = kDefaultTablePrefix;
    std::string Schema = kDefaultSchema;
    std::string SSLMode = kDefaultSSLMode;
    std::string Username;

    bool operator==(const DBConfig&) const = default;

    // The schema-migration runner's URL, with its version table in "x-migrations-table".
    std::string URL() const;
    // The PostgreSQL connection URI for the client that writes the administrator.
    std::string ClientURL() const;
};

struct InstallAdmin {
    std::string Name = "超级管理员";
    std::string Password;
    std::string Username = "admin";

    bool operator==(const InstallAdmin&) const = default;
};

struct RedisConfig {
    int64_t Database = 0;
    std::string Host = "localhost";
    std::string Password;
    int64_t Port = 6379;
    std::string Username;

    bool operator==(const RedisConfig&) const = default;
};

// The installer's configuration record; the member defaults are those of a fresh installer.
struct Config {
    std::string AccessKey;
    std::string AppAddr = kDefaultListenAddress;
    std::string AppID = kApplicationID;
    std::string AppTZ = kDefaultAppTZ;
    DBConfig DB;
    std::string MQTTAddr = kDefaultMQTTAddress;
    InstallAdmin Admin;
    RedisConfig Redis;
    std::string SecretKey;
    std::string ServerURL;
    std::string TargetDir;

    bool operator==(const Config&) const = default;

    // The message of the first failing rule, or success.
    Status Validate() const;
};

// A configuration with every text empty and every number 0, unlike the defaults of a fresh
// installer; the starting point of records read from files.
Config emptyConfig();

// Reads the configuration form into a copy of `current`.
Result<Config> parseConfigForm(const FormValues& form, const Config& current);

// The names of the configuration form's fields, as parseConfigForm reads them.
std::vector<std::string_view> configFormFields();

// The database fields of the form, read as parseConfigForm reads them.
Result<DBConfig> parseDatabaseForm(const FormValues& form, const DBConfig& current);
// The checks of Config::Validate that concern the database alone.
Status validateDatabase(const DBConfig& db);

Result<int64_t> parsePort(std::string_view label, std::string_view value);

bool validListenAddress(std::string_view text);

using ViewValue = std::variant<std::string, int64_t, bool>;
using ViewData = std::map<std::string, ViewValue>;

// Page data of the configuration page. Passwords never enter it. A configuration without the
// release-service settings (never seeded) asks for `vx-handoff seed` above the form.
ViewData configViewData(std::string_view message, const Config& config);

// Whether the release-service settings that `vx-handoff seed` writes are missing.
bool needsReleaseServiceSettings(const Config& config);

}  // namespace vx

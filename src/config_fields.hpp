#pragma once

// The configuration's fields, declared once per record: the member, its name in the handoff
// file, its field on the configuration page, the operator's name for it, whether it is secret,
// and a value the page accepts. The empty configuration, the NUL-byte check, the page's view
// data, the list of form fields, the handoff file's layout and the tests' valid form all walk
// these tables. A member added to a record without its line here fails the build (the counts
// below); one without its form handling fails the configuration tests.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include "config.hpp"

namespace vx {

enum class FieldVisibility { Plain, Secret };

template <class Record>
struct ConfigField {
    using Member = std::variant<std::string Record::*, int64_t Record::*, DBConfig Record::*,
                                InstallAdmin Record::*, RedisConfig Record::*>;
    std::string_view name;     // the member's name, and its field in the handoff file
    std::string_view formKey;  // on the configuration page and in its view data; empty if absent
    std::string_view label;    // the operator's name for it, in messages
    FieldVisibility visibility;
    Member member;
    std::string_view sample = {};  // what the tests' valid form sends; empty: not sent
};

// In handoff file order.
inline constexpr ConfigField<DBConfig> kDBConfigFields[] = {
    {"Host", "DbHost", "数据库主机", FieldVisibility::Plain, &DBConfig::Host, "db.local"},
    {"MigrationsTable", "", "迁移记录表", FieldVisibility::Plain, &DBConfig::MigrationsTable},
    {"Name", "DbName", "数据库名称", FieldVisibility::Plain, &DBConfig::Name, "iot"},
    {"Password", "DbPassword", "数据库密码", FieldVisibility::Secret, &DBConfig::Password,
     "db-pass-word"},
    {"Port", "DbPort", "数据库端口", FieldVisibility::Plain, &DBConfig::Port, "5432"},
    {"Prefix", "", "数据表前缀", FieldVisibility::Plain, &DBConfig::Prefix},
    {"Schema", "DbSchema", "数据库 Schema", FieldVisibility::Plain, &DBConfig::Schema, "public"},
    {"SSLMode", "DbSslmode", "数据库 SSL 模式", FieldVisibility::Plain, &DBConfig::SSLMode,
     "require"},
    {"Username", "DbUsername", "数据库用户名", FieldVisibility::Plain, &DBConfig::Username, "iot"},
};

inline constexpr ConfigField<InstallAdmin> kInstallAdminFields[] = {
    {"Name", "AdminName", "超级管理员姓名", FieldVisibility::Plain, &InstallAdmin::Name, "管理员"},
    {"Password", "AdminPassword", "超级管理员密码", FieldVisibility::Secret,
     &InstallAdmin::Password, "secret1"},
    {"Username", "AdminUsername", "超级管理员账号", FieldVisibility::Plain, &InstallAdmin::Username,
     "root"},
};

inline constexpr ConfigField<RedisConfig> kRedisConfigFields[] = {
    {"Database", "RedisDatabase", "Redis 数据库索引", FieldVisibility::Plain,
     &RedisConfig::Database, "3"},
    {"Host", "RedisHost", "Redis 主机", FieldVisibility::Plain, &RedisConfig::Host, "cache"},
    {"Password", "RedisPassword", "Redis 密码", FieldVisibility::Secret, &RedisConfig::Password,
     "redis-pass-word"},
    {"Port", "RedisPort", "Redis 端口", FieldVisibility::Plain, &RedisConfig::Port, "6379"},
    {"Username", "RedisUsername", "Redis 用户名", FieldVisibility::Plain, &RedisConfig::Username},
};

inline constexpr ConfigField<Config> kConfigFields[] = {
    {"AccessKey", "", "access key", FieldVisibility::Plain, &Config::AccessKey},
    {"AppAddr", "AppAddr", "HTTP 地址", FieldVisibility::Plain, &Config::AppAddr, ":8080"},
    {"AppID", "", "应用标识", FieldVisibility::Plain, &Config::AppID},
    {"AppTZ", "", "时区", FieldVisibility::Plain, &Config::AppTZ},
    {"DB", "", "", FieldVisibility::Plain, &Config::DB},
    {"MQTTAddr", "MQTTAddr", "MQTT 服务地址", FieldVisibility::Plain, &Config::MQTTAddr, ":1883"},
    {"Admin", "", "", FieldVisibility::Plain, &Config::Admin},
    {"Redis", "", "", FieldVisibility::Plain, &Config::Redis},
    {"SecretKey", "", "secret key", FieldVisibility::Secret, &Config::SecretKey},
    {"ServerURL", "", "授权服务器地址", FieldVisibility::Plain, &Config::ServerURL},
    {"TargetDir", "", "安装目录", FieldVisibility::Plain, &Config::TargetDir},
};

// The form field that repeats the administrator's password; it belongs to no record.
inline constexpr std::string_view kAdminConfirmPasswordField = "AdminConfirmPassword";

template <class Record>
struct ConfigTable;
template <>
struct ConfigTable<Config> {
    static constexpr const auto& fields = kConfigFields;
};
template <>
struct ConfigTable<DBConfig> {
    static constexpr const auto& fields = kDBConfigFields;
};
template <>
struct ConfigTable<InstallAdmin> {
    static constexpr const auto& fields = kInstallAdminFields;
};
template <>
struct ConfigTable<RedisConfig> {
    static constexpr const auto& fields = kRedisConfigFields;
};

// A fresh installer's configuration, for walking the tables without a record at hand.
inline const Config kDefaultConfig{};

// Calls `visit(field, value)` for every text and number of the record, nested records
// included, in table order; `value` is the member itself (const when the record is).
template <class Record, class Visit>
void forEachConfigValue(Record& record, Visit&& visit) {
    using Plain = std::remove_const_t<Record>;
    for (const ConfigField<Plain>& field : ConfigTable<Plain>::fields) {
        std::visit(
            [&](auto member) {
                auto& value = record.*member;
                using Value = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, std::string> ||
                              std::is_same_v<Value, int64_t>) {
                    visit(field, value);
                } else {
                    forEachConfigValue(value, visit);
                }
            },
            field.member);
    }
}

namespace config_fields_detail {

// How many members an aggregate has: the most initialisers it takes.
struct AnyMember {
    template <class T>
    operator T() const;  // NOLINT(google-explicit-constructor): only ever unevaluated
};
template <class T, class... Members>
consteval size_t memberCount() {
    if constexpr (requires { T{Members{}..., AnyMember{}}; }) {
        return memberCount<T, Members..., AnyMember>();
    } else {
        return sizeof...(Members);
    }
}

}  // namespace config_fields_detail

static_assert(config_fields_detail::memberCount<Config>() == std::size(kConfigFields),
              "a member of Config has no line in kConfigFields");
static_assert(config_fields_detail::memberCount<DBConfig>() == std::size(kDBConfigFields),
              "a member of DBConfig has no line in kDBConfigFields");
static_assert(config_fields_detail::memberCount<InstallAdmin>() == std::size(kInstallAdminFields),
              "a member of InstallAdmin has no line in kInstallAdminFields");
static_assert(config_fields_detail::memberCount<RedisConfig>() == std::size(kRedisConfigFields),
              "a member of RedisConfig has no line in kRedisConfigFields");

}  // namespace vx

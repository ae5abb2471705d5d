#pragma once

// The layout of the handoff records, declared once: each record's name and its fields in stream
// order. The type definitions written to a file, the writer, the reader and the JSON view of
// `vx-handoff show` all walk these lists, so a field added here reaches all four.
//
// `fields` calls `visit.field(name, member)` for every field, in order; nested records are
// members of a record type that has a layout of its own. Texts that the JSON view masks carry
// FieldVisibility::Secret.

#include <string_view>

#include "config.hpp"
#include "handoff.hpp"

namespace vx {

enum class FieldVisibility { Plain, Secret };

template <class Record>
struct RecordLayout;

template <>
struct RecordLayout<InstallAdmin> {
    static constexpr std::string_view name = "InstallAdmin";
    template <class Admin, class Visitor>
    static void fields(Admin& admin, Visitor& visit) {
        visit.field("Name", admin.Name);
        visit.field("Password", admin.Password, FieldVisibility::Secret);
        visit.field("Username", admin.Username);
    }
};

template <>
struct RecordLayout<DBConfig> {
    static constexpr std::string_view name = "DBConfig";
    template <class DB, class Visitor>
    static void fields(DB& db, Visitor& visit) {
        visit.field("Host", db.Host);
        visit.field("MigrationsTable", db.MigrationsTable);
        visit.field("Name", db.Name);
        visit.field("Password", db.Password, FieldVisibility::Secret);
        visit.field("Port", db.Port);
        visit.field("Prefix", db.Prefix);
        visit.field("Schema", db.Schema);
        visit.field("SSLMode", db.SSLMode);
        visit.field("Username", db.Username);
    }
};

template <>
struct RecordLayout<RedisConfig> {
    static constexpr std::string_view name = "RedisConfig";
    template <class Redis, class Visitor>
    static void fields(Redis& redis, Visitor& visit) {
        visit.field("Database", redis.Database);
        visit.field("Host", redis.Host);
        visit.field("Password", redis.Password, FieldVisibility::Secret);
        visit.field("Port", redis.Port);
        visit.field("Username", redis.Username);
    }
};

template <>
struct RecordLayout<Config> {
    static constexpr std::string_view name = "Config";
    template <class Configuration, class Visitor>
    static void fields(Configuration& config, Visitor& visit) {
        visit.field("AccessKey", config.AccessKey);
        visit.field("AppAddr", config.AppAddr);
        visit.field("AppID", config.AppID);
        visit.field("AppTZ", config.AppTZ);
        visit.field("DB", config.DB);
        visit.field("MQTTAddr", config.MQTTAddr);
        visit.field("Admin", config.Admin);
        visit.field("Redis", config.Redis);
        visit.field("SecretKey", config.SecretKey, FieldVisibility::Secret);
        visit.field("ServerURL", config.ServerURL);
        visit.field("TargetDir", config.TargetDir);
    }
};

template <>
struct RecordLayout<InstallHandoff> {
    static constexpr std::string_view name = "InstallHandoff";
    template <class Handoff, class Visitor>
    static void fields(Handoff& record, Visitor& visit) {
        visit.field("AccessKey", record.AccessKey);
        visit.field("AppID", record.AppID);
        visit.field("Components", record.Components);
        visit.field("Config", record.Config);
        visit.field("Configured", record.Configured);
        visit.field("InstalledAt", record.InstalledAt);
        visit.field("InitialAdmin", record.InitialAdmin);
        visit.field("SecretKey", record.SecretKey, FieldVisibility::Secret);
        visit.field("ServerURL", record.ServerURL);
        visit.field("Version", record.Version);
    }
};

}  // namespace vx

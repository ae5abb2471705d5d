#pragma once

// The layout of the handoff records, declared once: each record's name and its fields in stream
// order. The type definitions written to a file, the writer, the reader and the JSON view of
// `vx-handoff show` all walk these lists, so a field added here reaches all four.
//
// `fields` calls `visit.field(name, member)` for every field, in order; nested records are
// members of a record type that has a layout of its own. Texts that the JSON view masks carry
// FieldVisibility::Secret.

#include <string_view>
#include <variant>

#include "config.hpp"
#include "config_fields.hpp"
#include "handoff.hpp"

namespace vx {

template <class Record>
struct RecordLayout;

// The configuration's records walk their field tables (config_fields.hpp).
template <class Record>
struct ConfigRecordLayout {
    template <class Value, class Visitor>
    static void fields(Value& record, Visitor& visit) {
        for (const ConfigField<Record>& field : ConfigTable<Record>::fields) {
            std::visit(
                [&](auto member) { visit.field(field.name, record.*member, field.visibility); },
                field.member);
        }
    }
};

template <>
struct RecordLayout<InstallAdmin> : ConfigRecordLayout<InstallAdmin> {
    static constexpr std::string_view name = "InstallAdmin";
};
template <>
struct RecordLayout<DBConfig> : ConfigRecordLayout<DBConfig> {
    static constexpr std::string_view name = "DBConfig";
};
template <>
struct RecordLayout<RedisConfig> : ConfigRecordLayout<RedisConfig> {
    static constexpr std::string_view name = "RedisConfig";
};
template <>
struct RecordLayout<Config> : ConfigRecordLayout<Config> {
    static constexpr std::string_view name = "Config";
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

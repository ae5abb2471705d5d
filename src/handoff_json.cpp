#include "handoff_json.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

using ordered_json = nlohmann::ordered_json;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string secret(const std::string& value, SecretDisplay display) {
    if (display == SecretDisplay::Shown || value.empty()) return value;
    return kMaskedSecret;
}

ordered_json adminJSON(const InstallAdmin& admin, SecretDisplay secrets) {
    ordered_json json;
    json["Name"] = admin.Name;
    json["Password"] = secret(admin.Password, secrets);
    json["Username"] = admin.Username;
    return json;
}

ordered_json configJSON(const Config& config, SecretDisplay secrets) {
    ordered_json db;
    db["Host"] = config.DB.Host;
    db["MigrationsTable"] = config.DB.MigrationsTable;
    db["Name"] = config.DB.Name;
    db["Password"] = secret(config.DB.Password, secrets);
    db["Port"] = config.DB.Port;
    db["Prefix"] = config.DB.Prefix;
    db["Schema"] = config.DB.Schema;
    db["SSLMode"] = config.DB.SSLMode;
    db["Username"] = config.DB.Username;
    ordered_json redis;
    redis["Database"] = config.Redis.Database;
    redis["Host"] = config.Redis.Host;
    redis["Password"] = secret(config.Redis.Password, secrets);
    redis["Port"] = config.Redis.Port;
    redis["Username"] = config.Redis.Username;
    ordered_json json;
    json["AccessKey"] = config.AccessKey;
    json["AppAddr"] = config.AppAddr;
    json["AppID"] = config.AppID;
    json["AppTZ"] = config.AppTZ;
    json["DB"] = db;
    json["MQTTAddr"] = config.MQTTAddr;
    json["Admin"] = adminJSON(config.Admin, secrets);
    json["Redis"] = redis;
    json["SecretKey"] = secret(config.SecretKey, secrets);
    json["ServerURL"] = config.ServerURL;
    json["TargetDir"] = config.TargetDir;
    return json;
}

}  // namespace

std::string formatHandoffTime(const HandoffTime& time) {
    const int64_t offset = time.utc ? 0 : time.offsetSeconds;
    const int64_t localSeconds =
        time.secondsSinceYearOne - HandoffTime::kUnixEpochSecondsSinceYearOne + offset;
    const int64_t days = floorDiv(localSeconds, 86400);
    const int64_t secondOfDay = localSeconds - days * 86400;
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    std::string text =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", year, month, day,
                    secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60, time.nanoseconds);
    if (time.utc) return text + "Z";
    const int64_t magnitude = std::llabs(offset);
    text +=
        fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
    return text;
}

std::string handoffToJSON(const InstallHandoff& record, SecretDisplay secrets) {
    ordered_json json;
    json["AccessKey"] = record.AccessKey;
    json["AppID"] = record.AppID;
    if (record.Components) {
        ordered_json components = ordered_json::object();
        // std::map keeps keys in bytewise order.
        for (const auto& [key, value] : *record.Components) components[key] = value;
        json["Components"] = components;
    } else {
        json["Components"] = nullptr;
    }
    json["Config"] = configJSON(record.Config, secrets);
    json["Configured"] = record.Configured;
    if (record.InstalledAt) {
        json["InstalledAt"] = formatHandoffTime(*record.InstalledAt);
        json["InstalledAtOffsetSeconds"] =
            record.InstalledAt->utc ? 0 : record.InstalledAt->offsetSeconds;
    } else {
        json["InstalledAt"] = nullptr;
        json["InstalledAtOffsetSeconds"] = nullptr;
    }
    json["InitialAdmin"] = adminJSON(record.InitialAdmin, secrets);
    json["SecretKey"] = secret(record.SecretKey, secrets);
    json["ServerURL"] = record.ServerURL;
    json["Version"] = record.Version;
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

/*
 * Renders an install handoff record as indented JSON and formats handoff times as RFC 3339 text.
 * handoffToJSON gives a JSONVisitor to the record's layout, which calls field for each member in
 * layout order. field picks a rendering from the member's type at compile time, and a member that
 * is itself a record becomes a nested object built by a fresh visitor with the same secret
 * display. formatHandoffTime turns seconds since year one into local seconds since the Unix epoch,
 * then splits them into a civil date and a time of day.
 */
#include "handoff_json.hpp"

#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handoff_fields.hpp"

namespace vx {

namespace {

using ordered_json = nlohmann::ordered_json;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    // Month index 0 is March, as the month mapping below shows, so January and February count
    // toward the following year. Worked: days 0 gives dayOfEra 135080, yearOfEra 369, dayOfYear
    // 306 and monthIndex 10, hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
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
    // Rounds toward negative infinity where plain division truncates toward zero: floorDiv(-1,
    // 86400) is 0 - 1 = -1, so a second before the epoch lands on the previous day at second
    // 86399.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string secret(const std::string& value, SecretDisplay display) {
    // An empty secret stays empty even when masked, so asterisks appear only for a value that is
    // set.
    if (display == SecretDisplay::Shown || value.empty()) return value;
    return kMaskedSecret;
}

// Builds the JSON object of one record in layout order.
class JSONVisitor {
  public:
    JSONVisitor(ordered_json& json, SecretDisplay secrets) : json_(json), secrets_(secrets) {}

    template <class Member>
    void field(std::string_view name, const Member& value,
               FieldVisibility visibility = FieldVisibility::Plain) {
        const std::string key(name);
        if constexpr (std::is_same_v<Member, std::string>) {
            json_[key] = visibility == FieldVisibility::Secret ? secret(value, secrets_) : value;
        } else if constexpr (std::is_same_v<Member, int64_t> || std::is_same_v<Member, bool>) {
            json_[key] = value;
        } else if constexpr (std::is_same_v<Member, std::optional<ComponentVersions>>) {
            if (!value) {
                json_[key] = nullptr;
                return;
            }
            ordered_json components = ordered_json::object();
            // std::map keeps keys in bytewise order.
            for (const auto& [component, version] : *value) components[component] = version;
            json_[key] = components;
        } else if constexpr (std::is_same_v<Member, std::optional<HandoffTime>>) {
            // The offset in seconds beside the time, for readers that do not parse RFC 3339.
            if (!value) {
                json_[key] = nullptr;
                // Both keys are written as null, so the object has the same keys whether or not
                // the time is set.
                json_[key + "OffsetSeconds"] = nullptr;
                return;
            }
            json_[key] = formatHandoffTime(*value);
            // A UTC time reports 0 whatever offsetSeconds holds, matching the Z in its text.
            json_[key + "OffsetSeconds"] = value->utc ? 0 : value->offsetSeconds;
        } else {
            ordered_json nested;
            JSONVisitor visitor(nested, secrets_);
            RecordLayout<Member>::fields(value, visitor);
            json_[key] = nested;
        }
    }

  private:
    ordered_json& json_;
    SecretDisplay secrets_;
};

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
    // Seconds are appended only when the offset has them: 19800 gives +05:30, and 3661 gives
    // +01:01:01.
    if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
    return text;
}

std::string handoffToJSON(const InstallHandoff& record, SecretDisplay secrets) {
    ordered_json json;
    JSONVisitor visitor(json, secrets);
    RecordLayout<InstallHandoff>::fields(record, visitor);
    // Invalid UTF-8 in a text is replaced rather than making dump throw, and the false keeps
    // non-ASCII characters unescaped.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace vx

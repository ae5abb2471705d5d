#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vx {

// An instant with the zone offset it was taken in. `utc` marks a value kept in UTC itself,
// which is distinct from a zone whose offset happens to be 0.
struct RecordTime {
    int64_t secondsSinceYearOne = 0;  // since 0001-01-01 00:00:00 UTC
    int32_t nanoseconds = 0;
    int32_t offsetSeconds = 0;  // east of UTC; 0 when `utc`
    bool utc = false;

    bool operator==(const RecordTime&) const = default;

    static constexpr int64_t kUnixEpochSecondsSinceYearOne = 62135596800;
};

// The local clock's current time with the offset of the machine's local zone.
RecordTime localNow();

// The binary form of a time value in the record stream: version byte, seconds, nanoseconds,
// offset in minutes (-1 for UTC), and the offset's seconds when it has any.
Result<std::string> encodeRecordTime(const RecordTime& time);
Result<RecordTime> decodeRecordTime(std::string_view bytes);

}  // namespace vx

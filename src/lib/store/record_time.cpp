/*
 * Produces, encodes and decodes RecordTime values. localNow reads the realtime clock and the local
 * zone's offset. encodeRecordTime writes a 15- or 16-byte big-endian form in which offset minutes
 * of -1 mark UTC, and decodeRecordTime accepts only those two exact sizes and reverses it.
 */
#include "store/record_time.hpp"

#include <ctime>

namespace vx {

namespace {

// Minute offset reserved to mean UTC, so a real offset whose whole minutes equal -1 cannot be
// written.
constexpr int32_t kUTCMinutes = -1;

}  // namespace

RecordTime localNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    RecordTime time;
    // Moves the Unix-epoch seconds onto the year-one base.
    time.secondsSinceYearOne = now.tv_sec + RecordTime::kUnixEpochSecondsSinceYearOne;
    time.nanoseconds = static_cast<int32_t>(now.tv_nsec);
    // tm_gmtoff is seconds east of UTC, matching offsetSeconds.
    time.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
    return time;
}

Result<std::string> encodeRecordTime(const RecordTime& time) {
    int16_t minutes = kUTCMinutes;
    int8_t seconds = 0;
    bool withSeconds = false;
    if (!time.utc) {
        // Division truncates toward zero, so the remainder keeps the sign: -5430 s gives -90
        // minutes and -30 seconds.
        const int32_t wholeMinutes = time.offsetSeconds / 60;
        // An offset from -119 to -60 seconds truncates to -1 minute and would read back as UTC, so
        // it is rejected.
        if (wholeMinutes < -32768 || wholeMinutes == kUTCMinutes || wholeMinutes > 32767) {
            return fail("Time.MarshalBinary: unexpected zone offset");
        }
        minutes = static_cast<int16_t>(wholeMinutes);
        seconds = static_cast<int8_t>(time.offsetSeconds % 60);
        withSeconds = seconds != 0;
    }
    std::string bytes;
    // Version 2 adds a trailing seconds byte, used only when the offset has leftover seconds.
    bytes.push_back(static_cast<char>(withSeconds ? 2 : 1));
    const auto secs = static_cast<uint64_t>(time.secondsSinceYearOne);
    // 8 bytes of seconds, then 4 of nanoseconds and 2 of minutes, making 15 bytes in all, or 16
    // with the seconds byte.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(secs >> shift));
    const auto nanos = static_cast<uint32_t>(time.nanoseconds);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(nanos >> shift));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(minutes) >> 8));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(minutes)));
    if (withSeconds) bytes.push_back(static_cast<char>(seconds));
    return bytes;
}

Result<RecordTime> decodeRecordTime(std::string_view bytes) {
    if (bytes.empty()) return fail("empty time value");
    const int version = static_cast<unsigned char>(bytes[0]);
    // Only the exact sizes for each version are accepted.
    if (!((version == 1 && bytes.size() == 15) || (version == 2 && bytes.size() == 16))) {
        return fail("invalid time encoding");
    }
    const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    RecordTime time;
    uint64_t seconds = 0;
    for (size_t i = 1; i < 9; ++i) seconds = (seconds << 8) | byteAt(i);
    time.secondsSinceYearOne = static_cast<int64_t>(seconds);
    uint32_t nanos = 0;
    for (size_t i = 9; i < 13; ++i) nanos = (nanos << 8) | byteAt(i);
    time.nanoseconds = static_cast<int32_t>(nanos);
    const auto minutes = static_cast<int16_t>((byteAt(13) << 8) | byteAt(14));
    // -1 minute with no extra seconds gives -60, which marks UTC and leaves offsetSeconds at 0.
    int32_t offset = minutes * 60;
    if (version == 2) offset += static_cast<int8_t>(bytes[15]);
    if (offset == kUTCMinutes * 60) {
        time.utc = true;
    } else {
        time.offsetSeconds = offset;
    }
    return time;
}

}  // namespace vx

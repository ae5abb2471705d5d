/*
 * Checks the handoff container codec and its JSON view against fixture files and hand-built
 * records. Fixture tests pair each name.handoff file under FIXTURES_DIR/handoff with either a
 * name.json rendering or a name.error message. Encoding tests compare the writer's bytes as hex
 * text and round-trip records through encodeInstallHandoff and decodeInstallHandoff. Decoding
 * tests pin which container check fails first. The layout test fills every field with a numbered
 * mark, so a field that both writer and reader drop still shows up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "handoff.hpp"
#include "handoff_json.hpp"
#include "test_support.hpp"

using namespace vx;

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(FIXTURES_DIR) / "handoff";

// Renders bytes as uppercase two-digit pairs split by single spaces, so "\x0A\xFF" becomes "0A
// FF"; because every byte takes three characters, a search for whole pairs in this text can only
// match on byte boundaries.
std::string hex(std::string_view bytes) {
    std::string text;
    for (const unsigned char c : bytes) {
        if (!text.empty()) text += ' ';
        text += fmt::format("{:02X}", c);
    }
    return text;
}

// Inverse of hex: reads whitespace-separated tokens and parses each as a base-16 number narrowed
// to one char; empty text gives an empty string, and a token that is not hex makes std::stoi
// throw.
std::string fromHex(std::string_view text) {
    std::string bytes;
    std::istringstream in{std::string(text)};
    std::string pair;
    while (in >> pair) bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    return bytes;
}

// Returns the stems of fixtures with the given extension, which must include its dot, so
// "example.json" yields "example"; the list is sorted because directory_iterator gives no order,
// and this keeps failure output stable between runs.
std::vector<std::string> fixtureNames(const std::string& extension) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kFixtures)) {
        if (entry.path().extension() == extension) names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The payload of a container, without magic, length and checksum.
std::string_view payloadOf(std::string_view file) {
    // Skips the 8 header bytes and drops the 4 trailing checksum bytes, so a 50-byte file gives
    // its 38 payload bytes at offsets 8 to 45; callers pass encoder output, whose size the
    // worked-example test checks to be 12 plus the payload.
    return file.substr(8, file.size() - 12);
}

InstallHandoff exampleRecord() {
    InstallHandoff record;
    record.Configured = true;
    HandoffTime at;
    // 2024-01-02 03:04:05.000000006 at +08:00
    at.secondsSinceYearOne = 1704135845 + HandoffTime::kUnixEpochSecondsSinceYearOne;
    at.nanoseconds = 6;
    // 8 * 3600 = 28800 seconds east of UTC.
    at.offsetSeconds = 8 * 3600;
    record.InstalledAt = at;
    record.Version = "v1.0.0";
    return record;
}

}  // namespace

// Every name.json fixture must have a name.handoff beside it; the first failed decode stops the
// test, and the JSON is rendered with secrets shown so every stored value takes part in the
// comparison.
TEST(HandoffFixtures, EveryFixtureDecodesToWhatItsJSONSays) {
    ASSERT_TRUE(fs::is_directory(kFixtures)) << kFixtures;
    const auto names = fixtureNames(".json");
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        InstallHandoff record;
        auto decoded = decodeInstallHandoff(
            testing_support::readText(kFixtures / (name + ".handoff")), record);
        ASSERT_TRUE(decoded) << name << ": " << decoded.error().message;
        EXPECT_EQ(handoffToJSON(record, SecretDisplay::Shown),
                  testing_support::readText(kFixtures / (name + ".json")))
            << name;
    }
}

TEST(HandoffFixtures, EncodingReproducesTheReferenceWriterBytes) {
    // Files of other writers (other identifiers, other definitions) read fine but are not ours.
    const std::set<std::string> foreign = {"older-writer", "extra-field", "example-ids-65",
                                           "trailing-bytes", "time-zero-instant-utc"};
    for (const auto& name : fixtureNames(".json")) {
        // The first test still decodes these names; only the byte-for-byte comparison skips them.
        if (foreign.count(name) != 0) continue;
        const std::string original = testing_support::readText(kFixtures / (name + ".handoff"));
        InstallHandoff record;
        ASSERT_TRUE(decodeInstallHandoff(original, record)) << name;
        // Records with more than one component are left out of the byte comparison, so only
        // records with zero or one component must match exactly.
        if (record.Components && record.Components->size() > 1) continue;
        auto encoded = encodeInstallHandoff(record);
        ASSERT_TRUE(encoded) << name << ": " << encoded.error().message;
        // Comparing hex text makes a mismatch print both byte sequences as readable pairs.
        EXPECT_EQ(hex(*encoded), hex(original)) << name;
    }
}

// Each name.error file holds the expected message; trailing newlines are trimmed so that files
// saved with a final line break still compare equal.
TEST(HandoffFixtures, ErrorFixturesGiveTheirErrors) {
    for (const auto& name : fixtureNames(".error")) {
        std::string want = testing_support::readText(kFixtures / (name + ".error"));
        while (!want.empty() && want.back() == '\n') want.pop_back();
        InstallHandoff record;
        auto decoded = decodeInstallHandoff(
            testing_support::readText(kFixtures / (name + ".handoff")), record);
        ASSERT_FALSE(decoded) << name;
        // This placeholder only requires some payload-reader error, recognised by its "handoff: "
        // prefix; rfind(prefix, 0) == 0 is a starts-with test.
        if (want == "any payload reading error") {
            EXPECT_EQ(decoded.error().message.rfind("handoff: ", 0), 0u)
                << name << ": " << decoded.error().message;
        } else {
            EXPECT_EQ(decoded.error().message, want) << name;
        }
    }
}

// Looks for three hex fragments inside the payload instead of comparing the whole file, so the
// order of the other type definitions is not pinned.
TEST(HandoffEncoding, ReproducesTheWorkedExamples) {
    auto encoded = encodeInstallHandoff(exampleRecord());
    ASSERT_TRUE(encoded);
    const std::string admin =
        "3D FF 87 03 01 01 0C 49 6E 73 74 61 6C 6C 41 64 6D 69 6E 01 FF 88 00 01 03 01 04 4E 61 "
        "6D 65 01 0C 00 01 08 50 61 73 73 77 6F 72 64 01 0C 00 01 08 55 73 65 72 6E 61 6D 65 01 "
        "0C 00 00 00";
    const std::string time = "10 FF 8B 05 01 01 04 54 69 6D 65 01 FF 8C 00 00 00";
    const std::string value =
        "28 FF 80 04 05 00 02 00 01 00 00 01 01 01 0F 01 00 00 00 0E DD 25 03 A5 00 00 00 06 01 "
        "E0 01 00 03 06 76 31 2E 30 2E 30 00";
    const std::string payload = hex(payloadOf(*encoded));
    EXPECT_NE(payload.find(admin), std::string::npos);
    // The time definition is the last definition, right before the value message.
    EXPECT_NE(payload.find(time + " " + value), std::string::npos);
    // The value message ends the payload, so the last value.size() characters of the payload's hex
    // must equal it exactly.
    EXPECT_EQ(payload.substr(payload.size() - value.size()), value);
    // Magic and length take 4 + 4 bytes in front and the checksum takes 4 behind, giving 12 bytes
    // around the payload.
    EXPECT_EQ(encoded->size(), 12 + payloadOf(*encoded).size());
    EXPECT_EQ(encoded->substr(0, 4), "KVRO");
}

// Uses values a lossy codec would alter: a non-ASCII path, a negative port, INT64_MIN, a secret
// with an embedded NUL built with an explicit length of 3, and component entries with an empty
// version or an empty key.
TEST(HandoffEncoding, RoundTripsEveryFieldAndKeepsMapPresence) {
    InstallHandoff record = exampleRecord();
    record.AccessKey = "ak";
    record.AppID = "com.velmora.qmz";
    record.Config = Config{};
    record.Config.TargetDir = "/opt/物联网";
    record.Config.DB.Port = -5;
    record.Config.Redis.Database = INT64_MIN;
    record.InitialAdmin = {"n", "p", "u"};
    record.SecretKey = std::string("s\0k", 3);
    record.Components = ComponentVersions{{"admin", "1.0"}, {"wap", ""}, {"", "x"}};
    auto encoded = encodeInstallHandoff(record);
    ASSERT_TRUE(encoded);
    InstallHandoff back;
    ASSERT_TRUE(decodeInstallHandoff(*encoded, back));
    EXPECT_EQ(back, record);

    // An empty component map that is present and one that is absent must decode differently:
    // has_value() stays true only for the first, and an unset InstalledAt stays unset.
    InstallHandoff present;
    present.Components = ComponentVersions{};
    InstallHandoff absent;
    InstallHandoff readPresent;
    InstallHandoff readAbsent;
    ASSERT_TRUE(decodeInstallHandoff(*encodeInstallHandoff(present), readPresent));
    ASSERT_TRUE(decodeInstallHandoff(*encodeInstallHandoff(absent), readAbsent));
    EXPECT_TRUE(readPresent.Components.has_value());
    EXPECT_TRUE(readPresent.Components->empty());
    EXPECT_FALSE(readAbsent.Components.has_value());
    EXPECT_FALSE(readAbsent.InstalledAt.has_value());
}

// Each case sets one zone on an otherwise empty record; a non-empty tail is searched for together
// with the fixed bytes that follow the timestamp in this record, and the result must decode back
// to an equal InstalledAt.
TEST(HandoffEncoding, TimestampOffsets) {
    struct Case {
        int32_t offsetSeconds;
        bool utc;
        std::string tail;  // the zone bytes of the timestamp, "" when it cannot be written
    };
    // Whole-minute offsets give two zone bytes, and offsets with leftover seconds (30, -30, -3630)
    // give three; -60, -119 and the minute counts 32768 and -32769 are expected to be refused,
    // while 32767 minutes is accepted.
    const Case cases[] = {
        {8 * 3600, false, "01 E0"},  {0, false, "00 00"},      {0, true, "FF FF"},
        {-210 * 60, false, "FF 2E"}, {30, false, "00 00 1E"},  {-30, false, "00 00 E2"},
        {-3630, false, "FF C4 E2"},  {-60, false, ""},         {-119, false, ""},
        {32768 * 60, false, ""},     {-32769 * 60, false, ""}, {32767 * 60, false, "7F FF"},
    };
    for (const auto& c : cases) {
        InstallHandoff record;
        HandoffTime at;
        // A UTC time carries offset 0 plus the utc flag; the "00 00" and "FF FF" cases show that
        // the flag, not the offset, tells the two apart.
        at.offsetSeconds = c.utc ? 0 : c.offsetSeconds;
        at.utc = c.utc;
        record.InstalledAt = at;
        auto encoded = encodeInstallHandoff(record);
        // Offsets without a tail must be refused by the encoder with one fixed message, and
        // nothing is decoded for them.
        if (c.tail.empty()) {
            ASSERT_FALSE(encoded) << c.offsetSeconds;
            EXPECT_EQ(encoded.error().message, "Time.MarshalBinary: unexpected zone offset");
            continue;
        }
        ASSERT_TRUE(encoded) << c.offsetSeconds;
        EXPECT_NE(hex(*encoded).find(c.tail + " 01 00 00"), std::string::npos)
            << c.offsetSeconds << " " << hex(*encoded);
        InstallHandoff back;
        ASSERT_TRUE(decodeInstallHandoff(*encoded, back));
        EXPECT_EQ(back.InstalledAt, record.InstalledAt) << c.offsetSeconds;
    }
}

// Each malformed input must fail with exactly one message, which fixes the order of the container
// checks: size comes before magic (11 bytes with good magic are still too short), magic comes
// before the declared length, and the length is checked against the data before the checksum.
TEST(HandoffDecoding, ContainerChecksComeInOrder) {
    const std::string example = testing_support::readText(kFixtures / "example.handoff");
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    std::string flipped = example;
    // Flipping one bit at offset 30 leaves size, magic and length intact, so only the checksum can
    // catch it.
    flipped[30] ^= 0x01;
    std::string longLength = example;
    // Setting the length bytes 4 to 7 all to 0xFF claims far more payload than the file holds.
    longLength[4] = longLength[5] = longLength[6] = longLength[7] = '\xFF';
    const Case cases[] = {
        {"empty", "", "invalid data: too short"},
        {"11 bytes with magic", "KVRO" + std::string(7, '\0'), "invalid data: too short"},
        {"12 bytes wrong magic", "KVRX" + std::string(8, '\0'), "invalid magic number"},
        {"wrong magic and too long", "XXXX" + std::string("\xFF\xFF\xFF\xFF", 4) + "0000",
         "invalid magic number"},
        {"length FFFFFFFF", longLength, "invalid data: incomplete"},
        {"cut", example.substr(0, example.size() - 1), "invalid data: incomplete"},
        {"flipped payload", flipped, "CRC32 verification failed"},
    };
    for (const auto& c : cases) {
        InstallHandoff record;
        auto decoded = decodeInstallHandoff(c.bytes, record);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().message, c.error) << c.name;
    }
    InstallHandoff record;
    // This twelve-byte input passes every container check and reaches the payload reader, whose
    // errors start with "handoff: ".
    auto empty = decodeInstallHandoff(fromHex("4B 56 52 4F 00 00 00 00 00 00 00 00"), record);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message.rfind("handoff: ", 0), 0u);
}

TEST(HandoffFormat, CRC32IsTheZipChecksum) {
    // A one-byte payload "\x7F" is not a record, but the container must accept its checksum.
    InstallHandoff record;
    // The trailing four bytes must equal the container's CRC-32 of the payload; the test demands
    // only that decoding fails for a reason other than the checksum.
    auto decoded = decodeInstallHandoff(
        fromHex("4B 56 52 4F 00 00 00 09 31 32 33 34 35 36 37 38 39 CB F4 39 26"), record);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message, "CRC32 verification failed");
}

// A field missing from the record layout would be dropped by the writer and the reader alike;
// only a record with every field set shows it.
TEST(HandoffLayout, EveryFieldSurvivesTheFileAndShowsInTheJSON) {
    // Every field gets a value ending in a distinct mark from 1 to 37; Config is built
    // positionally, so its values follow the declaration order of its members.
    InstallHandoff record;
    record.AccessKey = "ak-1";
    record.AppID = "app-2";
    record.Components = ComponentVersions{{"admin", "v3"}};
    Config& config = record.Config;
    config = Config{"cak-4",
                    ":5",
                    "capp-6",
                    "tz-7",
                    DBConfig{"dbhost-8", "tbl-9", "dbname-10", "dbpw-11", 12, "pre-13", "schema-14",
                             "ssl-15", "dbuser-16"},
                    ":17",
                    InstallAdmin{"admin-18", "adminpw-19", "adminuser-20"},
                    RedisConfig{21, "redishost-22", "redispw-23", 24, "redisuser-25"},
                    "csk-26",
                    "curl-27",
                    "dir-28"};
    record.Configured = true;
    HandoffTime at;
    at.secondsSinceYearOne = 29 + HandoffTime::kUnixEpochSecondsSinceYearOne;
    at.nanoseconds = 30;
    at.offsetSeconds = 31 * 60;
    record.InstalledAt = at;
    record.InitialAdmin = InstallAdmin{"iname-32", "ipw-33", "iuser-34"};
    record.SecretKey = "sk-35";
    record.ServerURL = "url-36";
    record.Version = "v-37";

    auto encoded = encodeInstallHandoff(record);
    ASSERT_TRUE(encoded) << encoded.error().message;
    InstallHandoff decoded;
    ASSERT_TRUE(decodeInstallHandoff(*encoded, decoded));
    EXPECT_EQ(decoded, record);

    const std::string shown = handoffToJSON(record, SecretDisplay::Shown);
    const std::string masked = handoffToJSON(record, SecretDisplay::Masked);
    EXPECT_NE(shown.find("\"admin\": \"v3\""), std::string::npos);
    // 29 seconds after the Unix epoch, shown at +00:31, reads 00:31:29 local time, with the 30
    // nanoseconds written as nine digits.
    EXPECT_NE(shown.find("\"InstalledAt\": \"1970-01-01T00:31:29.000000030+00:31\""),
              std::string::npos);
    // Every other field holds a text or number ending in its own mark.
    for (int mark = 1; mark <= 37; ++mark) {
        // Mark 3 sits in the component map checked above, and marks 29 to 31 live inside the
        // InstalledAt string.
        if (mark == 3 || (mark >= 29 && mark <= 31)) continue;
        const std::string text = std::to_string(mark);
        // The four patterns cover text ending in "-N", addresses such as ":5", and bare numbers
        // followed by a comma or a line end; the closing quote or separator keeps mark 1 from
        // matching inside 11.
        const bool found = shown.find("-" + text + "\"") != std::string::npos ||
                           shown.find(":" + text + "\"") != std::string::npos ||
                           shown.find(": " + text + ",") != std::string::npos ||
                           shown.find(": " + text + "\n") != std::string::npos;
        EXPECT_TRUE(found) << "field " << mark << " missing from the JSON view";
    }
    // Masked output must hide all six secrets that the shown output contains, so masking is proven
    // against values known to be present.
    for (const char* secret :
         {"dbpw-11", "adminpw-19", "redispw-23", "csk-26", "ipw-33", "sk-35"}) {
        EXPECT_NE(shown.find(secret), std::string::npos) << secret;
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " not masked";
    }
}

/*
 * Tests schema-resolved decoding of record streams and the sealed container format. A stream is
 * written with the writer's layout kWritten and decoded against kRead. Fields are matched by name,
 * so each decoded value sits at the reader's index. A field only the reader knows decodes as
 * monostate, and a shared field of another kind fails the whole decode. The container test seals a
 * payload under a four-character magic and shows that a flipped bit, another magic and a truncated
 * container each fail with their own message.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/record_stream.hpp"

using namespace vx;

using namespace recordstream;

namespace {

// A writer's view and a reader's view of the same record: the reader lacks "Dropped", has a
// field the writer never sends, and orders its fields differently.
const RecordType kInnerWritten{"Inner", {{"Port", FieldKind::Integer}}};
// The indices passed to RecordWriter below are positions in this list: 0 Name, 1 Dropped, 2 Inner,
// 3 Tags, 4 On.
const RecordType kWritten{"Outer",
                          {{"Name", FieldKind::Text},
                           {"Dropped", FieldKind::Text},
                           {"Inner", FieldKind::Record, &kInnerWritten},
                           {"Tags", FieldKind::StringMap},
                           {"On", FieldKind::Boolean}}};
const RecordType kInnerRead{"Inner", {{"Port", FieldKind::Integer}}};
const RecordType kRead{"Outer",
                       {{"On", FieldKind::Boolean},
                        {"Inner", FieldKind::Record, &kInnerRead},
                        {"Missing", FieldKind::Text},
                        {"Name", FieldKind::Text},
                        {"Tags", FieldKind::StringMap}}};

// Builds the body field by field using writer indices, then encodeStream pairs it with kWritten.
// The nested record gets its own RecordWriter on the inner encoder and is ended like the outer
// one.
std::string writtenStream() {
    WireEncoder body;
    RecordWriter fields(body);
    fields.text(0, "box");
    fields.text(1, "gone");
    fields.record(2, [](WireEncoder& inner) {
        RecordWriter innerFields(inner);
        innerFields.integer(0, -5);
        innerFields.end();
    });
    fields.stringMap(3, {{"a", "1"}, {"b", "2"}});
    fields.boolean(4, true);
    fields.end();
    return encodeStream(kWritten, body.bytes());
}

}  // namespace

TEST(RecordStream, ReaderMatchesFieldsByName) {
    auto decoded = decodeStream(writtenStream(), kRead);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(decoded->fields.size(), kRead.fields.size());
    // Index 0 is On in kRead although the writer sent it last, so slots follow the reader's order.
    EXPECT_EQ(std::get<bool>(decoded->fields[0]), true);
    const auto& inner = std::get<std::unique_ptr<DecodedRecord>>(decoded->fields[1]);
    EXPECT_EQ(std::get<int64_t>(inner->fields[0]), -5);
    // Missing was never written, so its slot holds monostate rather than causing an error.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decoded->fields[2]));
    EXPECT_EQ(std::get<std::string>(decoded->fields[3]), "box");
    EXPECT_EQ(std::get<StringMap>(decoded->fields[4]), (StringMap{{"a", "1"}, {"b", "2"}}));
}

TEST(RecordStream, AFieldOfAnotherKindIsRefused) {
    const RecordType wrongKind{"Outer", {{"Name", FieldKind::Integer}}};
    auto decoded = decodeStream(writtenStream(), wrongKind);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "type mismatch for field Name");
}

TEST(RecordStream, ContainerChecksLengthAndChecksum) {
    auto sealed = sealContainer("MAGC", "payload");
    ASSERT_TRUE(sealed);
    auto opened = openContainer("MAGC", *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "payload");

    std::string flipped = *sealed;
    // A one-bit change at index 9 keeps the length valid, so only the CRC check can catch it.
    flipped[9] ^= 1;
    EXPECT_EQ(openContainer("MAGC", flipped).error().message, "CRC32 verification failed");
    EXPECT_EQ(openContainer("MAGX", *sealed).error().message, "invalid magic number");
    // The first 14 bytes are too short for the whole container and are reported as incomplete.
    EXPECT_EQ(openContainer("MAGC", sealed->substr(0, 14)).error().message,
              "invalid data: incomplete");
}

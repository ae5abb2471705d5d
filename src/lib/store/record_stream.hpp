#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "store/record_time.hpp"

namespace vx {

// A self-describing stream of typed records: a message per type definition, then one value
// message. The reader matches fields by name, so a writer may add, drop or reorder fields; a
// field both sides know must keep its kind.
namespace recordstream {

// The kinds of local fields the codec reads and writes.
enum class FieldKind { Text, Integer, Boolean, StringMap, Time, Record };

struct RecordType;

struct FieldType {
    std::string name;
    FieldKind kind = FieldKind::Text;
    const RecordType* record = nullptr;  // the nested record's type, for FieldKind::Record
};

// A record type as this program declares it: its name and its fields in stream order.
struct RecordType {
    std::string name;
    std::vector<FieldType> fields;
};

using StringMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------------------------
// Writing

// Encodes the stream's primitive values (varints, length-prefixed texts) into bytes.
class WireEncoder {
  public:
    void unsignedInt(uint64_t value);
    void signedInt(int64_t value);
    void text(std::string_view value);
    void raw(std::string_view value) { bytes_.append(value); }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// Writes the fields of one record body as (delta, value) pairs. Empty texts, zero integers and
// false flags are left out; nested records are always written, even when every field is empty.
class RecordWriter {
  public:
    explicit RecordWriter(WireEncoder& out) : out_(out) {}

    void text(int field, std::string_view value);
    void integer(int field, int64_t value);
    void boolean(int field, bool value);
    void stringMap(int field, const StringMap& value);
    Status time(int field, const RecordTime& value);
    template <class WriteBody>
    void record(int field, WriteBody writeBody) {
        enter(field);
        writeBody(out_);
    }
    // Ends the body.
    void end() { out_.unsignedInt(0); }

  private:
    void enter(int field);

    WireEncoder& out_;
    int last_ = -1;
};

// The whole stream of a top-level record: the definition of its type and of every type it
// reaches (numbered from 64 in the order a depth-first walk first meets them), then the value
// message whose body `valueBody` holds.
std::string encodeStream(const RecordType& top, std::string_view valueBody);

// ---------------------------------------------------------------------------------------------
// Reading

// Values read from a stream, indexed like the local type's fields; monostate where the stream
// held no value for a field.
struct DecodedRecord;
using DecodedValue = std::variant<std::monostate, std::string, int64_t, bool, StringMap, RecordTime,
                                  std::unique_ptr<DecodedRecord>>;
struct DecodedRecord {
    std::vector<DecodedValue> fields;
};

// Reads the definitions and the first value message of a stream into the local type `top`.
// Bounded: every count is checked against the input and nesting stops at 64 levels.
Result<DecodedRecord> decodeStream(std::string_view payload, const RecordType& top);

// ---------------------------------------------------------------------------------------------
// Container

// magic, payload length (big-endian 32 bits), payload, CRC-32 of the payload (big-endian).
Result<std::string> sealContainer(std::string_view magic, std::string_view payload);
Result<std::string_view> openContainer(std::string_view magic, std::string_view bytes);

}  // namespace recordstream

}  // namespace vx

/*
 * Encodes a typed record into a self-describing stream, reads such a stream back into a local
 * record type, and frames a payload in a checksummed container. On the write side, WireEncoder
 * produces varints and length-prefixed texts. RecordWriter lays out one record body as delta/value
 * pairs ended by a 0. TypeNumbering walks the top RecordType, numbers every reachable type from 64
 * and emits their definition messages, and encodeStream then appends the value message. On the
 * read side, decodeStream splits length-prefixed messages and hands negative-id ones to
 * PayloadReader::define. It reads the first non-negative one as the value, matching stream fields
 * to local fields by name before any value byte is read. sealContainer and openContainer wrap a
 * payload with magic, length and CRC-32.
 */
#include "store/record_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace vx {

namespace recordstream {

namespace {

// Built-in type identifiers of the stream.
enum BuiltinType : int64_t {
    kBool = 1,
    kInt = 2,
    kUint = 3,
    kFloat = 4,
    kBytes = 5,
    kString = 6,
    kComplex = 7,
    kInterface = 8,
    kFirstDefinedType = 64,
};

// Field numbers of a definition record: which kind of type it defines.
enum WireKind : int {
    kArrayKind = 0,
    kSliceKind = 1,
    kStructKind = 2,
    kMapKind = 3,
    kSelfEncodedKind = 4,
    kBinaryMarshalerKind = 5,
    kTextMarshalerKind = 6,
};

constexpr std::string_view kStringMapTypeName = "map[string]string";
constexpr std::string_view kTimeTypeName = "Time";

// Nesting deeper than this only happens in hostile streams.
constexpr int kMaxDepth = 64;

// Starts from zlib's initial CRC value and folds each piece in, so an empty view returns that
// initial value.
uint32_t crc32Of(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; feed large inputs in pieces.
    while (!bytes.empty()) {
        // Caps each piece at 2^30 bytes so its length always fits zlib's uInt.
        const size_t piece = std::min<size_t>(bytes.size(), 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(piece));
        bytes.remove_prefix(piece);
    }
    return static_cast<uint32_t>(crc);
}

// Most significant byte first, into exactly four bytes at `out`.
void putBigEndian32(char* out, uint32_t value) {
    out[0] = static_cast<char>(value >> 24);
    out[1] = static_cast<char>(value >> 16);
    out[2] = static_cast<char>(value >> 8);
    out[3] = static_cast<char>(value);
}

// Reads the first four bytes as big-endian; callers must have checked that at least four are
// present.
uint32_t getBigEndian32(std::string_view bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

void WireEncoder::unsignedInt(uint64_t value) {
    // Values below 0x80 take one byte; 5 is written as 0x05.
    if (value < 0x80) {
        bytes_.push_back(static_cast<char>(value));
        return;
    }
    std::array<char, 8> big{};
    int count = 0;
    // count is the number of significant bytes, 1 to 8; for 300 it is 2.
    for (uint64_t rest = value; rest != 0; rest >>= 8) ++count;
    for (int i = 0; i < count; ++i) {
        // Stores the value most significant byte first, so 300 becomes 0x01 0x2C.
        big[static_cast<size_t>(count - 1 - i)] = static_cast<char>(value >> (8 * i));
    }
    // The prefix is 256 minus the count, from 0xFF for one byte down to 0xF8 for eight. Every
    // prefix is at least 0x80 and so cannot be confused with a one-byte value: 300 is written as
    // 0xFE 0x01 0x2C.
    bytes_.push_back(static_cast<char>(256 - count));
    bytes_.append(big.data(), static_cast<size_t>(count));
}

void WireEncoder::signedInt(int64_t value) {
    // Puts the sign in the low bit: n >= 0 becomes 2n and negative n becomes (~n)*2+1. So 3
    // becomes 6, -1 becomes 1 and -3 becomes 5, keeping small magnitudes short.
    const uint64_t folded =
        value < 0 ? (~static_cast<uint64_t>(value) << 1) | 1 : static_cast<uint64_t>(value) << 1;
    unsignedInt(folded);
}

void WireEncoder::text(std::string_view value) {
    // Unsigned length first, then the bytes unchanged.
    unsignedInt(value.size());
    bytes_.append(value);
}

void RecordWriter::enter(int field) {
    // Writes the gap from the previous field, not the field number. last_ starts at -1, so field 0
    // gives delta 1 and fields 0 then 2 give deltas 1 and 2. Callers write fields in ascending
    // order because delta 0 is the end marker.
    out_.unsignedInt(static_cast<uint64_t>(field - last_));
    last_ = field;
}

void RecordWriter::text(int field, std::string_view value) {
    // An omitted field leaves last_ unchanged, so the next present field's delta spans the gap.
    if (value.empty()) return;
    enter(field);
    out_.text(value);
}

void RecordWriter::integer(int field, int64_t value) {
    // Zero is omitted; the reader leaves an absent field as monostate, not 0.
    if (value == 0) return;
    enter(field);
    out_.signedInt(value);
}

void RecordWriter::boolean(int field, bool value) {
    if (!value) return;
    enter(field);
    out_.unsignedInt(1);
}

void RecordWriter::stringMap(int field, const StringMap& value) {
    // Maps are written even when empty: the count, then alternating key and value texts.
    enter(field);
    out_.unsignedInt(value.size());
    for (const auto& [key, element] : value) {
        out_.text(key);
        out_.text(element);
    }
}

Status RecordWriter::time(int field, const RecordTime& value) {
    // The time is encoded before enter(), so an encoding failure returns without writing any bytes
    // to the body.
    const std::string bytes = TRY(encodeRecordTime(value));
    enter(field);
    out_.text(bytes);
    return {};
}

namespace {

// A message is its unsigned length, then the signed type id, then the body, and the length covers
// the id bytes. Id -64 folds to 127, a single byte, so a 10-byte body gets length 11.
void appendMessage(WireEncoder& payload, int64_t typeId, std::string_view body) {
    WireEncoder idBytes;
    idBytes.signedInt(typeId);
    payload.unsignedInt(idBytes.bytes().size() + body.size());
    payload.raw(idBytes.bytes());
    payload.raw(body);
}

// Name at field 0 and id at field 1, each dropped when empty or zero, then the terminator.
void writeCommonPart(WireEncoder& out, std::string_view name, int64_t id) {
    RecordWriter common(out);
    common.text(0, name);
    common.integer(1, id);
    common.end();
}

// One definition message body: the kind's field number, then the kind's own record.
template <class WriteKind>
std::string definition(WireKind kind, std::string_view name, int64_t id, WriteKind writeKind) {
    // The outer record has a single field whose number is the kind. Its value is the kind's
    // record: the common part at field 0, then whatever writeKind adds, then its own terminator,
    // then the outer terminator.
    WireEncoder out;
    RecordWriter wire(out);
    wire.record(kind, [&](WireEncoder& body) {
        RecordWriter kindRecord(body);
        kindRecord.record(0, [&](WireEncoder& common) { writeCommonPart(common, name, id); });
        writeKind(kindRecord, body);
        kindRecord.end();
    });
    wire.end();
    return out.bytes();
}

// Numbers the defined types in the order a depth-first walk from the top record meets them.
class TypeNumbering {
  public:
    // Numbering happens entirely in the constructor, and the top record always gets 64.
    explicit TypeNumbering(const RecordType& top) { visit(top); }

    // The definition messages in ascending id order.
    std::string definitions() const {
        WireEncoder payload;
        // Ids are negated so the reader can tell definitions (negative) from the value message
        // (non-negative). order_ is already ascending because ids follow insertion position.
        for (const Defined& type : order_) appendMessage(payload, -type.id, definitionOf(type));
        return payload.bytes();
    }

    // Returns 0 for a record the walk never reached; for the top record it returns 64.
    int64_t idOf(const RecordType& record) const { return find(&record, {}); }

  private:
    struct Defined {
        int64_t id = 0;
        const RecordType* record = nullptr;  // null for the map and time types
        // Tells the shared map and time entries apart when record is null.
        std::string_view builtinName;
    };

    // Linear search matching on both pointer identity and name. 0 means absent, since defined ids
    // start at 64.
    int64_t find(const RecordType* record, std::string_view builtinName) const {
        for (const Defined& type : order_) {
            if (type.record == record && type.builtinName == builtinName) return type.id;
        }
        return 0;
    }

    void define(const RecordType* record, std::string_view builtinName) {
        // Each built-in name is defined once, however many fields use it.
        if (find(record, builtinName) != 0) return;
        // The id is 64 plus the position. For a top record whose fields are (Record A, StringMap),
        // where A has a Time field: top is 64, A is 65, Time is 66 and the map is 67.
        const int64_t id = kFirstDefinedType + static_cast<int64_t>(order_.size());
        order_.push_back({id, record, builtinName});
    }

    void visit(const RecordType& record) {
        // The record is defined before its fields are walked, so a type reached twice or through a
        // cycle is numbered only once.
        if (find(&record, {}) != 0) return;
        define(&record, {});
        for (const FieldType& field : record.fields) {
            if (field.kind == FieldKind::StringMap) define(nullptr, kStringMapTypeName);
            if (field.kind == FieldKind::Time) define(nullptr, kTimeTypeName);
            // Nested records are walked immediately, depth-first, before the top record's later
            // fields; field.record must be set for Record fields.
            if (field.kind == FieldKind::Record) visit(*field.record);
        }
    }

    // Scalar kinds use fixed built-in ids; map, time and record kinds use the id the walk
    // assigned.
    int64_t typeIdOf(const FieldType& field) const {
        switch (field.kind) {
            case FieldKind::Text:
                return kString;
            case FieldKind::Integer:
                return kInt;
            case FieldKind::Boolean:
                return kBool;
            case FieldKind::StringMap:
                return find(nullptr, kStringMapTypeName);
            case FieldKind::Time:
                return find(nullptr, kTimeTypeName);
            case FieldKind::Record:
                return find(field.record, {});
        }
        // Reached only for a kind value outside the enumerators.
        return kString;
    }

    std::string definitionOf(const Defined& type) const {
        if (type.record != nullptr) {
            return definition(kStructKind, type.record->name, type.id,
                              [&](RecordWriter& kindRecord, WireEncoder& body) {
                                  // Struct field 1 holds the field count, then one entry record
                                  // per local field in declaration order. The lambda's encoder and
                                  // `body` are the same encoder, because record() passes the
                                  // writer's own output.
                                  kindRecord.record(1, [&](WireEncoder&) {
                                      body.unsignedInt(type.record->fields.size());
                                      for (const FieldType& field : type.record->fields) {
                                          // Each entry is its own record with fresh delta
                                          // tracking: the name at 0 and the type id at 1.
                                          RecordWriter entry(body);
                                          entry.text(0, field.name);
                                          entry.integer(1, typeIdOf(field));
                                          entry.end();
                                      }
                                  });
                              });
        }
        if (type.builtinName == kStringMapTypeName) {
            return definition(kMapKind, type.builtinName, type.id,
                              [](RecordWriter& kindRecord, WireEncoder&) {
                                  // Key type at field 1 and element type at field 2, both the
                                  // string id.
                                  kindRecord.integer(1, kString);
                                  kindRecord.integer(2, kString);
                              });
        }
        // Time is defined as a self-encoded type with only a common part, so readers treat its
        // value as opaque length-prefixed bytes.
        return definition(kSelfEncodedKind, type.builtinName, type.id,
                          [](RecordWriter&, WireEncoder&) {});
    }

    std::vector<Defined> order_;
};

}  // namespace

// valueBody must already be a record body whose field numbers follow top.fields' order, since the
// definition of top lists its fields in that order. Definitions come first and the value message
// last.
std::string encodeStream(const RecordType& top, std::string_view valueBody) {
    const TypeNumbering numbering(top);
    WireEncoder payload;
    payload.raw(numbering.definitions());
    appendMessage(payload, numbering.idOf(top), valueBody);
    return payload.bytes();
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

Error streamError(std::string_view what) {
    return Error(std::string(what));
}

class WireDecoder {
  public:
    explicit WireDecoder(std::string_view bytes) : bytes_(bytes) {}

    bool atEnd() const { return bytes_.empty(); }
    size_t remaining() const { return bytes_.size(); }

    // Reverses WireEncoder::unsignedInt; every failure leaves a message and no partial value.
    Result<uint64_t> unsignedInt() {
        if (bytes_.empty()) return fail(streamError("unexpected end of input"));
        const auto first = static_cast<unsigned char>(bytes_.front());
        bytes_.remove_prefix(1);
        if (first < 0x80) return first;
        // Prefix 0xFF gives 1 and 0xF8 gives 8; prefixes 0x80 to 0xF7 give counts above 8 and are
        // rejected.
        const size_t count = 256 - first;
        if (count > 8) return fail(streamError("encoded unsigned integer too long"));
        if (bytes_.size() < count) return fail(streamError("unexpected end of input"));
        uint64_t value = 0;
        for (size_t i = 0; i < count; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes_[i]);
        bytes_.remove_prefix(count);
        return value;
    }

    Result<int64_t> signedInt() {
        const uint64_t u = TRY(unsignedInt());
        // Undoes the sign fold: 5 has its low bit set, so the result is ~2, which is -3; 6 gives
        // 3.
        return static_cast<int64_t>((u & 1) ? ~(u >> 1) : (u >> 1));
    }

    Result<std::string_view> bytes(uint64_t count) {
        // Returns a view into the decoder's input without copying, so it stays valid only as long
        // as that input.
        if (count > bytes_.size()) return fail(streamError("length exceeds the message"));
        const std::string_view taken = bytes_.substr(0, count);
        bytes_.remove_prefix(count);
        return taken;
    }

    // The length is checked against the remaining bytes before slicing.
    Result<std::string_view> text() { return bytes(TRY(unsignedInt())); }

  private:
    std::string_view bytes_;
};

// A type as a stream defines it.
struct WireType {
    WireKind kind = kStructKind;
    std::vector<std::pair<std::string, int64_t>> fields;  // records
    int64_t key = 0;                                      // maps
    int64_t elem = 0;                                     // maps, arrays and slices
};

using WireTypes = std::map<int64_t, WireType>;

// Reads the deltas of one record body and hands each field number to `readField`. Fields must
// stay below `fieldCount`; a 0 delta or the end of the input ends the body.
template <class ReadField>
Status readBody(WireDecoder& in, size_t fieldCount, ReadField readField) {
    // Starts at -1 so that a first delta of 1 means field 0, matching RecordWriter.
    int64_t field = -1;
    while (!in.atEnd()) {
        auto delta = TRY(in.unsignedInt());
        // A 0 delta ends the body early; running out of input without one also ends it
        // successfully.
        if (delta == 0) return {};
        // Checking delta against fieldCount first keeps the cast to int64 and the addition from
        // wrapping. With fieldCount 2 and field -1, delta 2 selects field 1, while delta 3 fails.
        if (delta > fieldCount ||
            static_cast<int64_t>(delta) + field >= static_cast<int64_t>(fieldCount)) {
            return fail(streamError("field number out of range"));
        }
        field += static_cast<int64_t>(delta);
        TRY(readField(static_cast<int>(field)));
    }
    return {};
}

// Reads a common part (name, id); only its presence matters to this reader.
Status skipCommonPart(WireDecoder& in) {
    // Field 0 is the name text and field 1 the signed id; both are read and discarded.
    return readBody(in, 2, [&](int field) -> Status {
        if (field == 0) {
            (void)TRY(in.text());
            return {};
        }
        (void)TRY(in.signedInt());
        return {};
    });
}

Result<WireType> readWireType(WireDecoder& in) {
    WireType type;
    int kinds = 0;
    // The outer body has seven possible fields, one per kind, and each present field's value is
    // that kind's record.
    TRY(readBody(in, 7, [&](int kind) -> Status {
        // Later kinds would overwrite type.kind, so the count is checked after the body.
        ++kinds;
        type.kind = static_cast<WireKind>(kind);
        switch (kind) {
            case kArrayKind:
                // Field 1 is the element type; any other non-common field is read as a signed
                // integer and dropped.
                return readBody(in, 3, [&](int field) -> Status {
                    if (field == 0) return skipCommonPart(in);
                    auto value = TRY(in.signedInt());
                    if (field == 1) type.elem = value;
                    return {};
                });
            case kSliceKind:
                // Only field 1 reaches here, and it is the element type.
                return readBody(in, 2, [&](int field) -> Status {
                    if (field == 0) return skipCommonPart(in);
                    auto value = TRY(in.signedInt());
                    type.elem = value;
                    return {};
                });
            case kStructKind:
                return readBody(in, 2, [&](int field) -> Status {
                    if (field == 0) return skipCommonPart(in);
                    // Field 1 holds the field count, then one entry record per field.
                    auto count = TRY(in.unsignedInt());
                    for (uint64_t i = 0; i < count; ++i) {
                        // Without this check an empty remainder would let readBody succeed count
                        // times and append empty entries, so a huge count would run unbounded.
                        if (in.atEnd()) return fail(streamError("unexpected end of input"));
                        std::pair<std::string, int64_t> entry;
                        // Name at part 0 and type id at part 1; a missing part leaves an empty
                        // name or id 0.
                        TRY(readBody(in, 2, [&](int part) -> Status {
                            if (part == 0) {
                                auto name = TRY(in.text());
                                entry.first = std::string(name);
                                return {};
                            }
                            auto id = TRY(in.signedInt());
                            entry.second = id;
                            return {};
                        }));
                        type.fields.push_back(std::move(entry));
                    }
                    return {};
                });
            case kMapKind:
                return readBody(in, 3, [&](int field) -> Status {
                    if (field == 0) return skipCommonPart(in);
                    auto value = TRY(in.signedInt());
                    (field == 1 ? type.key : type.elem) = value;
                    return {};
                });
            default:
                // The remaining kinds (self-encoded and both marshaler kinds) carry only a common
                // part at field 0.
                return readBody(in, 1, [&](int) { return skipCommonPart(in); });
        }
    }));
    // Rejects both an empty definition and one naming several kinds.
    if (kinds != 1) return fail(streamError("definition must describe exactly one type"));
    return type;
}

class PayloadReader {
  public:
    Status define(int64_t id, WireDecoder& message) {
        // Ids below 64 are reserved for the built-in types.
        if (id < kFirstDefinedType) return fail(streamError("definition of a built-in type id"));
        if (types_.count(id) != 0) return fail(streamError("duplicate type definition"));
        auto type = TRY(readWireType(message));
        // A definition must consume its whole message.
        if (!message.atEnd()) return fail(streamError("definition has trailing bytes"));
        types_.emplace(id, std::move(type));
        return {};
    }

    Result<DecodedRecord> readValue(int64_t id, WireDecoder& message, const RecordType& top) {
        const WireType* type = find(id);
        // The value must be of a defined struct type; a built-in id finds nothing.
        if (type == nullptr || type->kind != kStructKind) {
            return fail(streamError("value of a type that is not a defined record"));
        }
        DecodedRecord record;
        TRY(readRecord(message, *type, top, record, 0));
        return record;
    }

  private:
    const WireType* find(int64_t id) const {
        const auto found = types_.find(id);
        return found == types_.end() ? nullptr : &found->second;
    }

    // Whether a stream type can be read into a local field of the given kind.
    Status checkFits(int64_t streamType, const FieldType& local, int depth) const {
        // Null for built-in ids, which have no definition.
        const WireType* defined = find(streamType);
        const auto unfit = [&] {
            return fail(streamError(fmt::format("type mismatch for field {}", local.name)));
        };
        switch (local.kind) {
            case FieldKind::Text:
                // Scalars need the exact built-in id, so a stream Uint field never fits a local
                // Integer.
                return streamType == kString ? Status{} : unfit();
            case FieldKind::Integer:
                return streamType == kInt ? Status{} : unfit();
            case FieldKind::Boolean:
                return streamType == kBool ? Status{} : unfit();
            case FieldKind::StringMap:
                if (defined && defined->kind == kMapKind && defined->key == kString &&
                    defined->elem == kString) {
                    return {};
                }
                return unfit();
            case FieldKind::Time:
                // Any self-encoded definition is accepted here; the bytes themselves are checked
                // later by decodeRecordTime.
                return defined && defined->kind == kSelfEncodedKind ? Status{} : unfit();
            case FieldKind::Record:
                if (!defined || defined->kind != kStructKind) return unfit();
                // Checks the nested record's whole plan before any value is read. The depth
                // increment bounds self-referencing types, and the plan itself is discarded.
                return planRecord(*defined, *local.record, depth + 1).map([](auto) {});
        }
        return unfit();
    }

    // For each stream field, the index of the local field it fills, or -1 to drop it.
    Result<std::vector<int>> planRecord(const WireType& stream, const RecordType& local,
                                        int depth) const {
        if (depth > kMaxDepth) return fail(streamError("records nested too deeply"));
        std::vector<int> plan;
        bool anyMatch = false;
        for (const auto& [name, typeId] : stream.fields) {
            int match = -1;
            for (size_t i = 0; i < local.fields.size(); ++i) {
                // When local names repeat, the last matching local field wins.
                if (local.fields[i].name == name) match = static_cast<int>(i);
            }
            if (match >= 0) {
                TRY(checkFits(typeId, local.fields[static_cast<size_t>(match)], depth));
                anyMatch = true;
            }
            // One entry per stream field, so the plan is indexed by stream field number.
            plan.push_back(match);
        }
        // A record sharing no field names with the local type is rejected, including a stream
        // struct with no fields.
        if (!anyMatch) return fail(streamError("no stream field matches the record"));
        return plan;
    }

    Status readRecord(WireDecoder& in, const WireType& stream, const RecordType& local,
                      DecodedRecord& out, int depth) const {
        // Planning runs again for every record value, nested ones included, so every type check
        // precedes the body's bytes.
        auto plan = TRY(planRecord(stream, local, depth));
        // Local fields the stream never supplies stay monostate.
        out.fields.resize(local.fields.size());
        return readBody(in, stream.fields.size(), [&](int field) -> Status {
            const auto index = static_cast<size_t>(field);
            const int64_t typeId = stream.fields[index].second;
            // Stream-only fields are consumed by their stream type so the following fields stay
            // aligned.
            if (plan[index] < 0) return skip(in, typeId, depth + 1);
            const FieldType& target = local.fields[static_cast<size_t>(plan[index])];
            auto value = TRY(readLocal(in, typeId, target, depth + 1));
            out.fields[static_cast<size_t>(plan[index])] = std::move(value);
            return {};
        });
    }

    // Relies on checkFits having matched the stream type to the target kind, so each case reads
    // that kind's encoding directly.
    Result<DecodedValue> readLocal(WireDecoder& in, int64_t typeId, const FieldType& target,
                                   int depth) const {
        switch (target.kind) {
            case FieldKind::Text: {
                auto text = TRY(in.text());
                return DecodedValue(std::string(text));
            }
            case FieldKind::Integer: {
                auto number = TRY(in.signedInt());
                return DecodedValue(number);
            }
            case FieldKind::Boolean: {
                auto flag = TRY(in.unsignedInt());
                // Booleans are encoded as 0 or 1, and anything larger is rejected.
                if (flag > 1) return fail(streamError("invalid boolean"));
                return DecodedValue(flag == 1);
            }
            case FieldKind::StringMap: {
                auto count = TRY(in.unsignedInt());
                StringMap map;
                for (uint64_t i = 0; i < count; ++i) {
                    // Bounds the loop by the input; with duplicate keys, the later value wins.
                    if (in.atEnd()) return fail(streamError("unexpected end of input"));
                    auto key = TRY(in.text());
                    auto value = TRY(in.text());
                    map.insert_or_assign(std::string(key), std::string(value));
                }
                return DecodedValue(std::move(map));
            }
            case FieldKind::Time: {
                auto bytes = TRY(in.text());
                auto time = TRY(decodeRecordTime(bytes));
                return DecodedValue(time);
            }
            case FieldKind::Record: {
                auto nested = std::make_unique<DecodedRecord>();
                // find(typeId) is non-null here because checkFits already required a struct
                // definition for this id.
                TRY(readRecord(in, *find(typeId), *target.record, *nested, depth));
                return DecodedValue(std::move(nested));
            }
        }
        return fail(streamError("unknown field kind"));
    }

    // Reads and drops a value of a stream field that the local record lacks.
    Status skip(WireDecoder& in, int64_t typeId, int depth) const {
        // Caps recursion for deeply nested stream-only values.
        if (depth > kMaxDepth) return fail(streamError("values nested too deeply"));
        switch (typeId) {
            case kBool:
            case kInt:
            case kUint:
            case kFloat:
                // Each of these is one varint.
                return in.unsignedInt().map([](auto) {});
            case kBytes:
            case kString:
                return in.text().map([](auto) {});
            case kComplex:
                // A complex value is two varints.
                TRY(in.unsignedInt());
                return in.unsignedInt().map([](auto) {});
            default:
                break;
        }
        const WireType* type = find(typeId);
        // An unknown id fails because the length of its value cannot be known.
        if (type == nullptr)
            return fail(streamError(fmt::format("unsupported type id {}", typeId)));
        switch (type->kind) {
            case kStructKind:
                // Skips a struct field by field, using each field's stream type.
                return readBody(in, type->fields.size(), [&](int field) {
                    return skip(in, type->fields[static_cast<size_t>(field)].second, depth + 1);
                });
            case kMapKind:
            case kArrayKind:
            case kSliceKind: {
                // Maps, arrays and slices are a count followed by elements, and each map element
                // is preceded by its key.
                auto count = TRY(in.unsignedInt());
                for (uint64_t i = 0; i < count; ++i) {
                    if (in.atEnd()) return fail(streamError("unexpected end of input"));
                    if (type->kind == kMapKind) TRY(skip(in, type->key, depth + 1));
                    TRY(skip(in, type->elem, depth + 1));
                }
                return {};
            }
            default:
                // Other defined kinds are length-prefixed bytes.
                return in.text().map([](auto) {});
        }
    }

    WireTypes types_;
};

}  // namespace

Result<DecodedRecord> decodeStream(std::string_view payload, const RecordType& top) {
    if (payload.empty()) return fail(streamError("empty payload: end of input"));
    WireDecoder in(payload);
    PayloadReader reader;
    while (true) {
        // Each iteration needs another message; definitions alone are not a stream.
        if (in.atEnd()) return fail(streamError("unexpected end of input: no value message"));
        auto count = TRY(in.unsignedInt());
        // Gives a distinct error before bytes() repeats the same check.
        if (count > in.remaining()) return fail(streamError("unexpected end of input"));
        auto body = TRY(in.bytes(count));
        WireDecoder message(body);
        // The type id is the first thing in each message, and the body follows it.
        auto id = TRY(message.signedInt());
        if (id < 0) {
            // INT64_MIN has no positive negation.
            if (id == INT64_MIN) return fail(streamError("invalid type id"));
            TRY(reader.define(-id, message));
            continue;
        }
        // The first non-negative id is the value, and any bytes after its message are not read.
        return reader.readValue(id, message, top);
    }
}

// ---------------------------------------------------------------------------------------------
// Container

Result<std::string> sealContainer(std::string_view magic, std::string_view payload) {
    // The length field holds only 32 bits.
    if (payload.size() > UINT32_MAX) return fail("record too large");
    // Sized exactly as magic plus a 4-byte length, the payload and a 4-byte CRC; a 4-byte magic
    // and a 10-byte payload give 22 bytes.
    std::string file(magic.size() + 8 + payload.size(), '\0');
    std::memcpy(file.data(), magic.data(), magic.size());
    char* cursor = file.data() + magic.size();
    putBigEndian32(cursor, static_cast<uint32_t>(payload.size()));
    std::memcpy(cursor + 4, payload.data(), payload.size());
    putBigEndian32(cursor + 4 + payload.size(), crc32Of(payload));
    return file;
}

Result<std::string_view> openContainer(std::string_view magic, std::string_view bytes) {
    const size_t overhead = magic.size() + 8;
    if (bytes.size() < overhead) return fail("invalid data: too short");
    if (bytes.substr(0, magic.size()) != magic) return fail("invalid magic number");
    // Kept in 64 bits so that overhead plus length cannot wrap.
    const uint64_t length = getBigEndian32(bytes.substr(magic.size(), 4));
    // Fails only when bytes are missing; bytes after the CRC are ignored.
    if (overhead + length > bytes.size()) return fail("invalid data: incomplete");
    const std::string_view payload = bytes.substr(magic.size() + 4, length);
    // The CRC covers the payload only, not the magic or the length.
    if (crc32Of(payload) != getBigEndian32(bytes.substr(magic.size() + 4 + length, 4))) {
        return fail("CRC32 verification failed");
    }
    // The result is a view into `bytes` and must not outlive it.
    return payload;
}

}  // namespace recordstream

}  // namespace vx

#include "handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <zlib.h>

#include "logger.hpp"
#include "util.hpp"

namespace {

constexpr std::string_view kMagic = "KVRO";
constexpr size_t kContainerOverhead = 12;

// Built-in type identifiers of the record stream.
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

// Identifiers this writer gives its types, in the order the depth-first walk meets them.
enum DefinedType : int64_t {
    kInstallHandoffType = 64,
    kStringMapType = 65,
    kConfigType = 66,
    kDBConfigType = 67,
    kInstallAdminType = 68,
    kRedisConfigType = 69,
    kTimeType = 70,
};

// Field numbers of a definition record.
enum WireKind : int {
    kArrayKind = 0,
    kSliceKind = 1,
    kStructKind = 2,
    kMapKind = 3,
    kSelfEncodedKind = 4,
    kBinaryMarshalerKind = 5,
    kTextMarshalerKind = 6,
};

// Nesting deeper than this only happens in hostile streams.
constexpr int kMaxDepth = 64;

uint32_t crc32Of(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; feed large inputs in pieces.
    while (!bytes.empty()) {
        const size_t piece = std::min<size_t>(bytes.size(), 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(piece));
        bytes.remove_prefix(piece);
    }
    return static_cast<uint32_t>(crc);
}

void putBigEndian32(char* out, uint32_t value) {
    out[0] = static_cast<char>(value >> 24);
    out[1] = static_cast<char>(value >> 16);
    out[2] = static_cast<char>(value >> 8);
    out[3] = static_cast<char>(value);
}

uint32_t getBigEndian32(std::string_view bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// ---------------------------------------------------------------------------------------------
// Writing

class StreamWriter {
  public:
    void unsignedInt(uint64_t value) {
        if (value < 0x80) {
            bytes_.push_back(static_cast<char>(value));
            return;
        }
        std::array<char, 8> big{};
        int count = 0;
        for (uint64_t rest = value; rest != 0; rest >>= 8) ++count;
        for (int i = 0; i < count; ++i) {
            big[static_cast<size_t>(count - 1 - i)] = static_cast<char>(value >> (8 * i));
        }
        bytes_.push_back(static_cast<char>(256 - count));
        bytes_.append(big.data(), static_cast<size_t>(count));
    }

    void signedInt(int64_t value) {
        const uint64_t folded = value < 0 ? (~static_cast<uint64_t>(value) << 1) | 1
                                          : static_cast<uint64_t>(value) << 1;
        unsignedInt(folded);
    }

    void text(std::string_view value) {
        unsignedInt(value.size());
        bytes_.append(value);
    }

    void raw(std::string_view value) { bytes_.append(value); }

    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// Writes the (delta, value) pairs of one record body; empty values are left out.
class RecordWriter {
  public:
    explicit RecordWriter(StreamWriter& out) : out_(out) {}

    void text(int field, std::string_view value) {
        if (value.empty()) return;
        enter(field);
        out_.text(value);
    }
    void integer(int field, int64_t value) {
        if (value == 0) return;
        enter(field);
        out_.signedInt(value);
    }
    void boolean(int field, bool value) {
        if (!value) return;
        enter(field);
        out_.unsignedInt(1);
    }
    // Nested records are always written, even when every field is empty.
    template <class WriteBody>
    void record(int field, WriteBody writeBody) {
        enter(field);
        writeBody(out_);
    }
    void enter(int field) {
        out_.unsignedInt(static_cast<uint64_t>(field - last_));
        last_ = field;
    }
    void end() { out_.unsignedInt(0); }

  private:
    StreamWriter& out_;
    int last_ = -1;
};

void appendMessage(StreamWriter& payload, int64_t typeId, std::string_view body) {
    StreamWriter idBytes;
    idBytes.signedInt(typeId);
    payload.unsignedInt(idBytes.bytes().size() + body.size());
    payload.raw(idBytes.bytes());
    payload.raw(body);
}

void writeCommonPart(StreamWriter& out, std::string_view name, int64_t id) {
    RecordWriter common(out);
    common.text(0, name);
    common.integer(1, id);
    common.end();
}

struct FieldDefinition {
    std::string_view name;
    int64_t typeId;
};

std::string recordDefinition(std::string_view name, int64_t id,
                             std::initializer_list<FieldDefinition> fields) {
    StreamWriter out;
    RecordWriter wire(out);
    wire.record(kStructKind, [&](StreamWriter& body) {
        RecordWriter structType(body);
        structType.record(0, [&](StreamWriter& common) { writeCommonPart(common, name, id); });
        structType.enter(1);
        body.unsignedInt(fields.size());
        for (const auto& field : fields) {
            RecordWriter entry(body);
            entry.text(0, field.name);
            entry.integer(1, field.typeId);
            entry.end();
        }
        structType.end();
    });
    wire.end();
    return out.bytes();
}

std::string mapDefinition(std::string_view name, int64_t id, int64_t key, int64_t elem) {
    StreamWriter out;
    RecordWriter wire(out);
    wire.record(kMapKind, [&](StreamWriter& body) {
        RecordWriter mapType(body);
        mapType.record(0, [&](StreamWriter& common) { writeCommonPart(common, name, id); });
        mapType.integer(1, key);
        mapType.integer(2, elem);
        mapType.end();
    });
    wire.end();
    return out.bytes();
}

std::string selfEncodedDefinition(std::string_view name, int64_t id) {
    StreamWriter out;
    RecordWriter wire(out);
    wire.record(kSelfEncodedKind, [&](StreamWriter& body) {
        RecordWriter selfType(body);
        selfType.record(0, [&](StreamWriter& common) { writeCommonPart(common, name, id); });
        selfType.end();
    });
    wire.end();
    return out.bytes();
}

// The seven definition messages every handoff file starts with.
const std::string& definitionMessages() {
    static const std::string messages = [] {
        StreamWriter payload;
        auto define = [&](int64_t id, const std::string& body) {
            appendMessage(payload, -id, body);
        };
        define(kInstallHandoffType, recordDefinition("InstallHandoff", kInstallHandoffType,
                                                     {{"AccessKey", kString},
                                                      {"AppID", kString},
                                                      {"Components", kStringMapType},
                                                      {"Config", kConfigType},
                                                      {"Configured", kBool},
                                                      {"InstalledAt", kTimeType},
                                                      {"InitialAdmin", kInstallAdminType},
                                                      {"SecretKey", kString},
                                                      {"ServerURL", kString},
                                                      {"Version", kString}}));
        define(kStringMapType,
               mapDefinition("map[string]string", kStringMapType, kString, kString));
        define(kConfigType, recordDefinition("Config", kConfigType,
                                             {{"AccessKey", kString},
                                              {"AppAddr", kString},
                                              {"AppID", kString},
                                              {"AppTZ", kString},
                                              {"DB", kDBConfigType},
                                              {"MQTTAddr", kString},
                                              {"Admin", kInstallAdminType},
                                              {"Redis", kRedisConfigType},
                                              {"SecretKey", kString},
                                              {"ServerURL", kString},
                                              {"TargetDir", kString}}));
        define(kDBConfigType, recordDefinition("DBConfig", kDBConfigType,
                                               {{"Host", kString},
                                                {"MigrationsTable", kString},
                                                {"Name", kString},
                                                {"Password", kString},
                                                {"Port", kInt},
                                                {"Prefix", kString},
                                                {"Schema", kString},
                                                {"SSLMode", kString},
                                                {"Username", kString}}));
        define(kInstallAdminType,
               recordDefinition("InstallAdmin", kInstallAdminType,
                                {{"Name", kString}, {"Password", kString}, {"Username", kString}}));
        define(kRedisConfigType, recordDefinition("RedisConfig", kRedisConfigType,
                                                  {{"Database", kInt},
                                                   {"Host", kString},
                                                   {"Password", kString},
                                                   {"Port", kInt},
                                                   {"Username", kString}}));
        define(kTimeType, selfEncodedDefinition("Time", kTimeType));
        return payload.bytes();
    }();
    return messages;
}

void writeAdmin(StreamWriter& out, const InstallAdmin& admin) {
    RecordWriter record(out);
    record.text(0, admin.Name);
    record.text(1, admin.Password);
    record.text(2, admin.Username);
    record.end();
}

void writeDB(StreamWriter& out, const DBConfig& db) {
    RecordWriter record(out);
    record.text(0, db.Host);
    record.text(1, db.MigrationsTable);
    record.text(2, db.Name);
    record.text(3, db.Password);
    record.integer(4, db.Port);
    record.text(5, db.Prefix);
    record.text(6, db.Schema);
    record.text(7, db.SSLMode);
    record.text(8, db.Username);
    record.end();
}

void writeRedis(StreamWriter& out, const RedisConfig& redis) {
    RecordWriter record(out);
    record.integer(0, redis.Database);
    record.text(1, redis.Host);
    record.text(2, redis.Password);
    record.integer(3, redis.Port);
    record.text(4, redis.Username);
    record.end();
}

void writeConfig(StreamWriter& out, const Config& config) {
    RecordWriter record(out);
    record.text(0, config.AccessKey);
    record.text(1, config.AppAddr);
    record.text(2, config.AppID);
    record.text(3, config.AppTZ);
    record.record(4, [&](StreamWriter& body) { writeDB(body, config.DB); });
    record.text(5, config.MQTTAddr);
    record.record(6, [&](StreamWriter& body) { writeAdmin(body, config.Admin); });
    record.record(7, [&](StreamWriter& body) { writeRedis(body, config.Redis); });
    record.text(8, config.SecretKey);
    record.text(9, config.ServerURL);
    record.text(10, config.TargetDir);
    record.end();
}

Result<std::string> timeBytes(const HandoffTime& time) {
    int16_t minutes = -1;
    int8_t seconds = 0;
    bool withSeconds = false;
    if (!time.utc) {
        const int32_t wholeMinutes = time.offsetSeconds / 60;
        if (wholeMinutes < -32768 || wholeMinutes == -1 || wholeMinutes > 32767) {
            return fail("Time.MarshalBinary: unexpected zone offset");
        }
        minutes = static_cast<int16_t>(wholeMinutes);
        seconds = static_cast<int8_t>(time.offsetSeconds % 60);
        withSeconds = seconds != 0;
    }
    std::string bytes;
    bytes.push_back(static_cast<char>(withSeconds ? 2 : 1));
    const auto secs = static_cast<uint64_t>(time.secondsSinceYearOne);
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(secs >> shift));
    char nanos[4];
    putBigEndian32(nanos, static_cast<uint32_t>(time.nanoseconds));
    bytes.append(nanos, 4);
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(minutes) >> 8));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(minutes)));
    if (withSeconds) bytes.push_back(static_cast<char>(seconds));
    return bytes;
}

Result<std::string> valueMessageBody(const InstallHandoff& record) {
    StreamWriter out;
    RecordWriter fields(out);
    fields.text(0, record.AccessKey);
    fields.text(1, record.AppID);
    if (record.Components) {
        fields.enter(2);
        out.unsignedInt(record.Components->size());
        for (const auto& [key, value] : *record.Components) {
            out.text(key);
            out.text(value);
        }
    }
    fields.record(3, [&](StreamWriter& body) { writeConfig(body, record.Config); });
    fields.boolean(4, record.Configured);
    if (record.InstalledAt) {
        auto bytes = timeBytes(*record.InstalledAt);
        if (!bytes) return fail(bytes.error());
        fields.enter(5);
        out.text(*bytes);
    }
    fields.record(6, [&](StreamWriter& body) { writeAdmin(body, record.InitialAdmin); });
    fields.text(7, record.SecretKey);
    fields.text(8, record.ServerURL);
    fields.text(9, record.Version);
    fields.end();
    return out.bytes();
}

// ---------------------------------------------------------------------------------------------
// Reading

Error streamError(std::string_view what) {
    return Error(fmt::format("handoff: {}", what));
}

class StreamReader {
  public:
    explicit StreamReader(std::string_view bytes) : bytes_(bytes) {}

    bool atEnd() const { return bytes_.empty(); }
    size_t remaining() const { return bytes_.size(); }

    Result<uint64_t> unsignedInt() {
        if (bytes_.empty()) return fail(streamError("unexpected end of input"));
        const auto first = static_cast<unsigned char>(bytes_.front());
        bytes_.remove_prefix(1);
        if (first < 0x80) return first;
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
        auto folded = unsignedInt();
        if (!folded) return fail(folded.error());
        const uint64_t u = *folded;
        return static_cast<int64_t>((u & 1) ? ~(u >> 1) : (u >> 1));
    }

    Result<std::string_view> bytes(uint64_t count) {
        if (count > bytes_.size()) return fail(streamError("length exceeds the message"));
        const std::string_view taken = bytes_.substr(0, count);
        bytes_.remove_prefix(count);
        return taken;
    }

    Result<std::string_view> text() {
        auto count = unsignedInt();
        if (!count) return fail(count.error());
        return bytes(*count);
    }

  private:
    std::string_view bytes_;
};

#define READ_OR_FAIL(name, expr)                            \
    auto name##Result_ = (expr);                            \
    if (!name##Result_) return fail(name##Result_.error()); \
    auto name = std::move(*name##Result_)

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
Status readBody(StreamReader& in, size_t fieldCount, ReadField readField) {
    int64_t field = -1;
    while (!in.atEnd()) {
        READ_OR_FAIL(delta, in.unsignedInt());
        if (delta == 0) return {};
        if (delta > fieldCount ||
            static_cast<int64_t>(delta) + field >= static_cast<int64_t>(fieldCount)) {
            return fail(streamError("field number out of range"));
        }
        field += static_cast<int64_t>(delta);
        TRY_STATUS(readField(static_cast<int>(field)));
    }
    return {};
}

// Reads a common part (name, id); only its presence matters to this reader.
Status skipCommonPart(StreamReader& in) {
    return readBody(in, 2, [&](int field) -> Status {
        if (field == 0) {
            READ_OR_FAIL(name, in.text());
            (void)name;
            return {};
        }
        READ_OR_FAIL(id, in.signedInt());
        (void)id;
        return {};
    });
}

Result<WireType> readWireType(StreamReader& in) {
    WireType type;
    int kinds = 0;
    TRY_STATUS(readBody(in, 7, [&](int kind) -> Status {
        ++kinds;
        type.kind = static_cast<WireKind>(kind);
        switch (kind) {
            case kArrayKind:
                return readBody(in, 3, [&](int field) -> Status {
                    if (field == 0) return skipCommonPart(in);
                    READ_OR_FAIL(value, in.signedInt());
                    if (field == 1) type.elem = value;
                    return {};
                });
            case kSliceKind:
                return readBody(in, 2, [&](int field) -> Status {
                    if (field == 0) return skipCommonPart(in);
                    READ_OR_FAIL(value, in.signedInt());
                    type.elem = value;
                    return {};
                });
            case kStructKind:
                return readBody(in, 2, [&](int field) -> Status {
                    if (field == 0) return skipCommonPart(in);
                    READ_OR_FAIL(count, in.unsignedInt());
                    for (uint64_t i = 0; i < count; ++i) {
                        if (in.atEnd()) return fail(streamError("unexpected end of input"));
                        std::pair<std::string, int64_t> entry;
                        TRY_STATUS(readBody(in, 2, [&](int part) -> Status {
                            if (part == 0) {
                                READ_OR_FAIL(name, in.text());
                                entry.first = std::string(name);
                                return {};
                            }
                            READ_OR_FAIL(id, in.signedInt());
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
                    READ_OR_FAIL(value, in.signedInt());
                    (field == 1 ? type.key : type.elem) = value;
                    return {};
                });
            default:
                return readBody(in, 1, [&](int) { return skipCommonPart(in); });
        }
    }));
    if (kinds != 1) return fail(streamError("definition must describe exactly one type"));
    return type;
}

// The local records, described by field names and kinds, for matching stream fields by name.
enum class LocalKind { Text, Integer, Boolean, StringMap, Record, Time };

struct LocalRecord;
struct LocalField {
    std::string_view name;
    LocalKind kind;
    const LocalRecord* record = nullptr;
};
struct LocalRecord {
    std::vector<LocalField> fields;
};

const LocalRecord kAdminRecord{
    {{"Name", LocalKind::Text}, {"Password", LocalKind::Text}, {"Username", LocalKind::Text}}};
const LocalRecord kDBRecord{{{"Host", LocalKind::Text},
                             {"MigrationsTable", LocalKind::Text},
                             {"Name", LocalKind::Text},
                             {"Password", LocalKind::Text},
                             {"Port", LocalKind::Integer},
                             {"Prefix", LocalKind::Text},
                             {"Schema", LocalKind::Text},
                             {"SSLMode", LocalKind::Text},
                             {"Username", LocalKind::Text}}};
const LocalRecord kRedisRecord{{{"Database", LocalKind::Integer},
                                {"Host", LocalKind::Text},
                                {"Password", LocalKind::Text},
                                {"Port", LocalKind::Integer},
                                {"Username", LocalKind::Text}}};
const LocalRecord kConfigRecord{{{"AccessKey", LocalKind::Text},
                                 {"AppAddr", LocalKind::Text},
                                 {"AppID", LocalKind::Text},
                                 {"AppTZ", LocalKind::Text},
                                 {"DB", LocalKind::Record, &kDBRecord},
                                 {"MQTTAddr", LocalKind::Text},
                                 {"Admin", LocalKind::Record, &kAdminRecord},
                                 {"Redis", LocalKind::Record, &kRedisRecord},
                                 {"SecretKey", LocalKind::Text},
                                 {"ServerURL", LocalKind::Text},
                                 {"TargetDir", LocalKind::Text}}};
const LocalRecord kHandoffRecord{{{"AccessKey", LocalKind::Text},
                                  {"AppID", LocalKind::Text},
                                  {"Components", LocalKind::StringMap},
                                  {"Config", LocalKind::Record, &kConfigRecord},
                                  {"Configured", LocalKind::Boolean},
                                  {"InstalledAt", LocalKind::Time},
                                  {"InitialAdmin", LocalKind::Record, &kAdminRecord},
                                  {"SecretKey", LocalKind::Text},
                                  {"ServerURL", LocalKind::Text},
                                  {"Version", LocalKind::Text}}};

// Values read from a stream record, by local field name; nested records by pointer.
struct DecodedRecord;
using DecodedValue = std::variant<std::string, int64_t, bool, ComponentVersions, HandoffTime,
                                  std::unique_ptr<DecodedRecord>>;
struct DecodedRecord {
    std::map<std::string, DecodedValue, std::less<>> fields;
};

class PayloadReader {
  public:
    Status define(int64_t id, StreamReader& message) {
        if (id < kFirstDefinedType) return fail(streamError("definition of a built-in type id"));
        if (types_.count(id) != 0) return fail(streamError("duplicate type definition"));
        READ_OR_FAIL(type, readWireType(message));
        if (!message.atEnd()) return fail(streamError("definition has trailing bytes"));
        types_.emplace(id, std::move(type));
        return {};
    }

    Result<DecodedRecord> readValue(int64_t id, StreamReader& message) {
        const WireType* type = find(id);
        if (type == nullptr || type->kind != kStructKind) {
            return fail(streamError("value of a type that is not a defined record"));
        }
        DecodedRecord record;
        TRY_STATUS(readRecord(message, *type, kHandoffRecord, record, 0));
        return record;
    }

  private:
    const WireType* find(int64_t id) const {
        const auto found = types_.find(id);
        return found == types_.end() ? nullptr : &found->second;
    }

    // Whether a stream type can be read into a local field of the given kind.
    Status checkFits(int64_t streamType, const LocalField& local, int depth) const {
        const WireType* defined = find(streamType);
        const auto unfit = [&] {
            return fail(streamError(fmt::format("type mismatch for field {}", local.name)));
        };
        switch (local.kind) {
            case LocalKind::Text:
                return streamType == kString ? Status{} : unfit();
            case LocalKind::Integer:
                return streamType == kInt ? Status{} : unfit();
            case LocalKind::Boolean:
                return streamType == kBool ? Status{} : unfit();
            case LocalKind::StringMap:
                if (defined && defined->kind == kMapKind && defined->key == kString &&
                    defined->elem == kString) {
                    return {};
                }
                return unfit();
            case LocalKind::Time:
                return defined && defined->kind == kSelfEncodedKind ? Status{} : unfit();
            case LocalKind::Record:
                if (!defined || defined->kind != kStructKind) return unfit();
                return planRecord(*defined, *local.record, depth + 1).map([](auto) {});
        }
        return unfit();
    }

    // For each stream field, the index of the local field it fills, or -1 to drop it.
    Result<std::vector<int>> planRecord(const WireType& stream, const LocalRecord& local,
                                        int depth) const {
        if (depth > kMaxDepth) return fail(streamError("records nested too deeply"));
        std::vector<int> plan;
        bool anyMatch = false;
        for (const auto& [name, typeId] : stream.fields) {
            int match = -1;
            for (size_t i = 0; i < local.fields.size(); ++i) {
                if (local.fields[i].name == name) match = static_cast<int>(i);
            }
            if (match >= 0) {
                TRY_STATUS(checkFits(typeId, local.fields[static_cast<size_t>(match)], depth));
                anyMatch = true;
            }
            plan.push_back(match);
        }
        if (!anyMatch) return fail(streamError("no stream field matches the record"));
        return plan;
    }

    Status readRecord(StreamReader& in, const WireType& stream, const LocalRecord& local,
                      DecodedRecord& out, int depth) const {
        READ_OR_FAIL(plan, planRecord(stream, local, depth));
        return readBody(in, stream.fields.size(), [&](int field) -> Status {
            const auto index = static_cast<size_t>(field);
            const int64_t typeId = stream.fields[index].second;
            if (plan[index] < 0) return skip(in, typeId, depth + 1);
            const LocalField& target = local.fields[static_cast<size_t>(plan[index])];
            READ_OR_FAIL(value, readLocal(in, typeId, target, depth + 1));
            out.fields.insert_or_assign(std::string(target.name), std::move(value));
            return {};
        });
    }

    Result<DecodedValue> readLocal(StreamReader& in, int64_t typeId, const LocalField& target,
                                   int depth) const {
        switch (target.kind) {
            case LocalKind::Text: {
                READ_OR_FAIL(text, in.text());
                return DecodedValue(std::string(text));
            }
            case LocalKind::Integer: {
                READ_OR_FAIL(number, in.signedInt());
                return DecodedValue(number);
            }
            case LocalKind::Boolean: {
                READ_OR_FAIL(flag, in.unsignedInt());
                if (flag > 1) return fail(streamError("invalid boolean"));
                return DecodedValue(flag == 1);
            }
            case LocalKind::StringMap: {
                READ_OR_FAIL(count, in.unsignedInt());
                ComponentVersions map;
                for (uint64_t i = 0; i < count; ++i) {
                    if (in.atEnd()) return fail(streamError("unexpected end of input"));
                    READ_OR_FAIL(key, in.text());
                    READ_OR_FAIL(value, in.text());
                    map.insert_or_assign(std::string(key), std::string(value));
                }
                return DecodedValue(std::move(map));
            }
            case LocalKind::Time: {
                READ_OR_FAIL(bytes, in.text());
                READ_OR_FAIL(time, readTime(bytes));
                return DecodedValue(time);
            }
            case LocalKind::Record: {
                auto nested = std::make_unique<DecodedRecord>();
                TRY_STATUS(readRecord(in, *find(typeId), *target.record, *nested, depth));
                return DecodedValue(std::move(nested));
            }
        }
        return fail(streamError("unknown field kind"));
    }

    static Result<HandoffTime> readTime(std::string_view bytes) {
        if (bytes.empty()) return fail(streamError("empty time value"));
        const int version = bytes[0];
        if (!((version == 1 && bytes.size() == 15) || (version == 2 && bytes.size() == 16))) {
            return fail(streamError("invalid time encoding"));
        }
        HandoffTime time;
        uint64_t seconds = 0;
        for (size_t i = 1; i < 9; ++i)
            seconds = (seconds << 8) | static_cast<unsigned char>(bytes[i]);
        time.secondsSinceYearOne = static_cast<int64_t>(seconds);
        time.nanoseconds = static_cast<int32_t>(getBigEndian32(bytes.substr(9, 4)));
        const auto minutes = static_cast<int16_t>((static_cast<unsigned char>(bytes[13]) << 8) |
                                                  static_cast<unsigned char>(bytes[14]));
        int32_t offset = minutes * 60;
        if (version == 2) offset += static_cast<int8_t>(bytes[15]);
        if (offset == -60) {
            time.utc = true;
        } else {
            time.offsetSeconds = offset;
        }
        return time;
    }

    // Reads and drops a value of a stream field that the local record lacks.
    Status skip(StreamReader& in, int64_t typeId, int depth) const {
        if (depth > kMaxDepth) return fail(streamError("values nested too deeply"));
        switch (typeId) {
            case kBool:
            case kInt:
            case kUint:
            case kFloat:
                return in.unsignedInt().map([](auto) {});
            case kBytes:
            case kString:
                return in.text().map([](auto) {});
            case kComplex:
                TRY_STATUS(in.unsignedInt());
                return in.unsignedInt().map([](auto) {});
            default:
                break;
        }
        const WireType* type = find(typeId);
        if (type == nullptr)
            return fail(streamError(fmt::format("unsupported type id {}", typeId)));
        switch (type->kind) {
            case kStructKind:
                return readBody(in, type->fields.size(), [&](int field) {
                    return skip(in, type->fields[static_cast<size_t>(field)].second, depth + 1);
                });
            case kMapKind:
            case kArrayKind:
            case kSliceKind: {
                READ_OR_FAIL(count, in.unsignedInt());
                for (uint64_t i = 0; i < count; ++i) {
                    if (in.atEnd()) return fail(streamError("unexpected end of input"));
                    if (type->kind == kMapKind) TRY_STATUS(skip(in, type->key, depth + 1));
                    TRY_STATUS(skip(in, type->elem, depth + 1));
                }
                return {};
            }
            default:
                return in.text().map([](auto) {});
        }
    }

    WireTypes types_;
};

// Copies decoded values into the record; the kinds were checked against the stream already.
void take(const DecodedRecord& from, std::string_view name, std::string& to) {
    if (auto found = from.fields.find(name); found != from.fields.end()) {
        to = std::get<std::string>(found->second);
    }
}
void take(const DecodedRecord& from, std::string_view name, int64_t& to) {
    if (auto found = from.fields.find(name); found != from.fields.end()) {
        to = std::get<int64_t>(found->second);
    }
}
void take(const DecodedRecord& from, std::string_view name, bool& to) {
    if (auto found = from.fields.find(name); found != from.fields.end()) {
        to = std::get<bool>(found->second);
    }
}
const DecodedRecord* nestedRecord(const DecodedRecord& from, std::string_view name) {
    auto found = from.fields.find(name);
    if (found == from.fields.end()) return nullptr;
    return std::get<std::unique_ptr<DecodedRecord>>(found->second).get();
}

void takeAdmin(const DecodedRecord* from, InstallAdmin& to) {
    if (from == nullptr) return;
    take(*from, "Name", to.Name);
    take(*from, "Password", to.Password);
    take(*from, "Username", to.Username);
}

void takeConfig(const DecodedRecord* from, Config& to) {
    if (from == nullptr) return;
    take(*from, "AccessKey", to.AccessKey);
    take(*from, "AppAddr", to.AppAddr);
    take(*from, "AppID", to.AppID);
    take(*from, "AppTZ", to.AppTZ);
    if (const DecodedRecord* db = nestedRecord(*from, "DB")) {
        take(*db, "Host", to.DB.Host);
        take(*db, "MigrationsTable", to.DB.MigrationsTable);
        take(*db, "Name", to.DB.Name);
        take(*db, "Password", to.DB.Password);
        take(*db, "Port", to.DB.Port);
        take(*db, "Prefix", to.DB.Prefix);
        take(*db, "Schema", to.DB.Schema);
        take(*db, "SSLMode", to.DB.SSLMode);
        take(*db, "Username", to.DB.Username);
    }
    take(*from, "MQTTAddr", to.MQTTAddr);
    takeAdmin(nestedRecord(*from, "Admin"), to.Admin);
    if (const DecodedRecord* redis = nestedRecord(*from, "Redis")) {
        take(*redis, "Database", to.Redis.Database);
        take(*redis, "Host", to.Redis.Host);
        take(*redis, "Password", to.Redis.Password);
        take(*redis, "Port", to.Redis.Port);
        take(*redis, "Username", to.Redis.Username);
    }
    take(*from, "SecretKey", to.SecretKey);
    take(*from, "ServerURL", to.ServerURL);
    take(*from, "TargetDir", to.TargetDir);
}

InstallHandoff toHandoff(const DecodedRecord& from) {
    InstallHandoff record;
    take(from, "AccessKey", record.AccessKey);
    take(from, "AppID", record.AppID);
    if (auto found = from.fields.find("Components"); found != from.fields.end()) {
        record.Components = std::get<ComponentVersions>(found->second);
    }
    takeConfig(nestedRecord(from, "Config"), record.Config);
    take(from, "Configured", record.Configured);
    if (auto found = from.fields.find("InstalledAt"); found != from.fields.end()) {
        record.InstalledAt = std::get<HandoffTime>(found->second);
    }
    takeAdmin(nestedRecord(from, "InitialAdmin"), record.InitialAdmin);
    take(from, "SecretKey", record.SecretKey);
    take(from, "ServerURL", record.ServerURL);
    take(from, "Version", record.Version);
    return record;
}

Result<InstallHandoff> readPayload(std::string_view payload) {
    if (payload.empty()) return fail(streamError("empty payload: end of input"));
    StreamReader in(payload);
    PayloadReader reader;
    while (true) {
        if (in.atEnd()) return fail(streamError("unexpected end of input: no value message"));
        READ_OR_FAIL(count, in.unsignedInt());
        if (count > in.remaining()) return fail(streamError("unexpected end of input"));
        READ_OR_FAIL(body, in.bytes(count));
        StreamReader message(body);
        READ_OR_FAIL(id, message.signedInt());
        if (id < 0) {
            if (id == INT64_MIN) return fail(streamError("invalid type id"));
            TRY_STATUS(reader.define(-id, message));
            continue;
        }
        READ_OR_FAIL(decoded, reader.readValue(id, message));
        return toHandoff(decoded);
    }
}

}  // namespace

HandoffTime localNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    HandoffTime time;
    time.secondsSinceYearOne = now.tv_sec + HandoffTime::kUnixEpochSecondsSinceYearOne;
    time.nanoseconds = static_cast<int32_t>(now.tv_nsec);
    time.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
    return time;
}

Result<std::string> encodeInstallHandoff(const InstallHandoff& record) {
    auto body = valueMessageBody(record);
    if (!body) return fail(body.error());
    StreamWriter payload;
    payload.raw(definitionMessages());
    appendMessage(payload, kInstallHandoffType, *body);
    const std::string& bytes = payload.bytes();
    if (bytes.size() > UINT32_MAX) return fail("handoff: record too large");

    std::string file(kContainerOverhead + bytes.size(), '\0');
    std::memcpy(file.data(), kMagic.data(), kMagic.size());
    putBigEndian32(file.data() + 4, static_cast<uint32_t>(bytes.size()));
    std::memcpy(file.data() + 8, bytes.data(), bytes.size());
    putBigEndian32(file.data() + 8 + bytes.size(), crc32Of(bytes));
    return file;
}

Status decodeInstallHandoff(std::string_view bytes, InstallHandoff& destination) {
    if (bytes.size() < kContainerOverhead) return fail("invalid data: too short");
    if (bytes.substr(0, 4) != kMagic) return fail("invalid magic number");
    const uint64_t length = getBigEndian32(bytes.substr(4, 4));
    if (kContainerOverhead + length > bytes.size()) return fail("invalid data: incomplete");
    const std::string_view payload = bytes.substr(8, length);
    if (crc32Of(payload) != getBigEndian32(bytes.substr(8 + length, 4))) {
        return fail("CRC32 verification failed");
    }
    auto record = readPayload(payload);
    if (!record) return fail(record.error());
    destination = std::move(*record);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Files

namespace {

Result<std::string> readWholeFile(const std::string& path, bool& missing) {
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return std::string();
        }
        return fail(fmt::format("open {}: {}", path, errnoText(errno)));
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int readErrno = errno;
            ::close(fd);
            return fail(fmt::format("read {}: {}", path, errnoText(readErrno)));
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

Status writeWholeFile(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("open {}: {}", path, errnoText(errno)));
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int writeErrno = errno;
            ::close(fd);
            return fail(fmt::format("write {}: {}", path, errnoText(writeErrno)));
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return fail(fmt::format("close {}: {}", path, errnoText(errno)));
    return {};
}

}  // namespace

std::string installProgressHandoffPath(std::string_view targetDir) {
    return joinPath({targetDir, ".installer", "handoff"});
}

std::string installHandoffPath(std::string_view targetDir) {
    return joinPath({targetDir, ".handoff"});
}

std::string installStagePath(std::string_view targetDir) {
    return joinPath({targetDir, ".installer"});
}

Result<std::optional<InstallHandoff>> loadInstallHandoff(const std::string& path) {
    bool missing = false;
    auto content = readWholeFile(path, missing);
    if (!content) return fail(content.error());
    if (missing) return std::optional<InstallHandoff>();
    InstallHandoff record;
    TRY_STATUS(decodeInstallHandoff(*content, record));
    return std::optional<InstallHandoff>(std::move(record));
}

Status saveInstallHandoff(const std::string& path, const InstallHandoff& record) {
    auto bytes = encodeInstallHandoff(record);
    if (!bytes) return fail(bytes.error());
    TRY_STATUS(makeDirectories(std::filesystem::path(path).parent_path().string()));
    return writeWholeFile(path, *bytes);
}

Status writeInstallHandoff(const ::Config& config, const std::vector<ComponentVersion>& components,
                           const std::string& targetVersion, const HandoffTime& completedAt) {
    InstallHandoff record;
    record.Components.emplace();
    // A later release with the same key replaces the earlier entry.
    for (const auto& component : components) {
        record.Components->insert_or_assign(component.key, component.version);
    }
    record.Config = config;
    record.Configured = true;
    record.InstalledAt = completedAt;
    record.Version = targetVersion;
    const std::string path = installHandoffPath(config.TargetDir);
    logInfo("保存安装交接文件", {"path=" + path});
    return saveInstallHandoff(path, record);
}

Status cleanupInstallStage(std::string_view targetDir) {
    std::error_code error;
    std::filesystem::remove_all(installStagePath(targetDir), error);
    if (error) {
        return fail(fmt::format("清理安装临时目录失败：remove {}: {}", installStagePath(targetDir),
                                error.message()));
    }
    return {};
}

/*
 * Serialises InstallHandoff records to and from a container file and manages the handoff paths
 * below an installation directory. RecordLayout<Record>::fields lists each record's members in
 * order, and three visitors walk it by position. TypeVisitor builds the stream's type description
 * once per record type, WriteVisitor numbers and writes the values, and ReadVisitor copies decoded
 * values back by the same positions. encodeInstallHandoff wraps the typed stream in a container
 * tagged with kMagic, and decodeInstallHandoff unwraps it the same way. The file functions build
 * on these pair: loading treats a missing file as no record, and writeInstallHandoff assembles and
 * saves the record after an installation.
 */
#include "handoff.hpp"

#include <filesystem>
#include <type_traits>

#include <fmt/format.h>

#include "base/path.hpp"
#include "fs/file_io.hpp"
#include "handoff_fields.hpp"
#include "logger.hpp"
#include "store/record_stream.hpp"

namespace vx {

namespace {

using recordstream::DecodedRecord;
using recordstream::FieldKind;
using recordstream::RecordType;
using recordstream::RecordWriter;
using recordstream::WireEncoder;

// sealContainer and openContainer both receive this tag, so reading expects the tag that writing
// used.
constexpr std::string_view kMagic = "KVRO";

template <class T>
using Plain = std::remove_cvref_t<T>;

// Declared ahead because TypeVisitor recurses into nested record types.
template <class Record>
const RecordType& recordTypeOf();

// Builds the stream type of a record from its layout.
class TypeVisitor {
  public:
    explicit TypeVisitor(RecordType& type) : type_(type) {}

    // The member's type picks the field kind. Any type not listed is treated as a nested record
    // whose own type is built recursively.
    template <class Member>
    void field(std::string_view name, Member&, FieldVisibility = FieldVisibility::Plain) {
        recordstream::FieldType field{std::string(name), FieldKind::Text, nullptr};
        if constexpr (std::is_same_v<Member, std::string>) {
            field.kind = FieldKind::Text;
        } else if constexpr (std::is_same_v<Member, int64_t>) {
            field.kind = FieldKind::Integer;
        } else if constexpr (std::is_same_v<Member, bool>) {
            field.kind = FieldKind::Boolean;
        } else if constexpr (std::is_same_v<Member, std::optional<ComponentVersions>>) {
            field.kind = FieldKind::StringMap;
        } else if constexpr (std::is_same_v<Member, std::optional<HandoffTime>>) {
            field.kind = FieldKind::Time;
        } else {
            field.kind = FieldKind::Record;
            field.record = &recordTypeOf<Member>();
        }
        type_.fields.push_back(std::move(field));
    }

  private:
    RecordType& type_;
};

template <class Record>
const RecordType& recordTypeOf() {
    // Built once per Record type on first use. The sample record only supplies member references;
    // its values are ignored.
    static const RecordType type = [] {
        RecordType built{std::string(RecordLayout<Record>::name), {}};
        TypeVisitor visitor(built);
        Record sample{};
        RecordLayout<Record>::fields(sample, visitor);
        return built;
    }();
    return type;
}

// Declared ahead because WriteVisitor writes nested record bodies.
template <class Record>
Status writeRecordBody(WireEncoder& out, const Record& record);

// Writes the fields of one record in layout order.
class WriteVisitor {
  public:
    explicit WriteVisitor(WireEncoder& out) : writer_(out) {}

    template <class Member>
    void field(std::string_view, const Member& value, FieldVisibility = FieldVisibility::Plain) {
        // The number advances for every layout field, including skipped ones and absent optionals,
        // so the fourth field is always number 3, matching TypeVisitor's order.
        const int number = next_++;
        // After the first failure the remaining fields are skipped, and finish reports that
        // failure.
        if (!status_) return;
        if constexpr (std::is_same_v<Member, std::string>) {
            writer_.text(number, value);
        } else if constexpr (std::is_same_v<Member, int64_t>) {
            writer_.integer(number, value);
        } else if constexpr (std::is_same_v<Member, bool>) {
            writer_.boolean(number, value);
        } else if constexpr (std::is_same_v<Member, std::optional<ComponentVersions>>) {
            if (value) writer_.stringMap(number, *value);
        } else if constexpr (std::is_same_v<Member, std::optional<HandoffTime>>) {
            if (value) status_ = writer_.time(number, *value);
        } else {
            // The nested body is written through the callback, and its failure is kept in status_.
            writer_.record(number,
                           [&](WireEncoder& body) { status_ = writeRecordBody(body, value); });
        }
    }

    // The record is ended even after a failure, before the status is handed back.
    Status finish() {
        writer_.end();
        return std::move(status_);
    }

  private:
    RecordWriter writer_;
    int next_ = 0;
    Status status_;
};

template <class Record>
Status writeRecordBody(WireEncoder& out, const Record& record) {
    WriteVisitor visitor(out);
    RecordLayout<Record>::fields(record, visitor);
    return visitor.finish();
}

// Copies decoded values into a record; the decoder checked the kinds against the stream.
class ReadVisitor {
  public:
    explicit ReadVisitor(const DecodedRecord& from) : from_(from) {}

    template <class Member>
    void field(std::string_view, Member& to, FieldVisibility = FieldVisibility::Plain) {
        // Reading is positional: the i-th layout field takes the i-th decoded value. Fields past
        // the decoded count, and monostate entries, leave the member as it was, so an absent
        // optional stays nullopt.
        const size_t index = next_++;
        if (index >= from_.fields.size()) return;
        const recordstream::DecodedValue& value = from_.fields[index];
        if (std::holds_alternative<std::monostate>(value)) return;
        if constexpr (std::is_same_v<Member, std::string> || std::is_same_v<Member, int64_t> ||
                      std::is_same_v<Member, bool>) {
            // std::get would throw on a kind mismatch, so this relies on the decoder's kind check.
            to = std::get<Member>(value);
        } else if constexpr (std::is_same_v<Member, std::optional<ComponentVersions>>) {
            to = std::get<recordstream::StringMap>(value);
        } else if constexpr (std::is_same_v<Member, std::optional<HandoffTime>>) {
            to = std::get<RecordTime>(value);
        } else {
            ReadVisitor nested(*std::get<std::unique_ptr<DecodedRecord>>(value));
            RecordLayout<Member>::fields(to, nested);
        }
    }

  private:
    const DecodedRecord& from_;
    size_t next_ = 0;
};

// Adds the "handoff: " prefix and drops the stream error's kind, so callers always see a Plain
// error.
Error handoffError(const Error& streamError) {
    return Error("handoff: " + streamError.message);
}

}  // namespace

Result<std::string> encodeInstallHandoff(const InstallHandoff& record) {
    WireEncoder body;
    // A write failure is returned without the prefix; only sealing failures get it.
    TRY(writeRecordBody(body, record));
    const std::string payload =
        recordstream::encodeStream(recordTypeOf<InstallHandoff>(), body.bytes());
    auto sealed = recordstream::sealContainer(kMagic, payload);
    if (!sealed) return fail(handoffError(sealed.error()));
    return sealed;
}

Status decodeInstallHandoff(std::string_view bytes, InstallHandoff& destination) {
    // Container errors pass through unprefixed, while stream decoding errors are prefixed.
    const std::string_view payload = TRY(recordstream::openContainer(kMagic, bytes));
    auto decoded = recordstream::decodeStream(payload, recordTypeOf<InstallHandoff>());
    if (!decoded) return fail(handoffError(decoded.error()));
    // Decoding goes into a fresh local, so `destination` is replaced only once decoding has
    // succeeded.
    InstallHandoff record;
    ReadVisitor visitor(*decoded);
    RecordLayout<InstallHandoff>::fields(record, visitor);
    destination = std::move(record);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Files

std::string installProgressHandoffPath(std::string_view targetDir) {
    // For "/opt/app" this gives "/opt/app/.installer/handoff", inside the staging directory, so
    // cleanupInstallStage removes it too.
    return joinPath({targetDir, ".installer", "handoff"});
}

std::string installHandoffPath(std::string_view targetDir) {
    // Lies outside the staging directory, so it survives cleanupInstallStage.
    return joinPath({targetDir, ".handoff"});
}

std::string installStagePath(std::string_view targetDir) {
    return joinPath({targetDir, ".installer"});
}

Result<std::optional<InstallHandoff>> loadInstallHandoff(const std::string& path) {
    auto content = readWholeFile(path);
    // Only NotFound means no record; any other read error, and any decoding error, fails the load.
    if (!content && content.error().kind == ErrorKind::NotFound) return std::nullopt;
    if (!content) return fail(content.error());
    InstallHandoff record;
    TRY(decodeInstallHandoff(*content, record));
    return std::optional<InstallHandoff>(std::move(record));
}

Status saveInstallHandoff(const std::string& path, const InstallHandoff& record) {
    const std::string bytes = TRY(encodeInstallHandoff(record));
    // Creates the file's parent, for example ".installer" for the progress path.
    TRY(makeDirectories(std::filesystem::path(path).parent_path().string()));
    // A crash or a full disk during the save leaves the previous file as it was.
    return replaceFileDurably(path, bytes, 0600);
}

Status writeInstallHandoff(const vx::Config& config,
                           const std::vector<ComponentVersion>& components,
                           const std::string& targetVersion, const HandoffTime& completedAt) {
    InstallHandoff record;
    // The map is created even when `components` is empty, so the file records an empty map rather
    // than an absent one.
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
    // The error_code overload reports failures instead of throwing, and a missing directory sets
    // no error.
    std::filesystem::remove_all(installStagePath(targetDir), error);
    if (error) {
        return fail(fmt::format("清理安装临时目录失败：remove {}: {}", installStagePath(targetDir),
                                error.message()));
    }
    return {};
}

}  // namespace vx

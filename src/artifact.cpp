#include "artifact.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "installer.hpp"
#include "logger.hpp"
#include "util.hpp"

namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;

// ---------------------------------------------------------------------------------------------
// Handles

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes now and reports what close() said.
    Status close(const std::string& path) {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0)
            return fail(fmt::format("close {}: {}", path, errnoText(errno)));
        return {};
    }

  private:
    int fd_ = -1;
};

Result<UniqueFd> openForWriting(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(fmt::format("open {}: {}", path, errnoText(errno)));
    return UniqueFd(fd);
}

Result<UniqueFd> openForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("open {}: {}", path, errnoText(errno)));
    return UniqueFd(fd);
}

Status writeFully(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("write {}: {}", path, errnoText(errno)));
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

std::string parentDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

class Sha256 {
  public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
    }
    void update(std::string_view data) {
        EVP_DigestUpdate(context_.get(), data.data(), data.size());
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        std::string text;
        for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
        return text;
    }

  private:
    struct Deleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> context_;
};

// ---------------------------------------------------------------------------------------------
// URLs

// The parts of a URL as written; `valid` is false where a URL parser would refuse it.
struct URLParts {
    std::string beforeQuery;  // scheme, authority and path as written
    std::string query;
    std::optional<std::string> fragment;
    bool hasQuery = false;
    bool valid = true;
};

URLParts splitURL(std::string_view url) {
    URLParts parts;
    for (const char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) parts.valid = false;
    }
    if (!url.empty() && url.front() == ':') parts.valid = false;
    if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(url.substr(hash + 1));
        url = url.substr(0, hash);
    }
    if (const size_t question = url.find('?'); question != std::string_view::npos) {
        parts.hasQuery = true;
        parts.query = std::string(url.substr(question + 1));
        url = url.substr(0, question);
    }
    parts.beforeQuery = std::string(url);
    if (!percentDecode(parts.beforeQuery, false)) parts.valid = false;
    return parts;
}

// The decoded path of an absolute or relative URL, or nothing when it does not parse.
std::optional<std::string> urlPath(std::string_view url) {
    const URLParts parts = splitURL(url);
    if (!parts.valid) return std::nullopt;
    std::string_view rest = parts.beforeQuery;
    if (const size_t scheme = rest.find("://");
        scheme != std::string_view::npos &&
        rest.substr(0, scheme).find('/') == std::string_view::npos) {
        rest = rest.substr(scheme + 3);
        const size_t slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    return percentDecode(rest, false);
}

// Go-style printability: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    if (c == 0xad || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200f) ||
        (c >= 0x2028 && c <= 0x202f) || (c >= 0x205f && c <= 0x2064) || c == 0x3000 ||
        c == 0xfeff || (c >= 0xd800 && c <= 0xdfff) || (c >= 0xe000 && c <= 0xf8ff) ||
        c == 0xfffe || c == 0xffff || c > 0x10ffff) {
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string cacheBustedURL(std::string_view url, std::string_view expectedDigest) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return cacheBustedURL(url, expectedDigest, now.count());
}

std::string cacheBustedURL(std::string_view url, std::string_view expectedDigest,
                           int64_t nowNanoseconds) {
    const URLParts parts = splitURL(url);
    if (!parts.valid) return std::string(url);

    std::map<std::string, std::vector<std::string>> query;
    for (const std::string_view pair : queryPairs(parts.query)) {
        if (pair.find(';') != std::string_view::npos) continue;
        const size_t equals = pair.find('=');
        const auto key = percentDecode(pair.substr(0, equals), true);
        const auto value = percentDecode(
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        if (!key || !value) continue;
        query[*key].push_back(*value);
    }
    if (!expectedDigest.empty()) query["sha256"] = {std::string(expectedDigest)};
    query["t"] = {std::to_string(nowNanoseconds)};

    std::string encoded;
    for (const auto& [key, values] : query) {
        for (const auto& value : values) {
            if (!encoded.empty()) encoded += '&';
            encoded += queryEscape(key) + "=" + queryEscape(value);
        }
    }
    std::string result = parts.beforeQuery + "?" + encoded;
    if (parts.fragment) result += "#" + *parts.fragment;
    return result;
}

std::string quoteLabel(std::string_view label) {
    std::string quoted = "\"";
    for (size_t pos = 0; pos < label.size();) {
        const auto byte = static_cast<unsigned char>(label[pos]);
        // Decode one UTF-8 sequence; a byte that starts none is written as \x.
        size_t length = byte < 0x80             ? 1
                        : (byte & 0xE0) == 0xC0 ? 2
                        : (byte & 0xF0) == 0xE0 ? 3
                        : (byte & 0xF8) == 0xF0 ? 4
                                                : 0;
        char32_t c = length == 1   ? byte
                     : length == 2 ? (byte & 0x1F)
                     : length == 3 ? (byte & 0x0F)
                                   : (byte & 0x07);
        bool valid = length > 0 && pos + length <= label.size();
        for (size_t i = 1; valid && i < length; ++i) {
            const auto next = static_cast<unsigned char>(label[pos + i]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (valid && length > 1 && (c < minimum || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)) {
            valid = false;
        }
        if (!valid) {
            quoted += fmt::format("\\x{:02x}", byte);
            ++pos;
            continue;
        }
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\a':
                quoted += "\\a";
                break;
            case '\b':
                quoted += "\\b";
                break;
            case '\f':
                quoted += "\\f";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\v':
                quoted += "\\v";
                break;
            default:
                if (isPrintable(c)) {
                    quoted.append(label.substr(pos, length));
                } else if (c < 0x20 || c == 0x7f) {
                    quoted += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
                } else if (c <= 0xffff) {
                    quoted += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    quoted += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
                }
        }
        pos += length;
    }
    return quoted + "\"";
}

std::string downloadProgressJSON(std::string_view label, int64_t loaded, int64_t total) {
    return fmt::format("{{\"label\":{},\"loaded\":{},\"total\":{}}}", quoteLabel(label), loaded,
                       total);
}

void downloadProgress::Write(size_t length) {
    loaded_ += static_cast<int64_t>(length);
    const auto now = std::chrono::steady_clock::now();
    if (loaded_ != total_ && lastEmit_ && now - *lastEmit_ < kInterval) return;
    installer_.emitDownloadProgress(label_, loaded_, total_);
    lastEmit_ = now;
}

void Installer::emitDownloadProgress(std::string_view label, int64_t loaded, int64_t total) const {
    emit("download", label, downloadProgressJSON(label, loaded, total));
}

Status Installer::downloadFile(const CancelToken& cancel, const File& file,
                               const std::string& destination, const std::string& label) {
    TRY_STATUS(makeDirectories(parentDirectory(destination)));
    const std::string url = cacheBustedURL(file.URL, file.SHA256);
    logInfo("开始下载文件", {"label=" + label, "url=" + url});

    std::optional<Error> localError;
    UniqueFd output;
    Sha256 digest;
    std::optional<downloadProgress> progress;
    long status = 0;

    const auto onHead = [&](const ResponseHead& head) {
        status = head.status;
        if (status != 200) return false;
        // Decompressed bytes are counted, so a compressed size announces nothing.
        const bool compressed =
            !head.contentEncoding.empty() && lowerASCII(head.contentEncoding) != "identity";
        const int64_t total = compressed ? -1 : head.contentLength;
        emitDownloadProgress(label, 0, total);
        auto opened = openForWriting(destination, 0755);
        if (!opened) {
            localError = opened.error();
            return false;
        }
        output = std::move(*opened);
        progress.emplace(*this, label, total);
        return true;
    };
    const auto onBody = [&](std::string_view chunk) {
        if (auto written = writeFully(output.get(), chunk, destination); !written) {
            localError = written.error();
            return false;
        }
        digest.update(chunk);
        progress->Write(chunk.size());
        return true;
    };

    auto fetched = downloadClient_->get(url, {}, onHead, onBody, &cancel);
    if (localError) return fail(*localError);
    if (!fetched) return fail(fetched.error());
    if (status != 200) {
        return fail(fmt::format("下载失败：{} HTTP {}，url={}", file.Name, status, url));
    }
    TRY_STATUS(output.close(destination));

    const std::string actual = digest.hex();
    if (!file.SHA256.empty() && !equalFoldASCII(actual, file.SHA256)) {
        logLine(LogStream::Stderr, "warn", "文件校验未通过",
                {"name=" + file.Name, "expected=" + file.SHA256, "actual=" + actual});
        const std::string detail =
            fmt::format("{}，期望={}，实际={}，url={}", file.Name, file.SHA256, actual, url);
        emit("warning", "文件校验未通过", detail);
        return fail("文件校验未通过：" + detail);
    }
    logInfo("文件下载完成", {"label=" + label, "path=" + destination});
    return {};
}

std::string artifactFilename(const File& file) {
    const auto usable = [](const std::string& name) {
        return !name.empty() && name != "." && name != "/";
    };
    if (const auto path = urlPath(file.URL)) {
        if (std::string name = basename(*path); usable(name)) return name;
    }
    if (std::string name = basename(file.Path); usable(name)) return name;
    if (std::string name = basename(file.Name); usable(name)) return name;
    return "artifact";
}

Status writeReader(const std::string& path, const ChunkReader& read, mode_t mode) {
    TRY_STATUS(makeDirectories(parentDirectory(path)));
    auto output = openForWriting(path, mode);
    if (!output) return fail(output.error());
    std::array<char, kCopyBufferSize> buffer{};
    for (;;) {
        auto count = read(buffer.data(), buffer.size());
        if (!count) return fail(count.error());
        if (*count == 0) break;
        TRY_STATUS(writeFully(output->get(), std::string_view(buffer.data(), *count), path));
    }
    return output->close(path);
}

Status installFile(const std::string& source, const std::string& target) {
    TRY_STATUS(makeDirectories(parentDirectory(target)));
    auto input = openForReading(source);
    if (!input) return fail(input.error());
    const int fd = input->get();
    return writeReader(
        target,
        [&](char* buffer, size_t capacity) -> Result<size_t> {
            for (;;) {
                const ssize_t n = ::read(fd, buffer, capacity);
                if (n >= 0) return static_cast<size_t>(n);
                if (errno != EINTR)
                    return fail(fmt::format("read {}: {}", source, errnoText(errno)));
            }
        },
        0755);
}

Status applyArtifact(const std::string& staged, const std::string& destination) {
    const std::string lower = lowerASCII(staged);
    const auto endsWith = [&](std::string_view suffix) {
        return lower.size() >= suffix.size() &&
               lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (endsWith(".zip")) return unzip(staged, destination);
    if (endsWith(".tar.gz") || endsWith(".tgz")) return untargz(staged, destination);
    return installFile(staged, joinPath({destination, basename(staged)}));
}

Result<std::string> safeJoin(std::string_view root, std::string_view name) {
    std::string slashed(name);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::string cleaned = cleanPath(slashed);
    const auto refuse = [&] { return fail(fmt::format("压缩包包含非法路径：{}", name)); };
    if (cleaned == "." || cleaned.front() == '/' || cleaned == ".." ||
        cleaned.rfind("../", 0) == 0) {
        return refuse();
    }
    auto absoluteRoot = absolutePath(root);
    if (!absoluteRoot) return fail(absoluteRoot.error());
    const std::string joined = cleanPath(*absoluteRoot + "/" + cleaned);
    if (!isWithin(*absoluteRoot, joined) || joined == *absoluteRoot) return refuse();
    return joined;
}

// ---------------------------------------------------------------------------------------------
// zip

namespace {

struct ZipDeleter {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileDeleter {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

constexpr uint8_t kHostDOS = 0;
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostNTFS = 11;
constexpr uint8_t kHostVFAT = 14;
constexpr uint8_t kHostMacOS = 19;

bool isDOSHost(uint8_t host) {
    return host == kHostDOS || host == kHostNTFS || host == kHostVFAT;
}
bool isUnixHost(uint8_t host) {
    return host == kHostUnix || host == kHostMacOS;
}

struct ZipEntryKind {
    bool directory = false;
    mode_t mode = 0;
};

ZipEntryKind zipEntryKind(std::string_view name, uint8_t host, uint32_t attributes) {
    ZipEntryKind kind;
    const auto unixMode = static_cast<mode_t>(attributes >> 16);
    kind.directory = (!name.empty() && name.back() == '/') ||
                     (isDOSHost(host) && (attributes & 0x10) != 0) ||
                     (isUnixHost(host) && S_ISDIR(unixMode));
    if (isUnixHost(host)) {
        kind.mode = unixMode & 07777;
    } else if (isDOSHost(host)) {
        kind.mode = (attributes & 0x01) != 0 ? 0444 : 0666;
    }
    return kind;
}

}  // namespace

Status unzip(const std::string& archive, const std::string& destination) {
    int openError = 0;
    std::unique_ptr<zip_t, ZipDeleter> zip(zip_open(archive.c_str(), ZIP_RDONLY, &openError));
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        const std::string text = fmt::format("zip: {}: {}", archive, zip_error_strerror(&error));
        zip_error_fini(&error);
        return fail(text);
    }
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        const auto entry = static_cast<zip_uint64_t>(index);
        const char* rawName = zip_get_name(zip.get(), entry, ZIP_FL_ENC_RAW);
        if (rawName == nullptr) return fail(fmt::format("zip: {}", zip_strerror(zip.get())));
        const std::string name = rawName;
        auto joined = safeJoin(destination, name);
        if (!joined) return fail(joined.error());

        zip_uint8_t host = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip.get(), entry, 0, &host, &attributes);
        const ZipEntryKind kind = zipEntryKind(name, host, attributes);
        if (kind.directory) {
            TRY_STATUS(makeDirectories(*joined));
            continue;
        }
        std::unique_ptr<zip_file_t, ZipFileDeleter> data(zip_fopen_index(zip.get(), entry, 0));
        if (!data) return fail(fmt::format("zip: {}: {}", name, zip_strerror(zip.get())));
        TRY_STATUS(writeReader(
            *joined,
            [&](char* buffer, size_t capacity) -> Result<size_t> {
                const zip_int64_t n = zip_fread(data.get(), buffer, capacity);
                if (n < 0)
                    return fail(fmt::format("zip: {}: {}", name, zip_file_strerror(data.get())));
                return static_cast<size_t>(n);
            },
            kind.mode));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// tar.gz

namespace {

struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// libarchive leaves the error text unset for some failures.
std::string archiveError(archive* reader) {
    const char* text = archive_error_string(reader);
    return fmt::format("tar: {}", text != nullptr ? text : "unreadable archive data");
}

Status requireGzipHeader(const std::string& path) {
    auto input = openForReading(path);
    if (!input) return fail(input.error());
    unsigned char magic[2] = {0, 0};
    const ssize_t n = ::read(input->get(), magic, sizeof magic);
    if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return fail("gzip: invalid header");
    return {};
}

}  // namespace

Status untargz(const std::string& archivePath, const std::string& destination) {
    TRY_STATUS(requireGzipHeader(archivePath));
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), kCopyBufferSize) !=
        ARCHIVE_OK) {
        return fail(archiveError(reader.get()));
    }
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) return {};
        if (next < ARCHIVE_WARN) return fail(archiveError(reader.get()));
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName != nullptr ? rawName : "";
        auto joined = safeJoin(destination, name);
        if (!joined) return fail(joined.error());

        // Hard links carry no type of their own; like symbolic links they are skipped.
        if (archive_entry_hardlink(entry) != nullptr) continue;
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            TRY_STATUS(makeDirectories(*joined));
            continue;
        }
        if (type != AE_IFREG) continue;
        TRY_STATUS(writeReader(
            *joined,
            [&](char* buffer, size_t capacity) -> Result<size_t> {
                const la_ssize_t n = archive_read_data(reader.get(), buffer, capacity);
                if (n < 0) return fail(archiveError(reader.get()));
                return static_cast<size_t>(n);
            },
            archive_entry_perm(entry) & 0777));
    }
}

// ---------------------------------------------------------------------------------------------
// Placement

namespace {

// A manifest entry may only place files below the staging and installation directories.
Status refuseOutside(const File& file, std::string_view where) {
    return fail(fmt::format("安装清单文件 {} 的路径越出{}：{}", file.Name, where, file.Path));
}

}  // namespace

Status Installer::applySystemFiles(const CancelToken& cancel, const installPlan& plan) {
    const std::string systemStage = joinPath({stageDir_, "system"});
    for (const File& file : plan.SystemFiles) {
        if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
        const std::string staging =
            joinPath({systemStage,
                      file.Extract ? artifactFilename(file) : withoutLeadingSlashes(file.Path)});
        const std::string target = joinPath({config_.TargetDir, withoutLeadingSlashes(file.Path)});
        if (!isWithin(systemStage, staging)) return refuseOutside(file, "安装临时目录");
        if (!isWithin(config_.TargetDir, target)) return refuseOutside(file, "安装目录");

        TRY_STATUS(downloadFile(cancel, file, staging, "系统文件 " + file.Name));
        logInfo("安装系统文件", {"name=" + file.Name, "path=" + file.Path, "target=" + target});
        TRY_STATUS(file.Extract ? applyArtifact(staging, target) : installFile(staging, target));
    }
    return {};
}

Status Installer::applyComponentFiles(const CancelToken& cancel, const installPlan& plan) {
    const std::string componentStage = joinPath({stageDir_, "components"});
    for (const ComponentRelease& component : plan.Components) {
        if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
        for (const File& file : component.Files) {
            if (cancel.cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
            const std::string_view path = trimSpace(file.Path);
            if (path.empty())
                return fail(fmt::format("组件 {} 文件 {} 缺少 path", component.Key, file.Name));
            const std::string target = joinPath({config_.TargetDir, withoutLeadingSlashes(path)});
            const std::string keyStage = joinPath({componentStage, component.Key});
            const std::string staging = joinPath({keyStage, artifactFilename(file)});
            if (!isWithin(componentStage, keyStage) ||
                (keyStage == componentStage && !component.Key.empty()) ||
                !isWithin(keyStage, staging) || staging == keyStage) {
                return fail(fmt::format("组件标识越出安装临时目录：{}", component.Key));
            }
            if (!isWithin(config_.TargetDir, target)) return refuseOutside(file, "安装目录");

            TRY_STATUS(
                downloadFile(cancel, file, staging, "组件 " + component.Key + " " + file.Name));
            logInfo("安装组件文件", {"component=" + component.Key, "name=" + file.Name,
                                     "path=" + file.Path, "source=" + staging, "target=" + target});
            TRY_STATUS(file.Extract ? applyArtifact(staging, target)
                                    : installFile(staging, target));
        }
    }
    return {};
}

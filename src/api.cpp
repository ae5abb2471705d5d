/*
 * Decodes the release service's install manifest and talks to that service with signed requests.
 * JSON text first goes through DocumentBuilder, which keeps the last of repeated keys.
 * ObjectReader and the decode functions then fill records by matching keys without regard to
 * letter case, and stop at the first type mismatch with a "json: cannot unmarshal ..." message.
 * APIClient joins paths onto a trimmed server URL and signs each request with HMAC-SHA256 over a
 * fresh timestamp and nonce. It reads the manifest up to 64 MiB and turns non-200 answers into
 * errors through responseError.
 */
#include "api.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "logger.hpp"

namespace vx {

namespace {

using Json = nlohmann::ordered_json;

// Bodies larger than this are no manifest; refuse them instead of growing without bound.
constexpr size_t kMaxResponseBytes = 64u << 20;

// Integers, unsigned values and floats all fall to "number", as does any other type not listed.
std::string jsonTypeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        case Json::value_t::null:
            return "null";
        default:
            return "number";
    }
}

// Reads the members of one JSON object into record fields by the release service's rules.
class ObjectReader {
  public:
    ObjectReader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

    // The member for `key`: the last one whose key matches it, ignoring letter case; none when
    // missing or null.
    const Json* find(std::string_view key) const {
        // Scans every member instead of stopping at the first, so the last case-insensitive match
        // wins. In {"Name":"a","name":"b"}, find("NAME") gives "b". A null counts as absent, so
        // the field keeps its default.
        const Json* found = nullptr;
        for (auto it = object_.begin(); it != object_.end(); ++it) {
            if (equalFoldASCII(it.key(), key)) found = &it.value();
        }
        if (found != nullptr && found->is_null()) return nullptr;
        return found;
    }

    // A missing or null key succeeds and leaves out unchanged. Only a present value of another
    // type fails.
    Status text(std::string_view key, std::string& out) const {
        const Json* value = find(key);
        if (value == nullptr) return {};
        if (!value->is_string()) return mismatch(key, *value, "string");
        out = value->get<std::string>();
        return {};
    }

    Status boolean(std::string_view key, bool& out) const {
        const Json* value = find(key);
        if (value == nullptr) return {};
        if (!value->is_boolean()) return mismatch(key, *value, "bool");
        out = value->get<bool>();
        return {};
    }

    template <class T, class Decode>
    Status list(std::string_view key, std::vector<T>& out, Decode decode) const {
        const Json* value = find(key);
        if (value == nullptr) return {};
        if (!value->is_array()) return mismatch(key, *value, "array");
        // out is cleared only when an array is present; a missing or null key keeps what out
        // already held. Each element's error path is the list's own, with no index, such as
        // "system.files".
        out.clear();
        for (const Json& element : *value) {
            T item{};
            TRY(decode(element, fieldPath(key), item));
            out.push_back(std::move(item));
        }
        return {};
    }

    template <class T, class Decode>
    Status record(std::string_view key, T& out, Decode decode) const {
        const Json* value = find(key);
        if (value == nullptr) return {};
        // A null or missing value never reaches decode. A present value of any type is passed on,
        // and objectAt rejects anything that is not an object.
        return decode(*value, fieldPath(key), out);
    }

  private:
    // Path "system" and key "files" give "system.files"; at top level the key stands alone.
    std::string fieldPath(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }

    tl::unexpected<Error> mismatch(std::string_view key, const Json& value,
                                   std::string_view want) const {
        return fail(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                jsonTypeName(value), fieldPath(key), want));
    }

    // Only a reference is held, so the reader must not outlive the Json it reads.
    const Json& object_;
    std::string path_;
};

// Every record decoder starts here: null leaves the record empty, anything but an object fails.
Result<ObjectReader> objectAt(const Json& value, const std::string& path, std::string_view type) {
    // A number at top level for "InstallManifest" fails as "json: cannot unmarshal number into
    // value of type InstallManifest".
    if (!value.is_object() && !value.is_null()) {
        return fail(fmt::format("json: cannot unmarshal {} into {} of type {}", jsonTypeName(value),
                                path.empty() ? "value" : "field " + path, type));
    }
    // A static empty object, because the reader keeps a reference that must stay valid after this
    // function returns.
    static const Json kEmpty = Json::object();
    return ObjectReader(value.is_null() ? kEmpty : value, path);
}

// Decodes list elements: a null element leaves the item as an empty string.
Status decodeText(const Json& value, const std::string& path, std::string& out) {
    if (value.is_null()) return {};
    if (!value.is_string()) {
        return fail(fmt::format("json: cannot unmarshal {} into field {} of type string",
                                jsonTypeName(value), path));
    }
    out = value.get<std::string>();
    return {};
}

Status decodeChangelog(const Json& value, const std::string& path, Changelog& out) {
    // Fields are read in order, and the first failure stops the decode; fields read before it are
    // already filled.
    auto reader = TRY(objectAt(value, path, "Changelog"));
    TRY(reader.list("items", out.Items, decodeText));
    TRY(reader.text("title", out.Title));
    return reader.text("type", out.Type);
}

// The download address comes from the key "downloadUrl" and is stored in URL.
Status decodeFile(const Json& value, const std::string& path, File& out) {
    auto reader = TRY(objectAt(value, path, "File"));
    TRY(reader.boolean("extract", out.Extract));
    TRY(reader.text("name", out.Name));
    TRY(reader.text("path", out.Path));
    TRY(reader.text("sha256", out.SHA256));
    return reader.text("downloadUrl", out.URL);
}

Status decodeSystem(const Json& value, const std::string& path, SystemRelease& out) {
    auto reader = TRY(objectAt(value, path, "SystemRelease"));
    TRY(reader.list("changelogs", out.Changelogs, decodeChangelog));
    TRY(reader.list("files", out.Files, decodeFile));
    TRY(reader.list("migrations", out.Migrations, decodeFile));
    TRY(reader.text("name", out.Name));
    TRY(reader.text("startCommand", out.StartCommand));
    TRY(reader.text("time", out.Time));
    TRY(reader.text("title", out.Title));
    return reader.text("version", out.Version);
}

Status decodeComponent(const Json& value, const std::string& path, ComponentRelease& out) {
    auto reader = TRY(objectAt(value, path, "ComponentRelease"));
    TRY(reader.list("changelogs", out.Changelogs, decodeChangelog));
    TRY(reader.list("files", out.Files, decodeFile));
    TRY(reader.text("from", out.From));
    TRY(reader.text("key", out.Key));
    TRY(reader.text("time", out.Time));
    TRY(reader.text("title", out.Title));
    return reader.text("to", out.To);
}

// Builds the document in reading order. A member whose key comes again moves to the place of
// its last occurrence, so that among keys differing only in letter case the later one wins, as
// the release service's decoder reads them.
// NOLINTNEXTLINE(bugprone-exception-escape): only allocation failure throws here.
class DocumentBuilder : public nlohmann::json_sax<Json> {
  public:
    // Nesting deeper than this comes from no manifest; it would only exhaust memory.
    static constexpr size_t kMaxDepth = 10000;

    // root holds the finished document; error holds the message of the first parse error or depth
    // refusal.
    Json root;
    std::string error;

    // Each scalar event is placed into the innermost open container, or becomes the root if none
    // is open.
    bool null() override { return place(nullptr); }
    bool boolean(bool value) override { return place(value); }
    bool number_integer(number_integer_t value) override { return place(value); }
    bool number_unsigned(number_unsigned_t value) override { return place(value); }
    bool number_float(number_float_t value, const string_t&) override { return place(value); }
    bool string(string_t& value) override { return place(std::move(value)); }
    bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    // Erasing any member with exactly this name makes insert add it again at the end of the
    // ordered object. {"a":1,"b":2,"a":3} becomes {"b":2,"a":3}. Keys differing only in case all
    // stay, in order, for ObjectReader::find to choose the last.
    bool key(string_t& name) override {
        Json& object = *open_.back();
        object.erase(name);
        key_ = std::move(name);
        return true;
    }
    // Returning false stops sax_parse, which then returns false, and parseJSON reports error.
    // Everything up to and including "] " is removed.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& exception) override {
        // The library's text starts with its internal exception id: "[json.exception...] ".
        std::string_view text = exception.what();
        if (text.starts_with("[json.exception.")) {
            const size_t end = text.find("] ");
            if (end != std::string_view::npos) text.remove_prefix(end + 2);
        }
        error = std::string(text);
        return false;
    }

  private:
    // The first value becomes root. In an array it is appended; in an object it goes under the key
    // from the latest key() event. A returned pointer stays valid while its container is open,
    // because only the innermost container grows, and its earlier children are already closed.
    Json* insert(Json&& value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool place(Json&& value) {
        insert(std::move(value));
        return true;
    }
    bool open(Json&& container) {
        // Refuses the container that would be number 10,001 open at once, before it is inserted.
        if (open_.size() >= kMaxDepth) {
            error = "json: exceeded max depth";
            return false;
        }
        open_.push_back(insert(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    // The containers being filled, outermost first; only the last one changes.
    std::vector<Json*> open_;
    std::string key_;
};

// Library exceptions are turned into errors as well. On refusal the message is the one the builder
// recorded.
Result<Json> parseJSON(std::string_view text) {
    DocumentBuilder builder;
    try {
        if (!Json::sax_parse(text, &builder)) return fail(builder.error);
    } catch (const nlohmann::json::exception& error) {
        return fail(error.what());
    }
    return std::move(builder.root);
}

}  // namespace

// Every request through this client is bounded by kManifestRequestLimit. A given CA bundle path is
// passed to the client.
std::shared_ptr<HttpClient> newReleaseServiceClient(std::optional<std::string> caBundlePath) {
    HttpClientOptions options;
    options.overallLimit = kManifestRequestLimit;
    options.caBundlePath = std::move(caBundlePath);
    return std::make_shared<HttpClient>(std::move(options));
}

// A missing key leaves its default. A null document yields an empty manifest, and any other
// non-object fails.
Result<InstallManifest> decodeInstallManifest(std::string_view json) {
    const Json parsed = TRY(parseJSON(json));
    auto reader = TRY(objectAt(parsed, "", "InstallManifest"));
    InstallManifest manifest;
    TRY(reader.record("system", manifest.System, decodeSystem));
    TRY(reader.list("components", manifest.Components, decodeComponent));
    TRY(reader.list("migrations", manifest.Migrations, decodeFile));
    return manifest;
}

// Keys are in fixed order and values are inserted without escaping. For example:
// access_key=k&app_version=1.0&nonce=n&timestamp=123.
std::string canonicalParameters(std::string_view accessKey, std::string_view appVersion,
                                std::string_view nonce, std::string_view timestamp) {
    return fmt::format("access_key={}&app_version={}&nonce={}&timestamp={}", accessKey, appVersion,
                       nonce, timestamp);
}

// Gives lowercase hex of every digest byte: 64 characters for SHA-256.
std::string hmacSHA256Hex(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    std::string hex;
    hex.reserve(2 * static_cast<size_t>(length));
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Spaces and trailing slashes are removed once here, so url() can join paths with a single '/'.
APIClient::APIClient(std::string accessKey, std::string appID, std::string appVersion,
                     std::shared_ptr<HttpClient> client, std::string secretKey,
                     std::string_view serverURL)
    : accessKey_(std::move(accessKey)),
      appID_(std::move(appID)),
      appVersion_(std::move(appVersion)),
      client_(std::move(client)),
      secretKey_(std::move(secretKey)),
      serverURL_(withoutTrailingSlashes(trimSpace(serverURL))) {}

// Leading slashes of the path are dropped, so server "h/base" and path "//api/x" give
// "h/base/api/x".
std::string APIClient::url(std::string_view path) const {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(withoutTrailingSlashes(serverURL_)) + "/" + std::string(path);
}

// Each call takes a new timestamp in whole seconds and a new nonce from randomNonce(16), so no two
// requests share a signature. The secret key only keys the HMAC.
APIClient::Signature APIClient::signature() const {
    Signature signed_;
    signed_.timestamp = std::to_string(static_cast<long long>(std::time(nullptr)));
    signed_.nonce = randomNonce(16);
    signed_.canonical =
        canonicalParameters(accessKey_, appVersion_, signed_.nonce, signed_.timestamp);
    signed_.signature = hmacSHA256Hex(secretKey_, signed_.canonical);
    return signed_;
}

// The headers carry the signed values and the access key, but never the secret key. canonical is
// kept so callers can see what was signed.
SignedRequest APIClient::NewRequest() const {
    const Signature signed_ = signature();
    SignedRequest request;
    request.canonical = signed_.canonical;
    request.headers = {
        {"X-App-ID", appID_},
        {"X-App-Version", appVersion_},
        {"X-Access-Key", accessKey_},
        {"X-Request-Nonce", signed_.nonce},
        {"X-Request-Signature", signed_.signature},
        {"X-Request-Timestamp", signed_.timestamp},
    };
    return request;
}

Result<InstallManifest> APIClient::FetchInstallManifest() const {
    // Only the decoded manifest is returned; the received text is dropped.
    return std::move(TRY(FetchInstallManifestAsReceived()).manifest);
}

Result<FetchedManifest> APIClient::FetchInstallManifestAsReceived() const {
    const std::string target = url("/api/license/install");
    logInfo("请求安装清单", {"url=" + redactUserInfo(target)});
    const SignedRequest request = NewRequest();
    std::string body;
    bool tooLarge = false;
    // Every response head is accepted. The body callback returns false once the next piece would
    // take the body past 64 MiB, which stops the transfer.
    auto head = client_->get(
        target, request.headers, [](const ResponseHead&) { return true; },
        [&](std::string_view piece) {
            if (body.size() + piece.size() > kMaxResponseBytes) {
                tooLarge = true;
                return false;
            }
            body.append(piece);
            return true;
        });
    // Checked before the transfer's own result, so a stopped oversized body is reported as such
    // rather than as whatever error get returned.
    if (tooLarge) {
        return fail(
            fmt::format("Get \"{}\": response body exceeds {} bytes", target, kMaxResponseBytes));
    }
    if (!head) return fail(head.error());
    if (head->status != 200) return fail(responseError(head->status, body));

    FetchedManifest fetched;
    // The content-type check ignores case and looks for "json" anywhere. A non-JSON or blank body
    // still succeeds, with an empty manifest and empty text.
    const bool isJSON = lowerASCII(head->contentType).find("json") != std::string::npos;
    if (isJSON && !trimSpace(body).empty()) {
        fetched.manifest = TRY(decodeInstallManifest(body));
        fetched.text = std::move(body);
    }
    const InstallManifest& manifest = fetched.manifest;
    logInfo("安装清单响应成功",
            {fmt::format("systemVersion={} components={} migrations={}", manifest.System.Version,
                         manifest.Components.size(), manifest.Migrations.size())});
    return fetched;
}

// Takes "message" and then "detail" from a JSON object body; "error" is used only when both are
// empty. Parts are joined with "：". For example, {"message":"m","detail":"d"} with status 403
// gives "… HTTP 403 m：d".
Error responseError(long status, std::string_view body) {
    const std::string_view text = trimSpace(body);
    std::vector<std::string> parts;
    if (!text.empty()) {
        auto parsed = parseJSON(text);
        if (parsed && parsed->is_object()) {
            ObjectReader reader(*parsed, "");
            std::string detail;
            std::string error;
            std::string message;
            // The && stops at the first field of the wrong type, and then decoded is false and the
            // generic message is used.
            const bool decoded = reader.text("detail", detail) && reader.text("error", error) &&
                                 reader.text("message", message);
            if (decoded) {
                if (!message.empty()) parts.push_back(message);
                if (!detail.empty()) parts.push_back(detail);
                if (parts.empty() && !error.empty()) parts.push_back(error);
            }
        }
    }
    if (parts.empty()) {
        return Error(fmt::format("授权服务器异常：HTTP {}，响应不是授权 API JSON", status));
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += "：";
        joined += parts[i];
    }
    return Error(fmt::format("授权服务器异常：HTTP {} {}", status, joined));
}

// Adds "v" unless the trimmed text already starts with a lowercase 'v'. "1.2" becomes "v1.2", "
// v1.2 " becomes "v1.2", "V1" becomes "vV1", and an empty version becomes "v".
std::string normalizeTransportVersion(std::string_view version) {
    const std::string_view trimmed = trimSpace(version);
    if (!trimmed.empty() && trimmed.front() == 'v') return std::string(trimmed);
    return "v" + std::string(trimmed);
}

}  // namespace vx

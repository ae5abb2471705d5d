#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "version.hpp"

namespace vx {

// The application version the release service sees; the same text as the installer's version.
inline constexpr const char* installAppVersion = kVersion;

struct Changelog {
    std::vector<std::string> Items;
    std::string Title;
    std::string Type;
};

struct File {
    bool Extract = false;
    std::string Name;
    std::string Path;
    std::string SHA256;
    std::string URL;
};

struct SystemRelease {
    std::vector<Changelog> Changelogs;
    std::vector<File> Files;
    std::vector<File> Migrations;
    std::string Name;
    std::string StartCommand;
    std::string Time;
    std::string Title;
    std::string Version;
};

struct ComponentRelease {
    std::vector<Changelog> Changelogs;
    std::vector<File> Files;
    std::string From;
    std::string Key;
    std::string Time;
    std::string Title;
    std::string To;
};

struct InstallManifest {
    SystemRelease System;
    std::vector<ComponentRelease> Components;
    std::vector<File> Migrations;
};

// A manifest and the text it was decoded from (empty when the answer carried no JSON).
struct FetchedManifest {
    InstallManifest manifest;
    std::string text;
};

// The release service answers within this time or the request fails: a request that never ended
// would leave the run, and every retry of it, waiting forever.
inline constexpr std::chrono::minutes kManifestRequestLimit{2};

// The HTTP client of the release service (a CA bundle only in tests).
std::shared_ptr<HttpClient> newReleaseServiceClient(std::optional<std::string> caBundlePath = {});

// Decodes a manifest with the release service's rules: exact keys preferred, keys differing only
// in letter case accepted, unknown members ignored, null or missing leaves a field empty, a
// member of the wrong JSON type fails.
Result<InstallManifest> decodeInstallManifest(std::string_view json);

// The six signed headers of one request and the canonical text they were signed over.
struct SignedRequest {
    HttpHeaders headers;
    std::string canonical;
};

// Client of the maker's release service: signs each request with HMAC-SHA-256 over a canonical
// parameter text. The secret key is only ever the HMAC key: never sent, logged or shown.
class APIClient {
  public:
    APIClient(std::string accessKey, std::string appID, std::string appVersion,
              std::shared_ptr<HttpClient> client, std::string secretKey,
              std::string_view serverURL);

    // Absolute URL of an API path below the server URL (which may carry a path prefix).
    std::string url(std::string_view path) const;

    struct Signature {
        std::string signature;
        std::string nonce;
        std::string timestamp;
        std::string canonical;
    };
    Signature signature() const;

    // A fresh nonce, timestamp and signature, as request headers.
    SignedRequest NewRequest() const;

    Result<InstallManifest> FetchInstallManifest() const;
    // The same, with the text as it came (what a release file carries).
    Result<FetchedManifest> FetchInstallManifestAsReceived() const;

  private:
    std::string accessKey_;
    std::string appID_;
    std::string appVersion_;
    std::shared_ptr<HttpClient> client_;
    std::string secretKey_;
    std::string serverURL_;
};

// The canonical parameter text of a request: access_key, app_version, nonce, timestamp.
std::string canonicalParameters(std::string_view accessKey, std::string_view appVersion,
                                std::string_view nonce, std::string_view timestamp);

// Lower-case hexadecimal HMAC-SHA-256 of `message` keyed with `key`.
std::string hmacSHA256Hex(std::string_view key, std::string_view message);

// The version with a leading lower-case "v": "1.2.0" gives "v1.2.0", "v1.2.0" stays.
std::string normalizeTransportVersion(std::string_view version);

// The operator's error for an answer of the release service that is not a success.
Error responseError(long status, std::string_view body);

}  // namespace vx

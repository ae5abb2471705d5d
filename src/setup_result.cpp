/*
 * Builds what the setup-complete response reports, then encodes it. inferAppBaseURL picks the
 * scheme from the request's forwarding headers or its TLS state. It takes the host from the listen
 * address when that names a specific host, and otherwise from the request.
 * buildInstalledReleaseURLs takes each known front end found in the plan and records where its
 * first file was installed and the URL it is served at under that base. buildSetupCompletePayload
 * joins these with the admin credentials, and encodeSetupCompletePayload writes them as JSON with
 * a fixed key order.
 */
#include "setup_result.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/escape.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "installer.hpp"

namespace vx {

namespace {

struct FrontEnd {
    std::string_view key;
    std::string_view label;
};

// The front ends the summary lists, in the order it lists them.
constexpr std::array<FrontEnd, 3> kFrontEnds = {{
    {"device", "设备充值端"},
    {"wap", "二合一充值端"},
    {"admin", "管理端/代理端"},
}};

// Removes any run of '[' or ']' at either end, so "[::1]" becomes "::1".
std::string stripBrackets(std::string_view text) {
    while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
    return std::string(text);
}

// Characters a URL host may hold as they are; the rest is percent-escaped.
std::string escapeHost(std::string_view host) {
    // The allowed set is passed as given, and non-ASCII bytes are left unescaped.
    return percentEscape(host, "-._~!$&'()*+,;=:[]<>\"", /*keepNonASCII=*/true);
}

}  // namespace

// Names are matched case-insensitively and the first match wins. A missing header and an empty one
// both give "".
std::string RequestInfo::header(std::string_view name) const {
    const std::string wanted = lowerASCII(name);
    for (const auto& [key, value] : headers) {
        if (lowerASCII(key) == wanted) return value;
    }
    return {};
}

// Proxies append comma-separated values, so only the first is kept: " https, http" gives "https".
std::string firstHeaderValue(std::string_view value) {
    value = trimSpace(value);
    if (value.empty()) return {};
    return std::string(trimSpace(value.substr(0, value.find(','))));
}

std::string requestScheme(const RequestInfo* request) {
    if (request == nullptr) return "http";
    // X-Forwarded-Proto counts only when it is exactly http or https. Then X-Forwarded-Ssl "on"
    // gives https, and last the connection's own TLS decides. A null request gives http.
    std::string proto = lowerASCII(firstHeaderValue(request->header("X-Forwarded-Proto")));
    if (proto == "http" || proto == "https") return proto;
    if (lowerASCII(trimSpace(request->header("X-Forwarded-Ssl"))) == "on") return "https";
    return request->tls ? "https" : "http";
}

std::string requestHostName(const RequestInfo* request) {
    if (request == nullptr) return "localhost";
    // X-Forwarded-Host takes precedence over Host. When neither has a value the result is
    // "localhost".
    std::string value = firstHeaderValue(request->header("X-Forwarded-Host"));
    if (value.empty()) value = std::string(trimSpace(request->host));
    if (value.empty()) return "localhost";
    std::string_view host;
    std::string_view port;
    // When splitHostPort separates a port, it is dropped and only the unbracketed host is kept.
    if (splitHostPort(value, host, port)) return stripBrackets(host);
    return stripBrackets(value);
}

std::pair<std::string, std::string> splitListenAddr(std::string_view address) {
    // A leading colon means all interfaces, so ":8080" gives an empty host and port "8080".
    if (!address.empty() && address.front() == ':') return {"", std::string(address.substr(1))};
    std::string_view host;
    std::string_view port;
    if (splitHostPort(address, host, port)) return {stripBrackets(host), std::string(port)};
    // If splitHostPort refuses the address, exactly one colon is still read as host:port. More
    // colons are taken as a bare address with no port.
    if (std::count(address.begin(), address.end(), ':') == 1) {
        const size_t colon = address.find(':');
        return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
    }
    return {stripBrackets(address), ""};
}

bool isWildcardHost(std::string_view host) {
    const std::string stripped = stripBrackets(lowerASCII(host));
    return stripped.empty() || stripped == "::" || stripped == "0.0.0.0";
}

std::string urlHostWithoutPort(std::string_view host) {
    std::string stripped = stripBrackets(host);
    // A host containing a colon is an IPv6 literal and needs brackets back in a URL, so "::1"
    // gives "[::1]".
    if (stripped.find(':') != std::string::npos) return "[" + stripped + "]";
    return stripped;
}

std::string inferAppBaseURL(std::string_view listenAddress, const RequestInfo* request) {
    const std::string scheme = requestScheme(request);
    std::string host = requestHostName(request);
    const std::string_view trimmed = trimSpace(listenAddress);
    if (!trimmed.empty()) {
        const auto [listenHost, port] = splitListenAddr(trimmed);
        if (!isWildcardHost(listenHost)) host = listenHost;
    }
    if (host.empty()) host = "localhost";
    return scheme + "://" + escapeHost(urlHostWithoutPort(host));
}

std::string releaseLabel(const ComponentRelease& release) {
    const std::string_view key = trimSpace(release.Key);
    for (const auto& frontEnd : kFrontEnds) {
        if (frontEnd.key == key) return std::string(frontEnd.label);
    }
    // Keys not in kFrontEnds get an empty label.
    return {};
}

std::string releaseVersion(std::string_view to) {
    const std::string_view trimmed = trimSpace(to);
    if (trimmed.empty()) return {};
    return normalizeTransportVersion(trimmed);
}

std::string releaseURLPath(std::string_view path) {
    std::string trimmed(withoutLeadingSlashes(trimSpace(path)));
    constexpr std::string_view kPublic = "public/";
    // Only one leading "public/" is removed, so "public/app/index.html" gives "/app/index.html".
    if (trimmed.rfind(kPublic, 0) == 0) trimmed.erase(0, kPublic.size());
    return "/" + trimmed;
}

std::string joinBaseURL(std::string_view base, std::string_view path) {
    base = trimSpace(base);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // Trailing slashes are trimmed from the base. An empty base returns the path unchanged.
    if (base.empty()) return std::string(path);
    return std::string(base) + "/" + std::string(withoutLeadingSlashes(path));
}

std::vector<InstalledReleaseURL> buildInstalledReleaseURLs(
    std::string_view directory, std::string_view base,
    const std::vector<ComponentRelease>& releases) {
    // The keys are views of kFrontEnds' static strings. If two releases share a key, the later one
    // overwrites the earlier.
    std::map<std::string_view, const ComponentRelease*> byKey;
    for (const auto& release : releases) {
        const std::string_view key = trimSpace(release.Key);
        for (const auto& frontEnd : kFrontEnds) {
            if (frontEnd.key == key) byKey[frontEnd.key] = &release;
        }
    }
    std::vector<InstalledReleaseURL> entries;
    // Entries follow kFrontEnds' order, not the plan's, and front ends absent from the plan are
    // left out.
    for (const auto& frontEnd : kFrontEnds) {
        const auto found = byKey.find(frontEnd.key);
        if (found == byKey.end()) continue;
        const ComponentRelease& release = *found->second;
        // The first file with a non-blank path stands for the component. A component without one
        // gets no entry.
        const auto file = std::find_if(release.Files.begin(), release.Files.end(),
                                       [](const File& f) { return !trimSpace(f.Path).empty(); });
        if (file == release.Files.end()) continue;
        const std::string_view path = trimSpace(file->Path);
        entries.push_back(InstalledReleaseURL{
            joinPath({directory, withoutLeadingSlashes(path)}),
            std::string(frontEnd.key),
            releaseLabel(release),
            joinBaseURL(base, releaseURLPath(path)),
            releaseVersion(release.To),
        });
    }
    return entries;
}

SetupCompletePayload buildSetupCompletePayload(const RequestInfo* request, const Config& config,
                                               const installPlan& plan) {
    // The one base URL is shown as baseUrl and also prefixes every release URL.
    const std::string base = inferAppBaseURL(config.AppAddr, request);
    return SetupCompletePayload{
        config.Admin.Password,
        config.Admin.Username,
        "初始化完成",
        base,
        buildInstalledReleaseURLs(config.TargetDir, base, plan.Components),
    };
}

std::string encodeSetupCompletePayload(const SetupCompletePayload& payload) {
    // ordered_json keeps keys in insertion order, so the output's field order is the order written
    // below.
    nlohmann::ordered_json releases = nlohmann::ordered_json::array();
    for (const auto& release : payload.Releases) {
        nlohmann::ordered_json entry;
        entry["codePath"] = release.CodePath;
        entry["key"] = release.Key;
        entry["label"] = release.Label;
        entry["url"] = release.URL;
        entry["version"] = release.Version;
        releases.push_back(std::move(entry));
    }
    nlohmann::ordered_json json;
    json["adminPassword"] = payload.AdminPassword;
    json["adminUsername"] = payload.AdminUsername;
    json["message"] = payload.Message;
    json["baseUrl"] = payload.BaseURL;
    json["releases"] = std::move(releases);
    // The dump is compact (indent -1) and keeps non-ASCII text as it is. Invalid UTF-8 is replaced
    // rather than throwing.
    return htmlSafeJSON(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vx

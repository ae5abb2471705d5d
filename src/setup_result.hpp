#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.hpp"
#include "config.hpp"

namespace vx {

struct installPlan;

// What the completion summary needs of the setup request.
struct RequestInfo {
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string host;                                          // the Host header
    bool tls = false;

    // The first value of a header, names compared without regard to letter case.
    std::string header(std::string_view name) const;
};

struct InstalledReleaseURL {
    std::string CodePath;
    std::string Key;
    std::string Label;
    std::string URL;
    std::string Version;
};

struct SetupCompletePayload {
    std::string AdminPassword;
    std::string AdminUsername;
    std::string Message;
    std::string BaseURL;
    std::vector<InstalledReleaseURL> Releases;
};

SetupCompletePayload buildSetupCompletePayload(const RequestInfo* request, const Config& config,
                                               const installPlan& plan);

// Compact JSON with members in declaration order and <, >, & escaped for HTML.
std::string encodeSetupCompletePayload(const SetupCompletePayload& payload);

std::vector<InstalledReleaseURL> buildInstalledReleaseURLs(
    std::string_view directory, std::string_view base,
    const std::vector<ComponentRelease>& releases);
std::string releaseLabel(const ComponentRelease& release);
std::string releaseVersion(std::string_view to);
std::string releaseURLPath(std::string_view path);
std::string joinBaseURL(std::string_view base, std::string_view path);
std::string inferAppBaseURL(std::string_view listenAddress, const RequestInfo* request);
std::string requestScheme(const RequestInfo* request);
std::string requestHostName(const RequestInfo* request);
std::string firstHeaderValue(std::string_view value);
std::pair<std::string, std::string> splitListenAddr(std::string_view address);
bool isWildcardHost(std::string_view host);
std::string urlHostWithoutPort(std::string_view host);

}  // namespace vx

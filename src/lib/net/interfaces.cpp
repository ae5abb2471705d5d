/*
 * Lists the addresses other hosts could use to reach this machine. It walks the system's interface
 * list and drops entries that are down, loopback or of an unwanted family. It filters the rest
 * through reachable() and returns each remaining address once as text, with IPv6 in brackets.
 */
#include "net/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace vx {

namespace {

bool reachable(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        const bool loopback = (ip >> 24) == 127;
        const bool linkLocal = (ip >> 16) == 0xA9FE;  // 169.254.0.0/16
        return !loopback && !linkLocal && ip != 0;
    }
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return !IN6_IS_ADDR_LOOPBACK(&ip) && !IN6_IS_ADDR_LINKLOCAL(&ip) &&
           !IN6_IS_ADDR_UNSPECIFIED(&ip) && !IN6_IS_ADDR_V4MAPPED(&ip);
}

}  // namespace

std::vector<std::string> reachableAddresses(bool withIPv6) {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    // When the list cannot be read the result is simply empty, with no error reported.
    if (::getifaddrs(&list) != 0) return found;
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        if (address->sa_family != AF_INET && !(withIPv6 && address->sa_family == AF_INET6)) {
            continue;
        }
        if (!reachable(address)) continue;
        char text[INET6_ADDRSTRLEN] = {0};
        const void* raw =
            address->sa_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        if (::inet_ntop(address->sa_family, raw, text, sizeof text) == nullptr) continue;
        std::string shown = address->sa_family == AF_INET6 ? "[" + std::string(text) + "]" : text;
        // An address listed on several entries appears once, at its first position.
        if (std::find(found.begin(), found.end(), shown) == found.end()) found.push_back(shown);
    }
    return found;
}

}  // namespace vx

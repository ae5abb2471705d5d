#pragma once

#include <string>
#include <vector>

namespace vx {

// The addresses of this machine's interfaces that other hosts can reach: IPv4 and IPv6, up,
// neither loopback nor link-local, in the order the system lists them. IPv6 ones come in
// brackets, ready for a URL ("[2001:db8::1]").
std::vector<std::string> reachableAddresses(bool withIPv6 = true);

}  // namespace vx

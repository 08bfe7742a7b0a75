// What a client's "start" asks of the machine's network besides the tunnel itself, read once at
// the door from the request's "local_network" and "dns".
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/resolvers.h"

namespace tarvik::helper {

struct NetworkSettings {
    // Private ranges, link-local and multicast stay reachable (DHCP and neighbour discovery
    // always do).
    bool shareLocalNetwork = true;
    std::vector<config::Resolver> resolvers;  // empty: the default public resolvers
};

// localNetwork: empty or "on" shares, "off" does not. Errors read "local_network: ..." or
// "dns: ...".
Result<NetworkSettings> networkSettingsFrom(std::string_view localNetwork, std::string_view dns);

}  // namespace tarvik::helper

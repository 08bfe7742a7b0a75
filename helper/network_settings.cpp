#include "helper/network_settings.h"

#include <utility>

namespace tarvik::helper {

Result<NetworkSettings> networkSettingsFrom(std::string_view localNetwork, std::string_view dns) {
    NetworkSettings s;
    if (localNetwork == "off")
        s.shareLocalNetwork = false;
    else if (!localNetwork.empty() && localNetwork != "on")
        return makeError("local_network: not on or off");
    auto resolvers = config::parseResolvers(dns);
    if (!resolvers) return resolvers.error();
    s.resolvers = std::move(*resolvers);
    return s;
}

}  // namespace tarvik::helper

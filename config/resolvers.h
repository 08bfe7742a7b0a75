// The user's own DNS servers: at most three IP literals, checked the same way by the desktop
// program (before it saves them) and by tarvikd (before it writes them into the resolver
// configuration and the firewall).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvik::config {

// The resolver file's limit (MAXNS), and so the limit for resolved as well.
inline constexpr size_t kMaxResolvers = 3;
// The tunnel's own network: a resolver there would be the tunnel asking itself.
inline constexpr std::string_view kTunnelNetwork = "10.66.0.0/24";

enum class Family { V4, V6 };

// An IP address of a host elsewhere: a resolver, the service, a location's server.
struct IpAddress {
    std::string address;  // canonical text, as the firewall and the resolver file read it
    Family family = Family::V4;
};
using Resolver = IpAddress;

// An IPv4 or IPv6 literal in its canonical form that a host elsewhere may really have.
// Unspecified, loopback, link-local, multicast and broadcast addresses and the tunnel's own
// subnet are refused. Errors read "<what>: ..." and name the address.
Result<IpAddress> parseHostAddress(std::string_view text, std::string_view what);

// One resolver's address; errors read "dns: ...".
Result<Resolver> parseResolver(std::string_view text);

// Each entry one address (spaces around it allowed): at most kMaxResolvers, none twice. Errors
// read "dns: ...".
Result<std::vector<Resolver>> parseResolvers(const std::vector<std::string>& entries);

// A comma-separated list, as the helper's request carries it; empty means the default
// resolvers.
Result<std::vector<Resolver>> parseResolvers(std::string_view list);

// The list as the helper's request carries it: addresses joined by commas.
std::string joinResolvers(const std::vector<Resolver>& resolvers);
std::string joinResolvers(const std::vector<std::string>& addresses);

}  // namespace tarvik::config

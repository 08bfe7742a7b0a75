// The pieces behind startTunnel/stopTunnel/recoverLeftovers: route lookup and route removal,
// DNS set and restore. Private to the helper.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "helper/tunnel.h"

namespace tarvik::helper {

inline constexpr std::string_view kIPv4Halves[] = {"0.0.0.0/1", "128.0.0.0/1"};
inline constexpr std::string_view kIPv6Halves[] = {"::/1", "8000::/1"};
inline constexpr std::string_view kResolvers[] = {"1.1.1.1", "1.0.0.1"};

// ---- routes ----

struct RouteInfo {
    std::string gateway;  // empty when the server is on a directly attached network
    std::string device;
};

// How the server is reached today, from "ip -4 route get". The error's whole text is ip's
// trimmed output, or "cannot parse route: ..." when the output names no device.
Result<RouteInfo> routeTo(std::string_view serverIP);

// "ip [FAMILY] route VERB PREFIX dev tarvik0": one half of an address space into the tunnel.
std::vector<std::string> tunnelRouteCommand(std::string_view family, std::string_view verb,
                                            std::string_view prefix);

// "ip route <verb> SERVER/32 [via GATEWAY] dev DEVICE": without a gateway the host route goes
// over the device alone.
std::vector<std::string> hostRouteCommand(std::string_view verb, std::string_view serverIP,
                                          std::string_view gateway, std::string_view device);

// Adds the two IPv6 halves; failures are ignored (a machine without IPv6 gets an IPv4 tunnel).
void addIPv6Routes();
void undoIPv6Routes();

// Removes the IPv4 halves and, when one was set, the host route. Failures are ignored.
void undoRoutes(std::string_view serverIP, std::string_view gateway, std::string_view device);

// ---- DNS ----

// Called with the state about to be in force, just before the resolver file is overwritten, so
// that a record of the backup can reach the disk first.
using BeforeOverwrite = std::function<void(const dnsState&)>;

// Points DNS at the public resolvers: through systemd-resolved when it answers, else by
// rewriting the resolver file. Returns an empty state when DNS was left alone.
dnsState setDNS(const std::string& resolvConf, const BeforeOverwrite& beforeOverwrite);

// Puts back what setDNS changed. Failures are ignored.
void restoreDNS(const std::string& resolvConf, const dnsState& dns);

}  // namespace tarvik::helper

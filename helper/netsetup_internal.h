// The pieces behind startTunnel/stopTunnel/recoverLeftovers: route lookup and route removal,
// DNS set and restore. Private to the helper.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "helper/tunnel.h"

namespace tarvik::helper {

inline constexpr std::string_view kResolvers[] = {"1.1.1.1", "1.0.0.1"};

// ---- firewall ----

// Under the state lock: applies the policy with split tunnelling's rules for a tunnel that is up
// or not, and remembers it; a table that nft refuses with the group's rules is applied without
// them (the excluded programs then go through the tunnel like the rest).
Status applyPolicyLocked(Tunnel& t, FirewallPolicy p, bool tunnelUp);
// Under the state lock: the table goes, and the group empties.
void removePolicyLocked(Tunnel& t);

// ---- routes ----

// The tunnel's routes live in a table of their own, chosen by every packet that is not the data
// path's; the data path's own sockets (by their uid) see the main table, and so follow the
// machine's real default route wherever it moves, and can never loop back into tarvik0. Replies
// to them carry the core's conntrack mark, which keeps their reverse-path check off the tunnel.
inline constexpr std::string_view kTunnelTable = "29814";
inline constexpr std::string_view kRulePrefSplit = "29808";     // split tunnelling's mark: main
inline constexpr std::string_view kRulePrefCore = "29809";      // the data path's uid: main
inline constexpr std::string_view kRulePrefSuppress = "29810";  // main table minus its default
inline constexpr std::string_view kRulePrefTunnel = "29811";    // unmarked: the tunnel table

struct RouteInfo {
    std::string gateway;  // empty when the server is on a directly attached network
    std::string device;
};

// How the server is reached today, from "ip -4 route get". The error's whole text is ip's
// trimmed output, or "cannot parse route: ..." when the output names no device.
Result<RouteInfo> routeTo(std::string_view serverIP);

enum class IpFamily { V4, V6 };
enum class RouteChange { Add, Remove };

// For one family: the tunnel table's default route, the rule that gives the data path's uid the
// main table, the one that gives the packets split tunnelling marked the main table, the rule
// that keeps the main table's specific routes, and the rule that sends
// unmarked packets to the tunnel. Add gives the commands that set them up, in order; Remove
// those that take them down (coreUid unused).
std::vector<std::vector<std::string>> policyRouteCommands(IpFamily family, RouteChange change,
                                                          uint32_t coreUid);

// Whether the tunnel table's route and the four rules of that family are there now.
bool tunnelRoutesInPlace(IpFamily family);

// Removes the tunnel's routes and rules of both families. Failures are ignored.
void undoRoutes();

// ---- DNS ----

// Called with the state about to be in force, just before the resolver file is overwritten, so
// that a record of the backup can reach the disk first.
using BeforeOverwrite = std::function<void(const dnsState&)>;

// Points DNS at the user's resolvers, or the public ones when there are none: through
// systemd-resolved when the resolver file is resolved's stub (anything else would keep sending
// names past it), else by rewriting the resolver file. Returns an empty state when DNS was left
// alone.
dnsState setDNS(const std::string& resolvConf, const std::vector<config::Resolver>& resolvers,
                const BeforeOverwrite& beforeOverwrite);

// File mode, while up: when the file no longer holds our text, its bytes become the backup and
// our text goes back. Gives whether that happened.
bool keepSystemResolvConf(const std::string& resolvConf,
                          const std::vector<config::Resolver>& resolvers, dnsState& dns);

// Puts back what setDNS changed: the newest system version, and only over our own text (a
// file the system has rewritten since is left alone). Failures are ignored.
void restoreDNS(const std::string& resolvConf, const dnsState& dns);

}  // namespace tarvik::helper

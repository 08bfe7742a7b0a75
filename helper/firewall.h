// The kill switch: one nftables table that lets out only the tunnel, the core's own connection
// to the server and, when allowed, the local network. Applied through libnftables, never a shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/resolvers.h"

namespace tarvik::helper {

// Family inet, and family arp for the ARP questions about the tunnel's address.
inline constexpr std::string_view kFirewallTable = "tarvik";
// Conntrack mark of the data path's connections, for the reverse-path check of their replies.
inline constexpr uint32_t kCoreMark = 0x7476;
// Mark (and conntrack mark) of the packets of split tunnelling's excluded programs: the routing
// sends them by the machine's own routes, past the tunnel.
inline constexpr uint32_t kSplitMark = 0x7477;
// The tunnel device's address. Nothing sent to it arrives through another interface, and no
// other interface answers ARP for it, so the LAN can neither find it nor reach connections on
// it. It is the same on every machine: it tells a site that sees it (WebRTC candidates, for
// one) that the tunnel is in use, but nothing about which machine this is.
inline constexpr std::string_view kTunnelIP = "10.66.0.2";

// The core's loopback listeners (SOCKS5, HTTP), on 127.0.0.1.
inline constexpr uint16_t kListenerPorts[] = {1080, 1081};

// The ports the kernel gives sockets that bind port 0 (ip_local_port_range).
struct PortRange {
    uint16_t first = 32768;
    uint16_t last = 60999;
};

// This machine's range; the kernel's default when it cannot be read.
PortRange localPortRange();

// A host and TCP port.
struct Endpoint {
    config::IpAddress host;
    uint16_t port = 0;
};

// Split tunnelling: packets whose socket was made in the group are marked in a route chain (so
// that the kernel routes them again, by the main table), masqueraded on the uplink (their source
// was picked by the tunnel's route) and admitted there.
struct SplitRules {
    std::string nftPath;  // the group as nft names it, relative to /sys/fs/cgroup
    int level = 1;        // its depth below the cgroup2 root
    // A tunnel is up: every marked packet may leave by the uplink. Otherwise the machine is
    // blocked, and only the sockets of these users (their "while blocked" switch is on) may.
    bool tunnelUp = false;
    std::vector<uint32_t> whileBlockedUids{};
};

struct FirewallPolicy {
    // No server: the machine is held with no way out at all (after a crash with no usable
    // record); serverIP and serverPort are then unused.
    bool blocked = false;
    std::string serverIP;     // IPv4 literal of the VPN server
    uint16_t serverPort = 0;  // its TCP port
    uint32_t coreMark = kCoreMark;
    // The data-path process's uid. Its sockets reach the server, its own listeners and, on
    // loopback between ports of localPorts, its UDP relays; nothing else on any interface.
    uint32_t coreUid = 0;
    PortRange localPorts{};
    // The uid whose client sent "start". The listeners serve it, root and the data path; any
    // other uid gets a reset, so that no other user's traffic leaves through this tunnel.
    uint32_t userUid = 0;
    bool allowLan = true;  // private ranges, link-local and multicast stay reachable
    // The user's own DNS servers: through the tunnel, DNS goes to them and nowhere else. Empty:
    // DNS through the tunnel goes wherever the resolver configuration sends it.
    std::vector<config::Resolver> resolvers{};
    // Blocked only: what userUid's programs may still reach over TCP (Always require VPN: the
    // service and the locations' servers, so that the desktop program can connect).
    std::vector<Endpoint> userEndpoints{};
    // Split tunnelling's rules, when its group exists and nft can match it.
    std::optional<SplitRules> split{};
};

// The whole table as nft text. One transaction: creates the table if missing, deletes it, and
// adds it again with every chain and rule, so applying replaces any earlier version atomically.
// The policy is checked first; errors read "firewall: ..." and never echo its values.
Result<std::string> firewallRuleset(const FirewallPolicy& p);

// Loads the ruleset, then lists the table and fails if it is not there. Errors read
// "firewall: <nft's message>".
Status applyFirewall(const FirewallPolicy& p);

// Deletes the tables; a missing table (or no nftables at all) is fine.
void removeFirewall();

// Whether the table exists in the kernel now.
bool firewallPresent();

// Whether this kernel and nftables can mark packets by their socket's cgroup v2 group
// (`socket cgroupv2 level N "path"` in a route chain): a throw-away table with the match is
// added and deleted in one transaction. Errors read "split tunnelling: <nft's message>".
Status probeCgroupMatch(std::string_view nftPath, int level);

// Sets src_valid_mark under confDir (/proc/sys/net/ipv4/conf), so that reverse-path filtering
// checks the replies of the core's connections by their mark. A write that fails is an error
// only when the value is not already set and some interface filters strictly: then the tunnel
// would carry nothing.
Status acceptMarkedReplies(const std::string& confDir);

}  // namespace tarvik::helper

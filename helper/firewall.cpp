// The kill switch as one nftables table, loaded in a single transaction through libnftables.
#include "helper/firewall.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>

#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "config/tunnel_document.h"
#include "helper/engine.h"
#include "helper/fileio.h"

namespace tarvik::helper {
namespace {

static_assert(kListenerPorts[0] == config::kSocksInboundPort &&
              kListenerPorts[1] == config::kHttpInboundPort);

// allowLan: private ranges, link-local, multicast and the limited broadcast.
constexpr std::string_view kLan4 =
    "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
    "255.255.255.255 }";
constexpr std::string_view kLan6 = "{ fe80::/10, fc00::/7, ff00::/8 }";
// Neighbour and router discovery: link-local peers, solicited-node and all-nodes/all-routers
// groups; "::" is the source of duplicate address detection.
constexpr std::string_view kDiscoveryTo = "{ fe80::/10, ff02::1, ff02::2, ff02::1:ff00:0/104 }";
constexpr std::string_view kDiscoveryFrom = "{ fe80::/10, :: }";

struct NftCtxFree {
    void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using NftCtx = std::unique_ptr<nft_ctx, NftCtxFree>;

std::string tableRef() {
    return "table inet " + std::string(kFirewallTable);
}

std::string arpTableRef() {
    return "table arp " + std::string(kFirewallTable);
}

// Runs the commands as one transaction. nft's output and errors stay in the context's buffers
// rather than reaching the helper's standard error.
Status runNft(const std::string& commands) {
    NftCtx ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!ctx) return makeError("cannot create an nftables context");
    nft_ctx_buffer_output(ctx.get());
    nft_ctx_buffer_error(ctx.get());
    if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) == 0) return std::nullopt;
    const char* buf = nft_ctx_get_error_buffer(ctx.get());
    // The first line is the message; what follows only echoes our own text with carets.
    std::string text = trimSpace(buf ? buf : "");
    text = trimSpace(text.substr(0, text.find('\n')));
    if (text.empty()) text = "nft failed without a message";
    return makeError(std::move(text));
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Only a path of plain characters reaches nft: a quote would end the match's string.
bool plainGroupPath(std::string_view path, int level) {
    if (path.empty() || level < 1 || level > 255) return false;
    for (char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.' || c == '/';
        if (!ok) return false;
    }
    return true;
}

std::string groupMatch(const SplitRules& s) {
    return "socket cgroupv2 level " + std::to_string(s.level) + " \"" + s.nftPath + "\"";
}

std::string listenerPorts() {
    std::string out = "{ ";
    for (uint16_t port : kListenerPorts) out += std::to_string(port) + ", ";
    out.replace(out.size() - 2, 2, " }");
    return out;
}

}  // namespace

PortRange localPortRange() {
    auto text = readWholeFile("/proc/sys/net/ipv4/ip_local_port_range", 64);
    unsigned first = 0, last = 0;
    if (!text || std::sscanf(text->c_str(), "%u %u", &first, &last) != 2 || first == 0 ||
        first > last || last > 65535)
        return PortRange{};
    return PortRange{static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
}

Result<std::string> firewallRuleset(const FirewallPolicy& p) {
    // Every unmarked packet carries mark 0: it would let anything reach the server's port.
    if (p.coreMark == 0) return makeError("firewall: core mark is 0");
    // Root's own sockets must never pass for the data path's.
    if (p.coreUid == 0) return makeError("firewall: core uid is 0");
    // The data path's own uid is not a user's: its rules come first and are narrower.
    if (p.userUid == p.coreUid) return makeError("firewall: user uid is the core's");
    if (p.localPorts.first == 0 || p.localPorts.first > p.localPorts.last)
        return makeError("firewall: local port range is empty");
    if (p.split) {
        if (!plainGroupPath(p.split->nftPath, p.split->level))
            return makeError("firewall: the split tunnelling group is not a plain path");
        if (p.split->tunnelUp && p.blocked)
            return makeError("firewall: split tunnelling with a tunnel but no server");
    }
    const bool toServer = !p.blocked;
    char server[INET_ADDRSTRLEN] = {};
    if (toServer) {
        // Only the canonical form of a checked address reaches nft; a NUL would cut the check
        // short.
        in_addr addr{};
        if (p.serverIP.find('\0') != std::string::npos ||
            ::inet_pton(AF_INET, p.serverIP.c_str(), &addr) != 1)
            return makeError("firewall: server address is not an IPv4 literal");
        if (p.serverPort == 0) return makeError("firewall: server port is 0");
        if (!::inet_ntop(AF_INET, &addr, server, sizeof server))
            return makeError("firewall: server address is not an IPv4 literal");
    }

    const std::string mark = hex(p.coreMark);
    const std::string uid = std::to_string(p.coreUid);
    const std::string tun = "\"" + std::string(kTunName) + "\"";
    const std::string tunnelIP(kTunnelIP);
    const std::string lan4(kLan4), lan6(kLan6);
    const std::string discoveryTo(kDiscoveryTo), discoveryFrom(kDiscoveryFrom);

    std::string out;
    auto chain = [&out](std::string_view name, std::string_view head,
                        const std::vector<std::string>& rules) {
        out.append("\tchain ").append(name).append(" {\n");
        if (!head.empty()) out.append("\t\t").append(head).append("\n");
        for (const auto& r : rules) out.append("\t\t").append(r).append("\n");
        out.append("\t}\n");
    };

    out = tableRef() + "\n";
    out += "delete " + tableRef() + "\n";
    out += arpTableRef() + "\n";
    out += "delete " + arpTableRef() + "\n";
    out += tableRef() + " {\n";

    // What a local program sent that may not leave: it learns so at once (a reset, or ICMP
    // "administratively prohibited") instead of waiting for its own timeout.
    chain("refuse", "",
          {"meta l4proto tcp reject with tcp reset", "reject with icmpx type admin-prohibited"});
    // Before connection tracking: a packet for the tunnel's address that comes in another way is
    // someone on the LAN probing for it or injecting into its connections.
    chain("tunnel_address", "type filter hook prerouting priority raw; policy accept;",
          {"iifname != { \"lo\", " + tun + " } ip daddr " + tunnelIP + " drop"});

    // The data path's sockets find the main table by their uid, but strict reverse-path
    // filtering looks up a reply's route with no socket, by the reply's mark: the data path's
    // connections carry a conntrack mark that their replies take on, and the routing lets
    // marked packets past the tunnel.
    chain("keep_core_mark", "type filter hook output priority mangle; policy accept;",
          {"meta skuid " + uid + " ct mark set " + mark});
    std::vector<std::string> restore = {"ct mark " + mark + " meta mark set ct mark"};
    const std::string splitMark = hex(kSplitMark);
    if (p.split) {
        // A route chain: setting the mark here makes the kernel route the packet again, and
        // the policy rule on the mark then picks the main table. The conntrack mark carries it
        // to the replies, for the same reverse-path check as the data path's.
        chain("split_mark", "type route hook output priority mangle; policy accept;",
              {groupMatch(*p.split) + " meta mark set " + splitMark + " ct mark set meta mark"});
        restore.push_back("ct mark " + splitMark + " meta mark set ct mark");
        // Their source address was picked by the tunnel's route first.
        chain("split_nat", "type nat hook postrouting priority srcnat; policy accept;",
              {"meta mark " + splitMark + " oifname != { \"lo\", " + tun + " } masquerade"});
    }
    chain("restore_core_mark", "type filter hook prerouting priority mangle; policy accept;",
          restore);

    // Before the LAN: a resolver on the local network would see every name looked up. Local
    // programs are refused; forwarded packets (containers, VMs) dropped, as a reject from here
    // would itself be a packet this policy does not let out.
    const std::string dnsElsewhere = "oifname != " + tun + " meta l4proto { tcp, udp } th dport 53";
    // With the user's own servers, DNS through the tunnel goes to them alone: a program that
    // asks another resolver learns at once that it may not.
    std::vector<std::string> dnsOtherServer;
    if (!p.resolvers.empty()) {
        std::string v4, v6;
        for (const auto& r : p.resolvers) {
            if (!config::parseResolver(r.address))
                return makeError("firewall: a DNS server is not a resolver's address");
            std::string& list = r.family == config::Family::V4 ? v4 : v6;
            list += (list.empty() ? "" : ", ") + r.address;
        }
        const std::string dnsInTunnel = "oifname " + tun + " meta l4proto { tcp, udp } th dport 53";
        dnsOtherServer.push_back(dnsInTunnel + " meta nfproto ipv4" +
                                 (v4.empty() ? "" : " ip daddr != { " + v4 + " }"));
        dnsOtherServer.push_back(dnsInTunnel + " meta nfproto ipv6" +
                                 (v6.empty() ? "" : " ip6 daddr != { " + v6 + " }"));
    }
    // The data path parses what the network sends before the server is authenticated: if a
    // fault there were ever used, the process may still reach only the server, its own
    // listeners (the bridge dials the SOCKS5 one; both answer their clients) and its UDP
    // relays, which talk to the bridge between ports the kernel picked.
    const std::string listeners = listenerPorts();
    const std::string picked =
        std::to_string(p.localPorts.first) + "-" + std::to_string(p.localPorts.last);
    std::vector<std::string> core;
    if (toServer)
        core.push_back("ip daddr " + std::string(server) + " tcp dport " +
                       std::to_string(p.serverPort) + " accept");
    core.insert(core.end(),
                {
                    "oifname \"lo\" ip daddr 127.0.0.1 tcp dport " + listeners + " accept",
                    "oifname \"lo\" tcp sport " + listeners + " ct direction reply accept",
                    "oifname \"lo\" ip saddr 127.0.0.1 ip daddr 127.0.0.1 udp sport " + picked +
                        " udp dport " + picked + " accept",
                    "goto refuse",
                });
    chain("core", "", core);

    // The listeners take only root and the user who started the tunnel (the data path went
    // to its own chain above).
    const std::string served = p.userUid == 0 ? "0" : "{ 0, " + std::to_string(p.userUid) + " }";
    std::vector<std::string> output = {
        "meta skuid " + uid + " goto core",
        "oifname \"lo\" tcp dport " + listeners + " meta skuid != " + served + " goto refuse",
        "oifname \"lo\" accept",
    };
    // Before the DNS and tunnel-address rules: an excluded program asks the resolvers the
    // system names, by the uplink like the rest of its traffic.
    if (p.split && !p.allowLan) {
        // The local network stays closed to them as well.
        output.push_back("meta mark " + splitMark + " ip daddr " + lan4 + " goto refuse");
        output.push_back("meta mark " + splitMark + " ip6 daddr " + lan6 + " goto refuse");
    }
    if (p.split && p.split->tunnelUp) {
        output.push_back("meta mark " + splitMark + " oifname != " + tun + " accept");
    } else if (p.split && !p.split->whileBlockedUids.empty()) {
        std::string uids;
        for (uint32_t u : p.split->whileBlockedUids)
            uids += (uids.empty() ? "" : ", ") + std::to_string(u);
        output.push_back("meta mark " + splitMark + " meta skuid { " + uids + " } accept");
    }
    for (const auto& r : dnsOtherServer) output.push_back(r + " goto refuse");
    output.insert(
        output.end(),
        {
            dnsElsewhere + " goto refuse",
            "oifname " + tun + " accept",
            // The tunnel's address shows nowhere else.
            "ip saddr " + tunnelIP + " goto refuse",
            // DHCPv4 broadcasts only: from port 68 anything else would be a way out for any
            // process that can bind it. A renewal that cannot reach its server by unicast
            // goes on by broadcast (rebinding), as every client falls back to.
            "ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept",
            "ip6 daddr { ff02::1:2, ff05::1:3 } udp sport 546 udp dport 547 accept",
            "ip6 daddr " + discoveryTo +
                " icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
                "accept",
        });
    std::vector<std::string> input = {
        "iifname \"lo\" accept",
        "ct state established,related accept",
        // Replies (UDP's included) are established; nothing from the tunnel opens a connection.
        "iifname " + tun + " drop",
        "meta nfproto ipv4 udp sport 67 udp dport 68 accept",
        "meta nfproto ipv6 udp sport 547 udp dport 546 accept",
        "ip6 saddr " + discoveryFrom + " ip6 daddr " + discoveryTo +
            " icmpv6 type { nd-router-advert, nd-redirect, nd-neighbor-solicit, "
            "nd-neighbor-advert } accept",
    };
    if (p.split) {
        // Excluded programs reach IPv6 hosts through the uplink's router, which answers
        // neighbour discovery from its global address. A hop limit of 255 is what no router
        // forwards: the packet was sent on this link.
        const std::string nd =
            "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept";
        output.push_back(nd);
        input.push_back(nd);
    }
    std::vector<std::string> forward;
    for (const auto& r : dnsOtherServer) forward.push_back(r + " drop");
    forward.insert(forward.end(), {
                                      "oifname " + tun + " accept",
                                      "iifname " + tun + " ct state established,related accept",
                                      dnsElsewhere + " drop",
                                  });
    if (p.allowLan) {
        output.push_back("ip daddr " + lan4 + " accept");
        output.push_back("ip6 daddr " + lan6 + " accept");
        input.push_back("ip saddr " + lan4 + " accept");
        input.push_back("ip6 saddr " + lan6 + " accept");
        forward.push_back("ip saddr " + lan4 + " ip daddr " + lan4 + " accept");
        forward.push_back("ip6 saddr " + lan6 + " ip6 daddr " + lan6 + " accept");
    }
    if (p.blocked && !p.userEndpoints.empty()) {
        // One rule per family and port, with the addresses as a set.
        std::map<std::pair<config::Family, uint16_t>, std::string> groups;
        for (const auto& e : p.userEndpoints) {
            auto checked = config::parseHostAddress(e.host.address, "endpoint");
            if (!checked || checked->address != e.host.address ||
                checked->family != e.host.family || e.port == 0)
                return makeError("firewall: an allowed endpoint is not a host's address");
            std::string& set = groups[{e.host.family, e.port}];
            set += (set.empty() ? "" : ", ") + e.host.address;
        }
        for (const auto& [key, set] : groups) {
            const char* daddr = key.first == config::Family::V4 ? "ip daddr" : "ip6 daddr";
            output.push_back("meta skuid " + std::to_string(p.userUid) + " " + daddr + " { " + set +
                             " } tcp dport " + std::to_string(key.second) + " accept");
        }
    }
    output.push_back("goto refuse");
    chain("output", "type filter hook output priority filter; policy drop;", output);
    chain("input", "type filter hook input priority filter; policy drop;", input);
    chain("forward", "type filter hook forward priority filter; policy drop;", forward);
    out += "}\n";

    // ARP questions about the tunnel's address go unanswered on every other interface (the
    // kernel would answer them on any, and /proc/sys is not ours to change under the unit).
    out += arpTableRef() + " {\n";
    chain("input", "type filter hook input priority filter; policy accept;",
          {"iifname != " + tun + " arp operation request arp daddr ip " + tunnelIP + " drop"});
    out += "}\n";
    return out;
}

Status applyFirewall(const FirewallPolicy& p) {
    auto text = firewallRuleset(p);
    if (!text) return text.error();
    if (auto err = runNft(*text)) return wrap("firewall", *err);
    if (!firewallPresent()) return makeError("firewall: " + tableRef() + " missing after apply");
    return std::nullopt;
}

void removeFirewall() {
    // Adding first makes the delete succeed when a table is already gone.
    Status err = runNft(tableRef() + "\ndelete " + tableRef() + "\n" + arpTableRef() + "\ndelete " +
                        arpTableRef() + "\n");
    if (err && firewallPresent()) log::line("firewall: cannot remove the table: " + err->text);
}

Status probeCgroupMatch(std::string_view nftPath, int level) {
    // The path comes from the mount table and our own name; still, nothing else reaches nft.
    if (nftPath.empty() || level < 1 || level > 255)
        return makeError("split tunnelling: no group to match");
    if (!plainGroupPath(nftPath, level))
        return makeError("split tunnelling: the group's path is not a plain path");
    const std::string table = "table inet tarvik_probe";
    std::string batch =
        table + "\ndelete " + table + "\n" + table + " {\n" +
        "\tchain probe {\n\t\ttype route hook output priority mangle; policy accept;\n" +
        "\t\tsocket cgroupv2 level " + std::to_string(level) + " \"" + std::string(nftPath) +
        "\" meta mark set 0x1\n\t}\n}\ndelete " + table + "\n";
    if (auto err = runNft(batch)) return wrap("split tunnelling", *err);
    return std::nullopt;
}

bool firewallPresent() {
    return !runNft("list " + tableRef() + "\n");
}

}  // namespace tarvik::helper

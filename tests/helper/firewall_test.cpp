// The firewall's text, without root: what reaches nft is checked, and the rules stand in the
// order the policy depends on. Loading it for real is firewall_netns_test.py's part.
#include "helper/firewall.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/in_child.h"
#include "tests/support/needs.h"

namespace tarvik::helper {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

FirewallPolicy goodPolicy() {
    FirewallPolicy p;
    p.serverIP = "203.0.113.7";
    p.serverPort = 443;
    p.coreUid = 61184;
    return p;
}

std::string rulesetOf(const FirewallPolicy& p) {
    auto text = firewallRuleset(p);
    EXPECT_TRUE(text.ok()) << text.error().text;
    return text ? *text : std::string();
}

// The lines of one chain, its type line first, without indentation.
std::vector<std::string> chainLines(const std::string& text, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        line.erase(0, line.find_first_not_of(" \t"));
        if (!inside) {
            inside = line == "chain " + name + " {";
        } else if (line == "}") {
            break;
        } else {
            lines.push_back(line);
        }
    }
    return lines;
}

// The index of the first line containing every part, or -1.
int find(const std::vector<std::string>& lines, std::initializer_list<std::string> parts) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
                return lines[i].find(part) != std::string::npos;
            }))
            return static_cast<int>(i);
    }
    return -1;
}

TEST(FirewallRuleset, RejectsPoliciesThatCouldCarryText) {
    struct Case {
        std::string serverIP;
        uint16_t port;
        uint32_t mark;
        uint32_t uid = 61184;
    };
    const std::vector<Case> cases = {
        {"1.2.3.4 accept", 443, kCoreMark},
        {"1.2.3.4\naccept", 443, kCoreMark},
        {"1.2.3.4; flush ruleset", 443, kCoreMark},
        {std::string("1.2.3.4\0 accept", 15), 443, kCoreMark},  // C string ends early
        {" 1.2.3.4", 443, kCoreMark},
        {"1.2.3", 443, kCoreMark},
        {"256.1.2.3", 443, kCoreMark},
        {"01.2.3.4", 443, kCoreMark},
        {"::1", 443, kCoreMark},
        {"server.example", 443, kCoreMark},
        // No address is no server only when the policy says it is blocked.
        {"", 443, kCoreMark},
        {"203.0.113.7", 0, kCoreMark},
        // Mark 0 is what every unmarked packet carries.
        {"203.0.113.7", 443, 0},
        // Uid 0 is root's: every root socket would pass for the data path.
        {"203.0.113.7", 443, kCoreMark, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("ip=\"" + c.serverIP + "\" port=" + std::to_string(c.port) +
                     " mark=" + std::to_string(c.mark) + " uid=" + std::to_string(c.uid));
        FirewallPolicy p;
        p.serverIP = c.serverIP;
        p.serverPort = c.port;
        p.coreMark = c.mark;
        p.coreUid = c.uid;
        auto text = firewallRuleset(p);
        ASSERT_FALSE(text.ok());
        EXPECT_THAT(text.error().text, StartsWith("firewall: "));
        EXPECT_THAT(text.error().text, Not(HasSubstr("accept")));
        EXPECT_THAT(text.error().text, Not(HasSubstr("flush")));
        // applyFirewall checks the same way before it ever opens nftables.
        auto applied = applyFirewall(p);
        ASSERT_TRUE(applied.has_value());
        EXPECT_EQ(applied->text, text.error().text);
    }
}

// The text of the inet table alone (the arp table, last, has an input chain of its own).
std::string inetTable(const std::string& text) {
    return text.substr(0, text.find("table arp tarvik {"));
}

TEST(FirewallRuleset, ReplacesTheTableInOneTransaction) {
    std::string text = rulesetOf(goodPolicy());
    // Both tables created when missing, so the deletes cannot fail; then defined afresh.
    EXPECT_THAT(text, StartsWith("table inet tarvik\ndelete table inet tarvik\n"
                                 "table arp tarvik\ndelete table arp tarvik\n"
                                 "table inet tarvik {"));
    std::string inet = inetTable(text);
    for (std::string name : {"refuse", "tunnel_address", "keep_core_mark", "restore_core_mark",
                             "output", "input", "forward"}) {
        SCOPED_TRACE(name);
        auto lines = chainLines(inet, name);
        ASSERT_FALSE(lines.empty());
        // Declared once: a second block of the same name would add its rules twice.
        size_t first = inet.find("chain " + name + " {");
        EXPECT_EQ(inet.find("chain " + name + " {", first + 1), std::string::npos);
    }
    EXPECT_EQ(text.find("table arp tarvik {"), text.rfind("table arp tarvik {"));
}

TEST(FirewallRuleset, FilterChainsDropWhatNoRuleAccepts) {
    std::string text = rulesetOf(goodPolicy());
    for (std::string name : {"output", "input", "forward"}) {
        SCOPED_TRACE(name);
        auto lines = chainLines(text, name);
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines[0], HasSubstr("hook " + name + " "));
        EXPECT_THAT(lines[0], HasSubstr("policy drop;"));
    }
}

TEST(FirewallRuleset, OutputRuleOrder) {
    std::string text = rulesetOf(goodPolicy());
    auto out = chainLines(text, "output");
    int loopback = find(out, {"oifname \"lo\" accept"});
    int dns = find(out, {"oifname != \"tarvik0\"", "th dport 53 goto refuse", "tcp", "udp"});
    int tunnel = find(out, {"oifname \"tarvik0\" accept"});
    int lan4 = find(out, {"ip daddr {", "10.0.0.0/8", "accept"});
    int lan6 = find(out, {"ip6 daddr {", "fc00::/7", "accept"});
    // The data path's packets first, into a chain that ends in a refusal: none of the rules
    // for everyone else (loopback, LAN, tunnel) applies to it.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], "meta skuid 61184 goto core");
    EXPECT_EQ(chainLines(text, "core").back(), "goto refuse");
    // Every other resolver, the LAN's included, only through the tunnel.
    EXPECT_EQ(loopback, 3);
    EXPECT_LT(loopback, dns);
    EXPECT_LT(dns, tunnel);
    EXPECT_LT(dns, lan4);
    EXPECT_LT(dns, lan6);
    // Nothing else mentions the data path or the server: uid alone or address alone is not
    // enough.
    EXPECT_EQ(find(out, {"skuid"}), 1);
    EXPECT_EQ(find(out, {"203.0.113.7"}), -1);
}

// The data path reaches the server, its own listeners and its UDP relays on loopback; nothing
// on the LAN, no other loopback service, nothing through the tunnel. Nothing arriving from the
// tunnel opens a connection to the machine.
TEST(FirewallRuleset, DataPathReachesOnlyTheServerAndItself) {
    FirewallPolicy p = goodPolicy();
    p.localPorts = {40000, 40999};
    std::string text = rulesetOf(p);
    EXPECT_EQ(chainLines(text, "core"),
              (std::vector<std::string>{
                  "ip daddr 203.0.113.7 tcp dport 443 accept",
                  "oifname \"lo\" ip daddr 127.0.0.1 tcp dport { 1080, 1081 } accept",
                  "oifname \"lo\" tcp sport { 1080, 1081 } ct direction reply accept",
                  "oifname \"lo\" ip saddr 127.0.0.1 ip daddr 127.0.0.1 udp sport 40000-40999 "
                  "udp dport 40000-40999 accept",
                  "goto refuse",
              }));
    for (PortRange empty : {PortRange{0, 0}, PortRange{5000, 4999}}) {
        p.localPorts = empty;
        auto bad = firewallRuleset(p);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().text, "firewall: local port range is empty");
    }

    auto in = chainLines(rulesetOf(goodPolicy()), "input");
    int established = find(in, {"ct state established,related accept"});
    int fromTunnel = find(in, {"iifname \"tarvik0\""});
    EXPECT_EQ(in[fromTunnel], "iifname \"tarvik0\" drop");
    EXPECT_LT(established, fromTunnel);
    for (size_t i = fromTunnel + 1; i < in.size(); ++i) EXPECT_THAT(in[i], HasSubstr(" accept"));
}

// Local programs learn at once that they are refused; forwarded and incoming packets are
// dropped.
TEST(FirewallRuleset, RefusalsOfLocalTrafficAreRejects) {
    std::string text = rulesetOf(goodPolicy());
    auto refuse = chainLines(text, "refuse");
    EXPECT_EQ(refuse, (std::vector<std::string>{"meta l4proto tcp reject with tcp reset",
                                                "reject with icmpx type admin-prohibited"}));
    auto out = chainLines(text, "output");
    EXPECT_EQ(out.back(), "goto refuse");
    for (size_t i = 1; i < out.size(); ++i) EXPECT_THAT(out[i], Not(HasSubstr(" drop")));
    EXPECT_THAT(chainLines(text, "input")[0], HasSubstr("policy drop;"));
    EXPECT_THAT(chainLines(text, "forward")[0], HasSubstr("policy drop;"));
}

TEST(FirewallRuleset, HousekeepingIsNarrow) {
    for (bool lan : {true, false}) {
        SCOPED_TRACE(lan ? "with LAN" : "without LAN");
        FirewallPolicy p = goodPolicy();
        p.allowLan = lan;
        std::string text = rulesetOf(p);
        auto out = chainLines(text, "output");
        auto in = chainLines(text, "input");
        auto fwd = chainLines(text, "forward");

        // DHCPv4 from port 68 to the broadcast address only.
        int dhcp = find(out, {"sport 68"});
        ASSERT_GE(dhcp, 1);
        EXPECT_EQ(out[dhcp], "ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept");
        // Discovery only with link-local peers and the solicited-node and all-nodes/routers
        // groups, both ways.
        const std::string groups = "{ fe80::/10, ff02::1, ff02::2, ff02::1:ff00:0/104 }";
        int ndOut = find(out, {"nd-neighbor-solicit"});
        ASSERT_GE(ndOut, 1);
        EXPECT_THAT(out[ndOut], StartsWith("ip6 daddr " + groups + " icmpv6 type "));
        int ndIn = find(in, {"nd-neighbor-solicit"});
        ASSERT_GE(ndIn, 1);
        EXPECT_THAT(in[ndIn],
                    StartsWith("ip6 saddr { fe80::/10, :: } ip6 daddr " + groups + " icmpv6 "));
        // Forwarded names (containers, VMs) outside the tunnel are dropped before any LAN rule.
        int fwdTunnel = find(fwd, {"oifname \"tarvik0\" accept"});
        int fwdDns = find(fwd, {"oifname != \"tarvik0\"", "th dport 53 drop"});
        ASSERT_GE(fwdTunnel, 1);
        EXPECT_GT(fwdDns, fwdTunnel);
        if (lan) {
            EXPECT_LT(fwdDns, find(fwd, {"ip saddr {", "10.0.0.0/8"}));
        }
    }
}

TEST(FirewallRuleset, TunnelAddressBelongsToTheTunnel) {
    std::string text = rulesetOf(goodPolicy());
    auto guard = chainLines(text, "tunnel_address");
    ASSERT_EQ(guard.size(), 2u);
    // Ahead of connection tracking, so no established connection takes it in either.
    EXPECT_EQ(guard[0], "type filter hook prerouting priority raw; policy accept;");
    EXPECT_EQ(guard[1], "iifname != { \"lo\", \"tarvik0\" } ip daddr 10.66.0.2 drop");
    // Nothing leaves elsewhere from it.
    auto out = chainLines(text, "output");
    int from = find(out, {"ip saddr 10.66.0.2 goto refuse"});
    EXPECT_GT(from, find(out, {"oifname \"tarvik0\" accept"}));
    EXPECT_LT(from, find(out, {"ip daddr {", "10.0.0.0/8"}));
    // No ARP answer for it elsewhere.
    std::string arp = text.substr(text.find("table arp tarvik {"));
    EXPECT_EQ(chainLines(arp, "input"),
              (std::vector<std::string>{
                  "type filter hook input priority filter; policy accept;",
                  "iifname != \"tarvik0\" arp operation request arp daddr ip 10.66.0.2 drop"}));
}

// Other users' connections to the listeners are reset before loopback is let through.
TEST(FirewallRuleset, ListenersServeRootAndTheStartingUserOnly) {
    const std::pair<uint32_t, std::string> cases[] = {{0, "0"}, {1000, "{ 0, 1000 }"}};
    for (const auto& [user, served] : cases) {
        FirewallPolicy p = goodPolicy();
        p.userUid = user;
        auto out = chainLines(rulesetOf(p), "output");
        ASSERT_GE(out.size(), 4u);
        EXPECT_EQ(out[2], "oifname \"lo\" tcp dport { 1080, 1081 } meta skuid != " + served +
                              " goto refuse");
        EXPECT_EQ(out[3], "oifname \"lo\" accept");
    }
    FirewallPolicy p = goodPolicy();
    p.userUid = p.coreUid;
    auto bad = firewallRuleset(p);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "firewall: user uid is the core's");
}

// After a crash with no usable record the machine is held with no server to reach.
TEST(FirewallRuleset, WithoutServerNothingLeaves) {
    FirewallPolicy p = goodPolicy();
    p.blocked = true;
    p.serverIP.clear();
    p.serverPort = 0;
    std::string text = rulesetOf(p);
    auto out = chainLines(text, "output");
    EXPECT_THAT(text, Not(HasSubstr("203.0.113.7")));
    EXPECT_THAT(text, Not(HasSubstr("dport 443")));
    EXPECT_EQ(chainLines(text, "core").front(),
              "oifname \"lo\" ip daddr 127.0.0.1 tcp dport { 1080, 1081 } accept");
    EXPECT_GE(find(out, {"oifname \"tarvik0\" accept"}), 1);
    EXPECT_THAT(out[0], HasSubstr("policy drop;"));
}

TEST(FirewallRuleset, MarkAndUidReachEveryRuleThatNamesThem) {
    FirewallPolicy p = goodPolicy();
    p.coreMark = 0x1234;
    p.coreUid = 4242;
    std::string text = rulesetOf(p);
    EXPECT_THAT(text, Not(HasSubstr("0x00007476")));
    EXPECT_THAT(text, Not(HasSubstr("61184")));
    EXPECT_EQ(find(chainLines(text, "keep_core_mark"), {"meta skuid 4242 ct mark set 0x00001234"}),
              1);
    EXPECT_EQ(
        find(chainLines(text, "restore_core_mark"), {"ct mark 0x00001234 meta mark set ct mark"}),
        1);
    EXPECT_EQ(find(chainLines(text, "output"), {"meta skuid 4242 goto core"}), 1);
    // Ahead of the routing decision for replies and before any accept of the filter chains.
    EXPECT_THAT(chainLines(text, "restore_core_mark")[0],
                HasSubstr("hook prerouting priority mangle;"));
    EXPECT_THAT(chainLines(text, "keep_core_mark")[0], HasSubstr("hook output priority mangle;"));
}

TEST(FirewallRuleset, LanRangesOnlyWhenAllowed) {
    const std::vector<std::string> ranges = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                             "169.254.0.0/16", "224.0.0.0/4",   "255.255.255.255",
                                             "fe80::/10",      "fc00::/7",      "ff00::/8"};
    FirewallPolicy p = goodPolicy();
    std::string with = rulesetOf(p);
    for (std::string name : {"output", "input", "forward"}) {
        auto lines = chainLines(with, name);
        for (const auto& r : ranges) EXPECT_GE(find(lines, {r}), 1) << name << " " << r;
    }

    p.allowLan = false;
    std::string without = rulesetOf(p);
    // Only DHCP's broadcast and discovery's link-local peers, in their own rules.
    for (std::string name : {"output", "input", "forward"}) {
        for (const auto& line : chainLines(without, name)) {
            for (const auto& r : ranges) {
                if (line.find(r) == std::string::npos) continue;
                EXPECT_TRUE(line.find("udp sport 68 ") != std::string::npos ||
                            line.find(" icmpv6 type ") != std::string::npos)
                    << name << ": " << line;
            }
        }
    }
    // What a machine needs to get its addresses at all stays.
    auto out = chainLines(without, "output");
    EXPECT_GE(find(out, {"udp sport 68 udp dport 67 accept"}), 1);
    EXPECT_GE(find(out, {"ff02::1:2", "udp sport 546 udp dport 547 accept"}), 1);
    EXPECT_GE(find(out, {"nd-neighbor-solicit", "nd-router-solicit"}), 1);
    auto in = chainLines(without, "input");
    EXPECT_GE(find(in, {"ct state established,related accept"}), 1);
    EXPECT_GE(find(in, {"udp sport 67 udp dport 68 accept"}), 1);
    EXPECT_GE(find(in, {"nd-router-advert", "nd-neighbor-advert"}), 1);
}

TEST(FirewallRuleset, WithTheUsersResolversDnsThroughTheTunnelGoesToThemAlone) {
    FirewallPolicy p = goodPolicy();
    // Without them, DNS through the tunnel goes wherever the resolver configuration says.
    EXPECT_EQ(find(chainLines(rulesetOf(p), "output"), {"oifname \"tarvik0\"", "dport 53"}), -1);

    p.resolvers = {{"9.9.9.9", config::Family::V4}, {"2620:fe::fe", config::Family::V6}};
    std::string text = rulesetOf(p);
    auto out = chainLines(text, "output");
    int v4 =
        find(out, {"oifname \"tarvik0\"", "th dport 53", "ip daddr != { 9.9.9.9 }", "goto refuse"});
    int v6 = find(
        out, {"oifname \"tarvik0\"", "th dport 53", "ip6 daddr != { 2620:fe::fe }", "goto refuse"});
    int tunnel = find(out, {"oifname \"tarvik0\" accept"});
    EXPECT_GE(v4, 1);
    EXPECT_GE(v6, 1);
    EXPECT_LT(v4, tunnel);
    EXPECT_LT(v6, tunnel);
    auto fwd = chainLines(text, "forward");
    EXPECT_LT(find(fwd, {"th dport 53", "ip daddr != { 9.9.9.9 }", "drop"}),
              find(fwd, {"oifname \"tarvik0\" accept"}));
    EXPECT_GE(find(fwd, {"th dport 53", "ip daddr != { 9.9.9.9 }", "drop"}), 1);

    // Only IPv4 servers: no IPv6 DNS through the tunnel at all.
    p.resolvers = {{"9.9.9.9", config::Family::V4}};
    out = chainLines(rulesetOf(p), "output");
    EXPECT_GE(find(out, {"th dport 53 meta nfproto ipv6 goto refuse"}), 1);

    // A value that did not come through the check never reaches nft.
    for (const char* bad : {"127.0.0.1", "9.9.9.9 } accept; {", "1.1.1.1, 8.8.8.8"}) {
        p.resolvers = {{bad, config::Family::V4}};
        auto r = firewallRuleset(p);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text, "firewall: a DNS server is not a resolver's address");
    }
}

// Always require VPN: while blocked, the desktop program's user reaches the service and the
// locations' servers over TCP, and nobody else reaches anything.
TEST(FirewallRuleset, BlockedLetsTheUserReachOnlyTheAllowedEndpoints) {
    FirewallPolicy p;
    p.blocked = true;
    p.coreUid = 61184;
    p.userUid = 1000;
    p.userEndpoints = {{{"192.0.2.10", config::Family::V4}, 443},
                       {{"198.51.100.7", config::Family::V4}, 443},
                       {{"2001:db8::5", config::Family::V6}, 443},
                       {{"198.51.100.8", config::Family::V4}, 8443}};
    auto out = chainLines(rulesetOf(p), "output");
    int v4 =
        find(out, {"meta skuid 1000 ip daddr { 192.0.2.10, 198.51.100.7 } tcp dport 443 accept"});
    int v6 = find(out, {"meta skuid 1000 ip6 daddr { 2001:db8::5 } tcp dport 443 accept"});
    int other = find(out, {"meta skuid 1000 ip daddr { 198.51.100.8 } tcp dport 8443 accept"});
    EXPECT_GE(v4, 1);
    EXPECT_GE(v6, 1);
    EXPECT_GE(other, 1);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "goto refuse");
    // Not one rule lets anybody else out, and no rule of theirs names port 53.
    for (const auto& line : out) EXPECT_EQ(line.find("dport 53 accept"), std::string::npos) << line;

    // With a tunnel the endpoints play no part: everything goes through it.
    FirewallPolicy up = goodPolicy();
    up.userUid = 1000;
    up.userEndpoints = p.userEndpoints;
    EXPECT_EQ(find(chainLines(rulesetOf(up), "output"), {"192.0.2.10"}), -1);

    // Only checked addresses reach nft.
    p.userEndpoints = {{{"192.0.2.10 } accept", config::Family::V4}, 443}};
    EXPECT_FALSE(firewallRuleset(p));
    p.userEndpoints = {{{"2001:db8::5", config::Family::V4}, 443}};
    EXPECT_FALSE(firewallRuleset(p));
    p.userEndpoints = {{{"192.0.2.10", config::Family::V4}, 0}};
    EXPECT_FALSE(firewallRuleset(p));
}

// ---- split tunnelling ----

SplitRules splitRules(bool tunnelUp, std::vector<uint32_t> uids = {}) {
    return SplitRules{.nftPath = "unified/tarvik-split",
                      .level = 1,
                      .tunnelUp = tunnelUp,
                      .whileBlockedUids = std::move(uids)};
}

TEST(FirewallRuleset, SplitMarksTheGroupsPacketsInARouteChainAndAdmitsThemOnTheUplink) {
    FirewallPolicy p = goodPolicy();
    p.split = splitRules(true);
    const std::string text = rulesetOf(p);
    EXPECT_EQ(chainLines(text, "split_mark"),
              (std::vector<std::string>{
                  "type route hook output priority mangle; policy accept;",
                  "socket cgroupv2 level 1 \"unified/tarvik-split\" meta mark set 0x00007477 ct "
                  "mark set meta mark"}));
    EXPECT_EQ(chainLines(text, "split_nat"),
              (std::vector<std::string>{
                  "type nat hook postrouting priority srcnat; policy accept;",
                  "meta mark 0x00007477 oifname != { \"lo\", \"tarvik0\" } masquerade"}));
    auto restore = chainLines(text, "restore_core_mark");
    EXPECT_GE(find(restore, {"ct mark 0x00007477 meta mark set ct mark"}), 1);

    // Admitted after loopback and before the rules that refuse DNS off the tunnel and the
    // tunnel's address elsewhere: those packets were routed into the tunnel first.
    auto out = chainLines(text, "output");
    int admit = find(out, {"meta mark 0x00007477 oifname != \"tarvik0\" accept"});
    EXPECT_GT(admit, find(out, {"oifname \"lo\" accept"}));
    EXPECT_LT(admit, find(out, {"th dport 53 goto refuse"}));
    EXPECT_LT(admit, find(out, {"ip saddr 10.66.0.2 goto refuse"}));
    // The data path's rules still come first.
    EXPECT_EQ(out[1], "meta skuid 61184 goto core");
    EXPECT_GE(find(chainLines(text, "input"), {"nd-neighbor-advert", "hoplimit 255 accept"}), 1);

    // With the local network closed, closed to them too.
    p.allowLan = false;
    auto closed = chainLines(rulesetOf(p), "output");
    int lan = find(closed, {"meta mark 0x00007477 ip daddr { 10.0.0.0/8", "goto refuse"});
    EXPECT_GE(lan, 0);
    EXPECT_LT(lan, find(closed, {"meta mark 0x00007477 oifname != \"tarvik0\" accept"}));
    EXPECT_GE(find(closed, {"meta mark 0x00007477 ip6 daddr { fe80::/10", "goto refuse"}), 0);
    EXPECT_EQ(find(out, {"meta mark 0x00007477 ip daddr"}), -1) << "shared by default";

    // Without split tunnelling, none of it.
    const std::string plain = rulesetOf(goodPolicy());
    for (const char* absent : {"cgroupv2", "7477", "masquerade", "hoplimit"})
        EXPECT_EQ(plain.find(absent), std::string::npos) << absent;
}

TEST(FirewallRuleset, SplitWhileBlockedAdmitsOnlyTheUsersWhoAllowIt) {
    FirewallPolicy held;
    held.blocked = true;
    held.coreUid = 61184;
    struct Case {
        SplitRules rules;
        std::string admits;  // the output chain's line for marked packets; empty: none
    } cases[] = {
        {splitRules(false), ""},
        {splitRules(false, {1000}), "meta mark 0x00007477 meta skuid { 1000 } accept"},
        {splitRules(false, {1000, 1001}), "meta mark 0x00007477 meta skuid { 1000, 1001 } accept"},
    };
    for (const auto& c : cases) {
        held.split = c.rules;
        auto out = chainLines(rulesetOf(held), "output");
        int at = find(out, {"meta mark 0x00007477"});
        if (c.admits.empty()) {
            EXPECT_EQ(at, -1);
        } else {
            ASSERT_GE(at, 0);
            EXPECT_EQ(out[at], c.admits);
        }
        // Still marked and routed: only the admission changes.
        EXPECT_EQ(chainLines(rulesetOf(held), "split_mark").size(), 2u);
    }
    // A tunnel's admission with no server would be a way out with no tunnel.
    held.split = splitRules(true);
    EXPECT_FALSE(firewallRuleset(held));
}

TEST(FirewallRuleset, SplitGroupPathMustBePlain) {
    FirewallPolicy p = goodPolicy();
    for (const char* path : {"", "unified/x\" accept", "unified/x } accept; {", "a b"}) {
        p.split = splitRules(true);
        p.split->nftPath = path;
        EXPECT_FALSE(firewallRuleset(p)) << path;
    }
    p.split = splitRules(true);
    p.split->level = 0;
    EXPECT_FALSE(firewallRuleset(p));
}

// ---- src_valid_mark ----

namespace fs = std::filesystem;

void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in for /proc/sys/net/ipv4/conf. A directory where the setting should be makes its
// write fail even for root.
TEST(SrcValidMark, StandInTree) {
    struct Case {
        const char* name;
        bool writable;
        std::vector<std::pair<std::string, std::string>> rpFilter;  // interface, value
        bool wantError;
    };
    const Case cases[] = {
        {"written", true, {{"all", "1"}, {"eth0", "1"}}, false},
        {"refused, strict for all", false, {{"all", "1"}, {"eth0", "0"}}, true},
        {"refused, strict for one interface", false, {{"all", "0"}, {"eth0", "1"}}, true},
        {"refused, loose everywhere", false, {{"all", "2"}, {"eth0", "0"}}, false},
    };
    for (const auto& c : cases) {
        char tmpl[] = "/tmp/tarvik-sysctl-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        const fs::path conf = tmpl;
        for (const auto& [iface, value] : c.rpFilter)
            writeText(conf / iface / "rp_filter", value + "\n");
        if (c.writable)
            writeText(conf / "all" / "src_valid_mark", "0\n");
        else
            fs::create_directories(conf / "all" / "src_valid_mark");

        auto err = acceptMarkedReplies(conf.string());
        EXPECT_EQ(err.has_value(), c.wantError) << c.name << ": " << (err ? err->text : "");
        if (err) {
            EXPECT_THAT(err->text, StartsWith("firewall: cannot set src_valid_mark")) << c.name;
            EXPECT_THAT(err->text, HasSubstr((conf / "all" / "src_valid_mark").string())) << c.name;
        }
        if (c.writable) {
            EXPECT_EQ(readText(conf / "all" / "src_valid_mark"), "1\n") << c.name;
        }
        fs::remove_all(conf);
    }
}

// The real setting behind a read-only /proc/sys, as a service's sandbox mounts it, inside a
// network and mount namespace of the test's own (the host's value is never touched).
TEST(SrcValidMark, ReadOnlyProcSys) {
    if (::geteuid() != 0) TARVIK_MISSING("root");
    const std::string conf = "/proc/sys/net/ipv4/conf";
    // In the child: the namespace's own values, then /proc/sys read-only, then the setting.
    auto attempt = [&](const char* markBefore) {
        return testing::inChild([&]() -> std::string {
            if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
                return std::string("skip: namespaces of its own: ") + std::strerror(errno);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("skip: private mounts: ") + std::strerror(errno);
            writeText(conf + "/all/rp_filter", "1\n");
            writeText(conf + "/all/src_valid_mark", markBefore);
            if (::mount("/proc/sys", "/proc/sys", nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, "/proc/sys", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                    0)
                return std::string("skip: a read-only bind of /proc/sys: ") + std::strerror(errno);
            auto err = acceptMarkedReplies(conf);
            return err ? err->text : std::string("ok");
        });
    };
    std::string refused = attempt("0\n");
    if (refused.starts_with("skip: ")) TARVIK_MISSING(refused.substr(6));
    EXPECT_THAT(refused, StartsWith("firewall: cannot set src_valid_mark"));
    EXPECT_THAT(refused, HasSubstr("Read-only file system"));
    // Set beforehand (by the administrator's sysctl.d): nothing to write, nothing wrong.
    EXPECT_EQ(attempt("1\n"), "ok");
}

}  // namespace
}  // namespace tarvik::helper

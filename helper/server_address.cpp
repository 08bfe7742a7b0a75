#include "helper/server_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "config/resolvers.h"
#include "helper/tunnel.h"

namespace tarvik::helper {
namespace {

// A dotted-quad literal as a host-order number; only the canonical form counts, so that the
// address checked is the one the core and the firewall will read.
std::optional<uint32_t> parseIPv4(std::string_view text) {
    if (text.empty() || text.size() >= INET_ADDRSTRLEN) return std::nullopt;
    std::string s(text);
    in_addr addr{};
    if (s.find('\0') != std::string::npos || ::inet_pton(AF_INET, s.c_str(), &addr) != 1)
        return std::nullopt;
    char back[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &addr, back, sizeof back) || s != back) return std::nullopt;
    return ntohl(addr.s_addr);
}

bool within(uint32_t a, uint32_t net, int prefix) {
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (a & mask) == (net & mask);
}

constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

}  // namespace

Status checkServerAddress(std::string_view serverIP) {
    auto a = parseIPv4(serverIP);
    if (!a) return makeError("server_ip: not an IPv4 address");
    // What no host elsewhere may have, as for the resolvers and the service: unspecified,
    // loopback, link-local, multicast, broadcast and the tunnel's own subnet.
    if (auto host = config::parseHostAddress(serverIP, "server_ip"); !host) return host.error();
    if (within(*a, ipv4(240, 0, 0, 0), 4))
        return makeError("server_ip: not allowed: " + std::string(serverIP) + " (reserved)");
    return std::nullopt;
}

Result<config::TunnelSettings> tunnelSettingsFrom(std::string_view document,
                                                  std::string_view serverIP) {
    // The values a client chooses freely come first: a refusal must leave a running tunnel alone.
    if (auto err = checkServerAddress(serverIP)) return *err;
    return config::readDocument(document, serverIP);
}

}  // namespace tarvik::helper

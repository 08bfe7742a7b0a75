#include "helper/server_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

// The tunnel device's network, from its address ("10.66.0.2/24").
std::pair<uint32_t, int> tunnelSubnet() {
    std::string_view dev = kDeviceAddress;
    size_t slash = dev.find('/');
    auto addr = parseIPv4(dev.substr(0, slash));
    std::string_view bits = dev.substr(slash + 1);
    int prefix = 32;
    std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    return {addr.value_or(0), prefix};
}

}  // namespace

Status checkServerAddress(std::string_view serverIP) {
    auto a = parseIPv4(serverIP);
    if (!a) return makeError("server_ip: not an IPv4 address");
    struct Range {
        uint32_t net;
        int prefix;
        const char* what;
    };
    static const auto [tunNet, tunPrefix] = tunnelSubnet();
    const Range refused[] = {
        {ipv4(255, 255, 255, 255), 32, "broadcast"},
        {ipv4(0, 0, 0, 0), 8, "unspecified"},
        {ipv4(127, 0, 0, 0), 8, "loopback"},
        {ipv4(169, 254, 0, 0), 16, "link-local"},
        {ipv4(224, 0, 0, 0), 4, "multicast"},
        {ipv4(240, 0, 0, 0), 4, "reserved"},
        {tunNet, tunPrefix, "the tunnel's own subnet"},
    };
    for (const auto& r : refused) {
        if (within(*a, r.net, r.prefix))
            return makeError("server_ip: not allowed: " + std::string(serverIP) + " (" + r.what +
                             ")");
    }
    return std::nullopt;
}

Result<config::TunnelSettings> tunnelSettingsFrom(std::string_view document,
                                                  std::string_view serverIP) {
    // The values a client chooses freely come first: a refusal must leave a running tunnel alone.
    if (auto err = checkServerAddress(serverIP)) return *err;
    return config::readDocument(document, serverIP);
}

}  // namespace tarvik::helper

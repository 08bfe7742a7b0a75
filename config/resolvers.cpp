#include "config/resolvers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/text.h"

namespace tarvik::config {
namespace {

// Longer than any literal of either family: anything longer is not one.
constexpr size_t kMaxLiteral = INET6_ADDRSTRLEN;

bool within4(uint32_t a, uint32_t net, int prefix) {
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (a & mask) == (net & mask);
}

constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// Why an IPv4 address (host order) cannot be a resolver, or nothing.
const char* refused4(uint32_t a) {
    struct Range {
        uint32_t net;
        int prefix;
        const char* what;
    };
    static constexpr Range ranges[] = {
        {v4(255, 255, 255, 255), 32, "broadcast"},
        {v4(0, 0, 0, 0), 8, "unspecified"},
        {v4(127, 0, 0, 0), 8, "loopback"},
        {v4(169, 254, 0, 0), 16, "link-local"},
        {v4(224, 0, 0, 0), 4, "multicast"},
        {v4(10, 66, 0, 0), 24, "the tunnel's own subnet"},
    };
    static_assert(kTunnelNetwork == "10.66.0.0/24");
    for (const auto& r : ranges)
        if (within4(a, r.net, r.prefix)) return r.what;
    return nullptr;
}

const char* refused6(const in6_addr& a) {
    static const in6_addr unspecified = IN6ADDR_ANY_INIT;
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&a, &unspecified, sizeof a) == 0) return "unspecified";
    if (std::memcmp(&a, &loopback, sizeof a) == 0) return "loopback";
    if (a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80) return "link-local";
    if (a.s6_addr[0] == 0xff) return "multicast";
    // An IPv4 address written as IPv6 is judged as the IPv4 address it is.
    static constexpr std::array<uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.s6_addr, mapped.data(), mapped.size()) == 0) {
        uint32_t inner = uint32_t{a.s6_addr[12]} << 24 | uint32_t{a.s6_addr[13]} << 16 |
                         uint32_t{a.s6_addr[14]} << 8 | a.s6_addr[15];
        return refused4(inner);
    }
    return nullptr;
}

// inet_ntop's text for the address, or nothing.
template <int Af, class Addr>
std::optional<std::string> canonical(const Addr& a) {
    char buf[kMaxLiteral] = {};
    if (!::inet_ntop(Af, &a, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
}

}  // namespace

Result<Resolver> parseResolver(std::string_view text) {
    return parseHostAddress(text, "dns");
}

Result<IpAddress> parseHostAddress(std::string_view text, std::string_view what) {
    const std::string prefix = std::string(what) + ": ";
    if (text.empty() || text.size() >= kMaxLiteral || text.find('\0') != std::string_view::npos)
        return makeError(prefix + "not an IP address");
    const std::string s(text);
    auto notAllowed = [&](const char* why) {
        return makeError(prefix + "not allowed: " + s + " (" + why + ")");
    };
    in_addr a4{};
    if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
        if (canonical<AF_INET>(a4) != s) return makeError(prefix + "not an IP address: " + s);
        if (const char* why = refused4(ntohl(a4.s_addr))) return notAllowed(why);
        return Resolver{s, Family::V4};
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
        auto back = canonical<AF_INET6>(a6);
        if (!back) return makeError(prefix + "not an IP address: " + s);
        if (const char* why = refused6(a6)) return notAllowed(why);
        // Written the way every later reader writes it, whatever form the user typed.
        return Resolver{*back, Family::V6};
    }
    return makeError(prefix + "not an IP address: " + s);
}

Result<std::vector<Resolver>> parseResolvers(const std::vector<std::string>& entries) {
    if (entries.size() > kMaxResolvers)
        return makeError("dns: at most " + std::to_string(kMaxResolvers) + " servers");
    std::vector<Resolver> out;
    for (const auto& entry : entries) {
        auto r = parseResolver(trimSpace(entry));
        if (!r) return r.error();
        for (const auto& seen : out)
            if (seen.address == r->address)
                return makeError("dns: " + r->address + " is listed twice");
        out.push_back(std::move(*r));
    }
    return out;
}

Result<std::vector<Resolver>> parseResolvers(std::string_view list) {
    std::vector<std::string> entries;
    if (trimSpace(list).empty()) return std::vector<Resolver>{};
    // Bounded before splitting: a request line is at most a few KiB anyway.
    for (size_t start = 0;;) {
        size_t comma = list.find(',', start);
        entries.emplace_back(list.substr(start, comma == list.npos ? list.npos : comma - start));
        if (comma == list.npos || entries.size() > kMaxResolvers) break;
        start = comma + 1;
    }
    return parseResolvers(entries);
}

std::string joinResolvers(const std::vector<std::string>& addresses) {
    std::string out;
    for (const auto& a : addresses) {
        if (!out.empty()) out += ',';
        out += a;
    }
    return out;
}

std::string joinResolvers(const std::vector<Resolver>& resolvers) {
    std::vector<std::string> addresses;
    for (const auto& r : resolvers) addresses.push_back(r.address);
    return joinResolvers(addresses);
}

}  // namespace tarvik::config

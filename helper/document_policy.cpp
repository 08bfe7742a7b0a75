/*
 * Checks what a client asks to run in two separate steps, neither of which calls the other. The
 * document is walked alongside a fixed shape, and the first difference ends the walk with the path
 * to it. The server's address is turned into a number and compared with a list of refused
 * networks. The document check only compares the server's text with the address given, so a caller
 * needs both for that address to be restricted.
 */
#include "helper/document_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/config.h"
#include "helper/tunnel.h"

namespace tarvik::helper {
namespace {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

// Placeholders in the shape: what a member may hold besides an exact value.
constexpr std::string_view kAnyString = "<string>";
constexpr std::string_view kPort = "<port>";
constexpr std::string_view kServer = "<server>";
// The level the desktop program asks for: a louder one would write every destination of every
// user into root's log.
constexpr std::string_view kLogLevel = "<loglevel>";

// The document the desktop program builds, member for member. Values the user's account and
// location decide are placeholders; everything that changes what the core does is fixed.
const json& productShape() {
    // Parsed once, on the first call, and shared read-only after that.
    static const json shape = json::parse(R"({
        "inbounds": [
            {"listen": "127.0.0.1", "port": 1080, "protocol": "socks", "settings": {"udp": true},
             "tag": "socks"},
            {"listen": "127.0.0.1", "port": 1081, "protocol": "http", "tag": "http"}
        ],
        "log": {"loglevel": "<loglevel>"},
        "outbounds": [
            {"protocol": "vless",
             "settings": {"vnext": [{"address": "<server>", "port": "<port>",
                                     "users": [{"encryption": "none", "flow": "<string>",
                                                "id": "<string>"}]}]},
             "streamSettings": {"network": "tcp", "security": "reality",
                                "realitySettings": {"fingerprint": "<string>",
                                                    "publicKey": "<string>",
                                                    "serverName": "<string>",
                                                    "shortId": "<string>", "spiderX": "/"}},
             "tag": "proxy"},
            {"protocol": "freedom", "tag": "direct"}
        ],
        "policy": {"system": {"statsOutboundDownlink": true, "statsOutboundUplink": true}},
        "stats": {}
    })");
    return shape;
}

Status refuse(const std::string& path) {
    return makeError("config: not allowed: " + (path.empty() ? std::string("document") : path));
}

// Compares one leaf, by type as well as value: for the port, 443 passes while "443" and 443.0 are
// refused.
bool valueFits(const ordered& v, const json& want, std::string_view serverIP) {
    if (want.is_string()) {
        const auto& w = want.get_ref<const std::string&>();
        if (w == kAnyString) return v.is_string();
        if (w == kServer) return v.is_string() && v.get_ref<const std::string&>() == serverIP;
        if (w == kLogLevel)
            return v.is_string() && v.get_ref<const std::string&>() == core::kCoreLogLevel;
        if (w == kPort)
            return v.is_number_integer() && v.get<int64_t>() >= 1 && v.get<int64_t>() <= 65535;
        return v.is_string() && v.get_ref<const std::string&>() == w;
    }
    if (want.is_boolean()) return v.is_boolean() && v.get<bool>() == want.get<bool>();
    if (want.is_number_integer())
        return v.is_number_integer() && v.get<int64_t>() == want.get<int64_t>();
    // A null or a fraction in the shape would match nothing, so a new kind of leaf has to be
    // handled above first.
    return false;
}

// Recursion follows the shape, so a deeply nested document cannot take it further down than the
// shape goes. Object members are found by name, in any order; array elements are compared by
// position.
Status match(const ordered& v, const json& want, const std::string& path,
             std::string_view serverIP) {
    if (want.is_object()) {
        if (!v.is_object()) return refuse(path);
        std::string prefix = path.empty() ? "" : path + ".";
        // Together with the loop below this makes both sets of names equal, so "stats" may hold
        // only an empty object.
        for (const auto& [key, value] : v.items())
            if (!want.contains(key)) return refuse(prefix + key);
        for (const auto& [key, sub] : want.items()) {
            auto it = v.find(key);
            if (it == v.end()) return refuse(prefix + key);
            if (auto err = match(*it, sub, prefix + key, serverIP)) return err;
        }
        return std::nullopt;
    }
    if (want.is_array()) {
        if (!v.is_array()) return refuse(path);
        // Runs to the longer of the two lengths, so that an extra or missing element is named: a
        // third inbound gives "inbounds[2]".
        for (size_t i = 0; i < v.size() || i < want.size(); ++i) {
            std::string at = path + "[" + std::to_string(i) + "]";
            if (i >= v.size() || i >= want.size()) return refuse(at);
            if (auto err = match(v[i], want[i], at, serverIP)) return err;
        }
        return std::nullopt;
    }
    return valueFits(v, want, serverIP) ? std::nullopt : refuse(path);
}

// A dotted-quad literal as a host-order number; only the canonical form counts, so that the
// address checked is the one the core and the firewall will read.
std::optional<uint32_t> parseIPv4(std::string_view text) {
    if (text.empty() || text.size() >= INET_ADDRSTRLEN) return std::nullopt;
    std::string s(text);
    // inet_pton stops at a NUL, so text after one would go unseen without the search.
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
    // Widened before the shift: a uint8_t would be promoted to int, where 255 << 24 does not fit.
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

// The empty path stands for the document itself, and keeps a leading dot off its members' paths.
Status checkProductDocument(const ordered& doc, std::string_view serverIP) {
    return match(doc, productShape(), "", serverIP);
}

}  // namespace tarvik::helper

// VLESS request and response headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvik::vless {

using Uuid = std::array<uint8_t, 16>;

// A UUID in its 36-character form; any other text of 1 to 30 bytes maps to the name-based
// UUID (SHA-1, version 5) of that text under the all-zero namespace, as servers do.
Result<Uuid> parseUserId(std::string_view id);

enum class Command : uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

// Where the server should connect: an IPv4/IPv6 address (network order) or a domain name.
struct Destination {
    enum class Kind : uint8_t { Ipv4 = 1, Domain = 2, Ipv6 = 3 };
    Kind kind = Kind::Ipv4;
    std::vector<uint8_t> address;  // 4 or 16 bytes, or the name's bytes
    uint16_t port = 0;
};

// The flow as configured; the "-udp443" variant travels as plain Vision.
inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";
inline constexpr std::string_view kFlowVisionUdp443 = "xtls-rprx-vision-udp443";

// version 0 ‖ uuid ‖ addons (the flow, when set) ‖ command ‖ port ‖ address. Mux carries no
// destination. Fails on an unknown flow or a domain the server would refuse.
Result<std::vector<uint8_t>> encodeRequest(const Uuid& user, std::string_view flow, Command command,
                                           const Destination& dest);

// The response header at the front of the first downlink bytes: nullopt while incomplete,
// else its length (version 0, addons length, addons).
Result<std::optional<std::size_t>> parseResponse(std::span<const uint8_t> head);

}  // namespace tarvik::vless

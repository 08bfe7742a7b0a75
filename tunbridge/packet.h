// IPv4/IPv6 packets as the TUN device hands them over: classification for the loop, and the
// UDP datagrams we build ourselves towards the apps (UDP never enters the TCP/IP stack).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvik::tunbridge {

struct IpAddr {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

    static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    std::span<const uint8_t> span() const { return {bytes.data(), v6 ? 16u : 4u}; }
    std::string text() const;
    bool operator==(const IpAddr&) const = default;
};

struct Endpoint {
    IpAddr addr;
    uint16_t port = 0;
    std::string text() const;  // "1.2.3.4:5" or "[::1]:5"
    bool operator==(const Endpoint&) const = default;
};

enum class L4 : uint8_t { Tcp = 6, Udp = 17, Other = 0 };

// Why a packet from the device was dropped. Counted per reason.
enum class Drop : uint8_t {
    None,
    Truncated,    // shorter than its headers
    BadLength,    // length fields disagree with the packet
    BadVersion,   // neither 4 nor 6
    Fragment,     // IP fragments are not reassembled
    Unsupported,  // another protocol (ICMP, ...), or too many IPv6 extension headers
};
inline constexpr size_t kDropReasons = 6;
const char* dropName(Drop d);

struct Packet {
    Drop drop = Drop::None;
    L4 proto = L4::Other;
    IpAddr src, dst;
    size_t ipHeaderLen = 0;  // up to the transport header, IPv6 extension headers included
    size_t totalLen = 0;     // the IP packet as its length field says (device padding cut off)
    uint16_t srcPort = 0, dstPort = 0;
    std::span<const uint8_t> payload;  // UDP only: the datagram's payload
};

// Total, bounded: every outcome is a Packet whose drop says whether it may be used.
Packet parsePacket(std::span<const uint8_t> data);

// Internet checksum helpers.
uint32_t sumBytes(std::span<const uint8_t> data, uint32_t sum = 0);
uint16_t foldChecksum(uint32_t sum);  // final complement included

// An IPv4 or IPv6 packet carrying one UDP datagram from src to dst, checksums filled in. Both
// endpoints must be of the same family. Returns the packet's length, 0 if it does not fit.
size_t buildUdp(const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload,
                std::span<uint8_t> out);

}  // namespace tarvik::tunbridge

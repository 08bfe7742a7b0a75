// A UDP flow handed from the TUN bridge to the proxy core inside the data-path process: one
// sequenced-packet socket pair per app UDP socket, one message per datagram. Each message is a
// fixed header naming the far endpoint (the destination going up, the origin coming back) and
// then the payload. A close of either end is the end of the flow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvik {

// family (4 or 6), a zero byte, the port (big-endian), the address in 16 bytes (IPv4 in the
// first four, the rest zero).
inline constexpr std::size_t kDatagramHeaderSize = 20;
// The largest UDP payload an IP packet can hold (IPv6 without jumbograms).
inline constexpr std::size_t kDatagramPayloadMax = 65535 - 8;
inline constexpr std::size_t kDatagramMessageMax = kDatagramHeaderSize + kDatagramPayloadMax;

struct DatagramEndpoint {
    bool v6 = false;
    std::array<uint8_t, 16> ip{};
    uint16_t port = 0;
    bool operator==(const DatagramEndpoint&) const = default;
};

enum class DatagramParse : uint8_t { Ok, Short, BadFamily, BadAddress, TooLong };

struct DatagramMessage {
    DatagramParse status = DatagramParse::Short;
    DatagramEndpoint far;
    std::span<const uint8_t> payload;  // inside the message that was parsed
};

// Writes the header into out[0, kDatagramHeaderSize).
void writeDatagramHeader(uint8_t* out, const DatagramEndpoint& far);
// Reads one whole message; anything but Ok leaves far and payload empty.
DatagramMessage parseDatagramMessage(std::span<const uint8_t> message);

}  // namespace tarvik

// The client side of SOCKS5 (no authentication): the pipelined greeting + request we send, the
// replies we parse, and the header of relayed UDP datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "tunbridge/packet.h"

namespace tarvik::tunbridge::socks5 {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUdpAssociate = 3;

// Greeting (one method: none) followed by the request, so that the whole handshake is a single
// write and costs one round trip.
std::vector<uint8_t> handshake(uint8_t command, const Endpoint& target);

// Incremental parse of the server's two replies (method choice, then the request reply).
struct Reply {
    enum class State { NeedMore, Done, Failed } state = State::NeedMore;
    size_t consumed = 0;  // bytes of the input that belong to the replies (valid when Done)
    Endpoint bound;       // BND.ADDR:BND.PORT (Done); a domain-name address is refused
    Error error;          // Failed
};
Reply parseReplies(std::span<const uint8_t> data);

// The longest both replies can be: method (2) + 4 + domain (1 + 255) + port (2).
inline constexpr size_t kMaxRepliesLen = 2 + 4 + 256 + 2;

// UDP relay header: RSV RSV FRAG ATYP DST.ADDR DST.PORT.
size_t udpHeaderLen(const Endpoint& ep);
size_t writeUdpHeader(const Endpoint& ep, std::span<uint8_t> out);  // returns its length

struct UdpDatagram {
    bool ok = false;
    Endpoint from;
    std::span<const uint8_t> payload;
};
// Fragments (FRAG != 0), domain-name addresses and truncated datagrams give ok = false.
UdpDatagram parseUdp(std::span<const uint8_t> data);

}  // namespace tarvik::tunbridge::socks5

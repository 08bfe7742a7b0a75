// The messages between tarvikd and its data-path process: one datagram each on a
// SOCK_SEQPACKET socketpair, a kind byte and a payload, optionally with one descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/tunnel_document.h"

namespace tarvik::helper::datapath {

// Larger than any document the product writes; anything above is refused whole.
inline constexpr size_t kMaxMessage = 64 * 1024;

enum class Kind : char {
    // tarvikd to the process
    Start = 'S',  // payload: a StartRequest, with the TUN descriptor; the core, then the stack
    StopStack = 'X',
    ReadCounters = 'R',  // answered by Counters, then Ok
    // the process to tarvikd
    Ok = 'U',
    CoreFailed = 'E',   // payload: the error text
    StackFailed = 'F',  // payload: the error text
    Counters = 'C',     // payload: bytes up and down, two little-endian 64-bit numbers
};

// What the process runs: the tunnel's settings, and the device tarvikd opened for it.
struct StartRequest {
    config::TunnelSettings settings;
    std::string deviceName;
    uint16_t mtu = 0;
    bool offload = false;
    // TCP from the bridge to the core in-process; otherwise through the core's SOCKS5 port.
    bool tcpHandoff = false;
};

struct Message {
    Kind kind = Kind::Ok;
    std::string payload;
    int fd = -1;  // received descriptor, owned by the receiver; -1 when none came
};

Status sendMessage(int sock, Kind kind, std::string_view payload, int fd = -1);

// Blocks for one message. std::nullopt on an orderly end (the other side is gone).
Result<std::optional<Message>> receiveMessage(int sock);

std::string encodeCounters(int64_t up, int64_t down);
bool decodeCounters(std::string_view payload, int64_t& up, int64_t& down);

// Each text with a 16-bit length in front, then the numbers. Decoding takes only what encoding
// gives: every length within the payload, nothing left over, a device name of 1-15 bytes and an
// MTU of 1280-65535.
std::string encodeStart(const StartRequest& request);
Result<StartRequest> decodeStart(std::string_view payload);

}  // namespace tarvik::helper::datapath

// The messages between tarvikd and its data-path process: one datagram each on a
// SOCK_SEQPACKET socketpair, a kind byte and a payload, optionally with one descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik::helper::datapath {

// Larger than any document the product writes; anything above is refused whole.
inline constexpr size_t kMaxMessage = 64 * 1024;

enum class Kind : char {
    // tarvikd to the process
    StartCore = 'S',   // payload: the checked configuration document
    StartStack = 'T',  // payload: "NAME MTU OFFLOAD PROXY-URL", with the TUN descriptor
    StopStack = 'X',
    ReadCounters = 'R',  // answered by Counters, then Ok
    // the process to tarvikd
    Ok = 'U',
    Failed = 'E',    // payload: the error text
    Counters = 'C',  // payload: bytes up and down, two little-endian 64-bit numbers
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

}  // namespace tarvik::helper::datapath

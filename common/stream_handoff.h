// A TCP connection handed from the TUN bridge to the proxy core inside the data-path process: a
// stream socket pair carries the bytes and the half-closes, and this record carries what a
// socket pair cannot tell its other end.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvik {

// Shared by both ends of one handed-over connection. A socket pair ends the same way whether
// its end was closed in order or torn down, so an end that aborts says so here first; the other
// end, seeing the close, reads this and passes a reset on rather than a FIN.
struct HandoffSignal {
    std::atomic<bool> aborted{false};
};

// The first byte the core writes on its end: the outcome of opening the destination. Later
// bytes are the destination's.
enum class HandoffReply : uint8_t {
    Connected = 0,
    Refused = 1,  // the destination, the outbound or a cap refused; the app gets a reset
};

}  // namespace tarvik

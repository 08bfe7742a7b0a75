// Where the bridge gives its TCP connections and UDP flows when the proxy core runs in the same
// process: to the core directly, over socket pairs, with no SOCKS5 handshake and no loopback
// sockets.
#pragma once

#include <memory>

#include "common/stream_handoff.h"
#include "common/unique_fd.h"
#include "tunbridge/packet.h"

namespace tarvik::tunbridge {

class Handoff {
  public:
    // Takes one app connection to `destination`. `coreEnd` is the core's end of a connected,
    // non-blocking stream socket pair; the core writes a HandoffReply on it first. Called on the
    // bridge's thread: it must not block, and it owns coreEnd from here on (on a refusal it
    // closes it after marking the signal aborted).
    virtual void handTcp(const Endpoint& destination, UniqueFd coreEnd,
                         std::shared_ptr<HandoffSignal> signal) = 0;
    // Takes one app UDP socket's flow. `coreEnd` is the core's end of a connected, non-blocking
    // sequenced-packet socket pair carrying messages as common/datagram_handoff.h lays them
    // out. Same thread and ownership as handTcp; a refusal is the close of coreEnd.
    virtual void handUdp(UniqueFd coreEnd) = 0;

  protected:
    ~Handoff() = default;
};

}  // namespace tarvik::tunbridge

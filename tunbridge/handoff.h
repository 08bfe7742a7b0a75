// Where the bridge gives its TCP connections when the proxy core runs in the same process: to
// the core directly, over a stream socket pair, with no SOCKS5 handshake and no loopback TCP.
#pragma once

#include <memory>

#include "common/stream_handoff.h"
#include "common/unique_fd.h"
#include "tunbridge/packet.h"

namespace tarvik::tunbridge {

class TcpHandoff {
  public:
    // Takes one app connection to `destination`. `coreEnd` is the core's end of a connected,
    // non-blocking stream socket pair; the core writes a HandoffReply on it first. Called on the
    // bridge's thread: it must not block, and it owns coreEnd from here on (on a refusal it
    // closes it after marking the signal aborted).
    virtual void handTcp(const Endpoint& destination, UniqueFd coreEnd,
                         std::shared_ptr<HandoffSignal> signal) = 0;

  protected:
    ~TcpHandoff() = default;
};

}  // namespace tarvik::tunbridge

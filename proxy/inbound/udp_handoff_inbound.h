// The inbound for UDP flows the TUN bridge hands over inside the process: one sequenced-packet
// socket pair per app UDP socket, each message one datagram behind a header naming its far
// endpoint (common/datagram_handoff.h). The datagrams go through the same far side as a SOCKS5
// UDP association's, with its counters, and the flow ends like one: at the close of the pair, or
// when no datagram has passed either way for the UDP idle timeout (the core then closes its end).
#pragma once

#include <asio/generic/seq_packet_protocol.hpp>
#include <atomic>
#include <cstdint>

#include "proxy/session_env.h"

namespace tarvik::proxy {

// Runs one handed-over flow on the socket's own executor until it ends. `slot` is the flow's
// hold on its caps, kept until it ends; `dropped` counts messages refused at the door (a bad
// length or family), replies the pair had no room for, and replies from an origin the bridge
// cannot answer from (a name).
void startUdpHandoffSession(asio::generic::seq_packet_protocol::socket flow, const SessionEnv& env,
                            ConnectionSlot slot, std::atomic<uint64_t>& dropped);

}  // namespace tarvik::proxy

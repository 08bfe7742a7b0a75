// The inbound for connections the TUN bridge hands over inside the process: no handshake to
// parse (the destination comes with the connection), one reply byte, then the same outbound and
// relay as a SOCKS5 CONNECT.
#pragma once

#include <asio/local/stream_protocol.hpp>
#include <memory>

#include "common/stream_handoff.h"
#include "proxy/net/address.h"
#include "proxy/session_env.h"

namespace tarvik::proxy {

// Runs one handed-over connection on the socket's own executor until it ends. `slot` is the
// connection's hold on its caps, kept until it ends.
void startHandoffSession(asio::local::stream_protocol::socket client, const Address& destination,
                         std::shared_ptr<HandoffSignal> signal, const SessionEnv& env,
                         ConnectionSlot slot);

}  // namespace tarvik::proxy

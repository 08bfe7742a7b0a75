// The SOCKS5 inbound: handshake, then CONNECT through the default outbound or a UDP association.
#pragma once

#include <asio/ip/tcp.hpp>

#include "proxy/session_env.h"

namespace tarvik::proxy {

// Runs one client connection on the socket's own executor until it ends.
// `slot` is the connection's hold on its caps, kept until it ends.
void startSocksSession(asio::ip::tcp::socket client, const SessionEnv& env, ConnectionSlot slot);

}  // namespace tarvik::proxy

// A SOCKS5 UDP association: a relay socket on the inbound's address, datagrams with FRAG 0 only,
// alive as long as its TCP control connection.
#pragma once

#include <asio/ip/tcp.hpp>

#include "proxy/session_env.h"

namespace tarvik::proxy {

// Binds the relay socket, answers the UDP ASSOCIATE request on `control` and runs the association
// until the control connection ends. On failure to bind it answers with a failure reply itself.
void startUdpAssociation(asio::ip::tcp::socket control, const SessionEnv& env);

}  // namespace tarvik::proxy

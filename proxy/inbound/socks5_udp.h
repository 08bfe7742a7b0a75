// A SOCKS5 UDP association: a relay socket on the inbound's address, datagrams with FRAG 0 only,
// alive as long as its TCP control connection.
#pragma once

#include <asio/ip/tcp.hpp>

#include "proxy/net/address.h"
#include "proxy/session_env.h"

namespace tarvik::proxy {

// Binds the relay socket, answers the UDP ASSOCIATE request on `control` and runs the association
// until the control connection ends, or until no datagram has passed either way for the UDP idle
// timeout (the control connection is then closed). On failure to bind it answers with a failure
// reply itself. The association keeps `slot` until it ends.
// `announced` is the request's DST.ADDR:DST.PORT, where the client will send from: only that
// endpoint's datagrams are relayed. An all-zero (or domain) address stands for the control
// connection's peer address; a zero port is fixed by the first datagram from that address.
void startUdpAssociation(asio::ip::tcp::socket control, const SessionEnv& env,
                         const Address& announced, ConnectionSlot slot);

}  // namespace tarvik::proxy

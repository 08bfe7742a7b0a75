// The HTTP proxy inbound: CONNECT tunnels and absolute-form requests, through the default outbound.
#pragma once

#include <asio/ip/tcp.hpp>

#include "proxy/session_env.h"

namespace tarvik::proxy {

// `slot` is the connection's hold on its caps, kept until it ends.
void startHttpSession(asio::ip::tcp::socket client, const SessionEnv& env, ConnectionSlot slot);

}  // namespace tarvik::proxy

// The HTTP proxy inbound: CONNECT tunnels and absolute-form requests, through the default outbound.
#pragma once

#include <asio/ip/tcp.hpp>

#include "proxy/session_env.h"

namespace tarvik::proxy {

void startHttpSession(asio::ip::tcp::socket client, const SessionEnv& env);

}  // namespace tarvik::proxy

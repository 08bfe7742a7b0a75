// Relays a client over an established VLESS tunnel: the request header leaves with the client's
// first bytes in one record, the response header is taken off the first downlink bytes, then
// both directions run through the TLS record layer. The counters count payload only.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "proxy/session_env.h"
#include "proxy/stream/reality_stream.h"
#include "proxy/stream/stream_end.h"

namespace tarvik::proxy {

void startVlessRelay(std::unique_ptr<StreamEnd> client, std::shared_ptr<RealityStream> tunnel,
                     std::vector<uint8_t> request, std::span<const uint8_t> pending,
                     const SessionEnv& env, ConnectionSlot slot);

}  // namespace tarvik::proxy

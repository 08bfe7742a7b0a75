// Relays a client over a VLESS tunnel with the Vision flow: the request header leaves with the
// client's first bytes (or the camouflage frame) in one record; a direction that switched to
// raw TCP then runs without the TLS layer, the uplink spliced socket to socket. The counters
// count the client's bytes only.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "proxy/session_env.h"
#include "proxy/stream/reality_stream.h"
#include "proxy/stream/stream_end.h"
#include "proxy/vless/header.h"

namespace tarvik::proxy {

void startVisionRelay(std::unique_ptr<StreamEnd> client, std::shared_ptr<RealityStream> tunnel,
                      const vless::Uuid& user, std::vector<uint8_t> request,
                      std::span<const uint8_t> pending, const SessionEnv& env, ConnectionSlot slot);

}  // namespace tarvik::proxy

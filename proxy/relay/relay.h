// The hot path: bytes between the client and the outbound's connection, both ways, moved with
// splice(2) through a pipe so that they never enter user space.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <span>

#include "proxy/connection_slots.h"
#include "proxy/stats.h"
#include "proxy/stream/stream_end.h"

namespace tarvik::proxy {

// Takes both sockets over and relays until both directions have ended, or nothing moved for
// `idle`; half-closes are passed on. `pending` (bytes the client sent with its handshake) goes to
// the remote side first. Uplink is counted as written to the remote side, downlink as read from
// it. The relay keeps `slot` until it ends.
void startRelay(asio::ip::tcp::socket client, asio::ip::tcp::socket remote,
                std::span<const uint8_t> pending, TrafficCounters counters, ConnectionSlot slot,
                std::chrono::milliseconds idle);

// The same from any client stream; without a socket under it, both directions go through user
// space.
void startRelay(std::unique_ptr<StreamEnd> client, asio::ip::tcp::socket remote,
                std::span<const uint8_t> pending, TrafficCounters counters, ConnectionSlot slot,
                std::chrono::milliseconds idle);

}  // namespace tarvik::proxy

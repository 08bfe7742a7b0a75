// The default outbound as the inbounds use it, whatever its protocol: open a connection for one
// destination, answer the client, then relay the client over that connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxy/net/address.h"
#include "proxy/outbound/outbound_link.h"
#include "proxy/session_env.h"
#include "proxy/stream/stream_end.h"

namespace tarvik::proxy {

asio::awaitable<OutboundLink> openOutbound(const Address& destination, const SessionEnv& env);

// Takes the client over and relays until both directions have ended or nothing moved for the
// idle timeout; `pending` (what the client sent with its handshake) goes first. The relay keeps
// `slot` until it ends.
void startOutboundRelay(asio::ip::tcp::socket client, OutboundLink link,
                        std::span<const uint8_t> pending, const SessionEnv& env,
                        ConnectionSlot slot);
// The same for a client stream of any kind (a connection handed over in-process).
void startOutboundRelay(std::unique_ptr<StreamEnd> client, OutboundLink link,
                        std::span<const uint8_t> pending, const SessionEnv& env,
                        ConnectionSlot slot);

}  // namespace tarvik::proxy

// The VLESS outbound over REALITY: the checks its settings pass when an instance is created, and
// the dial of one connection (TCP to the server, the REALITY handshake, the request header).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

#include "common/error.h"
#include "proxy/config/document.h"
#include "proxy/net/address.h"
#include "proxy/outbound/outbound_link.h"
#include "proxy/vless/header.h"

namespace tarvik::proxy {

// What can be refused before any connection: the user id and the REALITY values.
Status checkVless(const VlessSettings& settings);

// Everything within `timeout`. A server that does not prove itself a REALITY server fails the
// dial with nothing of ours sent but the hello. A Mux request (UDP through XUDP) names no
// destination, so `destination` is ignored for it.
asio::awaitable<OutboundLink> dialVless(const Address& destination, const Outbound& outbound,
                                        std::chrono::milliseconds timeout,
                                        vless::Command command = vless::Command::Tcp);

}  // namespace tarvik::proxy

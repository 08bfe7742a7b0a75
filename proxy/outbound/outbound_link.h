// One opened outbound connection, whatever its protocol, or why none could be opened.
#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/config/document.h"
#include "proxy/net/address.h"
#include "proxy/outbound/outbound_failure.h"
#include "proxy/vless/header.h"

namespace tarvik::proxy {

class RealityStream;

struct OutboundLink {
    std::optional<asio::ip::tcp::socket> direct;  // freedom: connected to the destination
    std::shared_ptr<RealityStream> tunnel;        // vless: connected to a proven REALITY server
    std::vector<uint8_t> request;                 // vless: the header for this destination
    vless::Uuid user{};                           // vless: the account in that header
    bool vision = false;                          // vless: the header names the Vision flow

    // A failure, for the client's answer and the log line.
    std::string error;
    OutboundFailure failure = OutboundFailure::General;
    LogLevel level = LogLevel::Info;

    bool ok() const { return direct.has_value() || tunnel != nullptr; }
    // The local end of the outbound connection, for the SOCKS5 reply.
    Address bound() const;
};

}  // namespace tarvik::proxy

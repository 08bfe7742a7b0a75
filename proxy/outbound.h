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

#include "proxy/address.h"
#include "proxy/session_env.h"
#include "proxy/socks5_parser.h"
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
    socks5::Reply reply = socks5::Reply::GeneralFailure;
    bool timedOut = false;
    LogLevel level = LogLevel::Info;

    bool ok() const { return direct.has_value() || tunnel != nullptr; }
    // The local end of the outbound connection, for the SOCKS5 reply.
    Address bound() const;
};

asio::awaitable<OutboundLink> openOutbound(const Address& destination, const SessionEnv& env);

// Takes the client over and relays until both directions have ended or nothing moved for the
// idle timeout; `pending` (what the client sent with its handshake) goes first. The relay keeps
// `slot` until it ends.
void startOutboundRelay(asio::ip::tcp::socket client, OutboundLink link,
                        std::span<const uint8_t> pending, const SessionEnv& env,
                        ConnectionSlot slot);

}  // namespace tarvik::proxy

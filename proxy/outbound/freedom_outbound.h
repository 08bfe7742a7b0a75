// The freedom outbound: direct TCP connections and UDP sockets from this machine, with the
// outbound's SO_MARK, and name resolution that never blocks the event loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "proxy/config/document.h"
#include "proxy/net/address.h"
#include "proxy/outbound/outbound_failure.h"

namespace tarvik::proxy {

struct TcpDial {
    std::optional<asio::ip::tcp::socket> socket;  // set on success
    std::error_code error;
    bool timedOut = false;

    // What kind of failure a failed dial is.
    OutboundFailure failure() const;
    // The same failure in words, for logs and HTTP error pages.
    std::string text() const;
};

// Resolves (when a domain) and connects, all within `timeout`. The socket has TCP_NODELAY set.
asio::awaitable<TcpDial> dialTcp(const Address& destination, const Outbound& outbound,
                                 std::chrono::milliseconds timeout);

struct Resolved {
    std::vector<asio::ip::address> addresses;  // in the resolver's order, filtered by strategy
    std::error_code error;
};

// IP destinations come back as they are; domains go through getaddrinfo on asio's resolver thread.
asio::awaitable<Resolved> resolve(asio::ip::tcp::resolver& resolver, const Address& destination,
                                  DomainStrategy strategy);

// An unconnected UDP socket of the given family with the outbound's mark, non-blocking.
std::error_code openUdp(asio::ip::udp::socket& socket, bool v6, const Outbound& outbound);

}  // namespace tarvik::proxy

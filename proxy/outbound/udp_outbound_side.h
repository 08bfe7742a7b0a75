// The far side of one local UDP association, whichever inbound carries it (a SOCKS5 UDP
// ASSOCIATE, or a flow the TUN bridge hands over in-process): datagrams out through the default
// outbound, freedom sockets per family or one XUDP connection over VLESS, and the replies back
// with their origin. Runs on one executor; the inbound keeps the idle watch and the slot.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "proxy/net/address.h"
#include "proxy/session_env.h"

namespace tarvik::proxy {

class XudpAssociation;

// Writable bytes in front of every reply's payload, so that an inbound puts its own header there
// and sends the datagram in one piece (the largest SOCKS5 UDP header).
inline constexpr std::size_t kUdpReplyHeadroom = 262;
// The largest reply payload passed on.
inline constexpr std::size_t kUdpReplyMax = kUdpBuffer - kUdpReplyHeadroom;

class UdpOutboundSide : public std::enable_shared_from_this<UdpOutboundSide> {
  public:
    // One reply: kUdpReplyHeadroom writable bytes lie right before payload.data().
    using Deliver = std::function<void(const Address& source, std::span<uint8_t> payload)>;

    // `logPrefix` starts its log lines ("socks: udp"); `env` outlives the side.
    static std::shared_ptr<UdpOutboundSide> create(asio::any_io_executor executor,
                                                   const SessionEnv& env, std::string logPrefix,
                                                   Deliver deliver);
    UdpOutboundSide(asio::any_io_executor executor, const SessionEnv& env, std::string logPrefix,
                    Deliver deliver);
    UdpOutboundSide(const UdpOutboundSide&) = delete;
    UdpOutboundSide& operator=(const UdpOutboundSide&) = delete;

    // Sends one datagram towards `to` (a name is resolved first, then cached). `payload` must stay
    // valid until this completes. A datagram that cannot leave is dropped, as UDP may.
    asio::awaitable<void> send(Address to, std::span<const uint8_t> payload);
    // Closes every socket and the VLESS connection; later sends are dropped. Final.
    void close();

  private:
    asio::awaitable<std::optional<asio::ip::udp::endpoint>> destination(const Address& a);
    asio::awaitable<asio::ip::udp::socket*> socketFor(bool v6);
    asio::awaitable<void> fromRemote(std::shared_ptr<UdpOutboundSide> self,
                                     asio::ip::udp::socket& socket);
    XudpAssociation& viaVless();
    void fromVless(const Address& source, std::span<const uint8_t> payload);

    const SessionEnv& env_;
    std::string logPrefix_;
    Deliver deliver_;
    asio::ip::udp::socket out4_;
    asio::ip::udp::socket out6_;
    asio::ip::tcp::resolver resolver_;
    std::unordered_map<std::string, asio::ip::address> names_;
    std::shared_ptr<XudpAssociation> vless_;
    bool closed_ = false;
};

}  // namespace tarvik::proxy

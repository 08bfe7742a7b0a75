#include "proxy/inbound/socks5_inbound.h"

#include <asio.hpp>
#include <memory>

#include "proxy/inbound/inbound_handshake.h"
#include "proxy/inbound/socks5_parser.h"
#include "proxy/inbound/socks5_udp.h"
#include "proxy/outbound/outbound.h"

namespace tarvik::proxy {
namespace {

using asio::ip::tcp;

socks5::Reply replyFor(OutboundFailure failure) {
    switch (failure) {
        case OutboundFailure::NotAllowed:
            return socks5::Reply::NotAllowed;
        case OutboundFailure::NetworkUnreachable:
            return socks5::Reply::NetworkUnreachable;
        case OutboundFailure::HostUnreachable:
            return socks5::Reply::HostUnreachable;
        case OutboundFailure::Refused:
            return socks5::Reply::ConnectionRefused;
        case OutboundFailure::TimedOut:
            return socks5::Reply::TtlExpired;
        case OutboundFailure::General:
            break;
    }
    return socks5::Reply::GeneralFailure;
}

class SocksSession : public std::enable_shared_from_this<SocksSession> {
  public:
    SocksSession(tcp::socket client, const SessionEnv& env, ConnectionSlot slot)
        : hs_(std::move(client), kSocksHandshakeBuffer, kSocksHandshakeBuffer),
          env_(env),
          slot_(std::move(slot)) {}

    // `self` keeps the session alive for as long as the coroutine runs.
    asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<SocksSession> self) {
        hs_.armDeadline(env_.timeouts.handshake, weak_from_this());

        // Greeting: accept only "no authentication".
        std::optional<socks5::Greeting> greeting = co_await hs_.readUntil(socks5::parseGreeting);
        if (!greeting) co_return;
        if (greeting->status == socks5::Parse::Bad) {
            env_.log(LogLevel::Info, "socks: not a SOCKS5 greeting");
            co_return;
        }
        const uint8_t method[2] = {socks5::kVersion, greeting->noAuthOffered
                                                         ? socks5::kMethodNoAuth
                                                         : socks5::kMethodNoneAcceptable};
        if (!co_await hs_.send(method) || !greeting->noAuthOffered) co_return;
        hs_.consume(greeting->consumed);

        std::optional<socks5::Request> request = co_await hs_.readUntil(socks5::parseRequest);
        if (!request) co_return;
        if (request->status == socks5::Parse::Bad) {
            co_await fail(request->failure);
            co_return;
        }
        hs_.consume(request->consumed);
        hs_.endDeadline();  // the dial has a deadline of its own

        switch (static_cast<socks5::Command>(request->command)) {
            case socks5::Command::Connect:
                co_await connect(request->destination);
                co_return;
            case socks5::Command::UdpAssociate:
                if (!env_.inbound->socks.udp) break;
                startUdpAssociation(std::move(hs_.client()), env_, request->destination,
                                    std::move(slot_));
                co_return;
            case socks5::Command::Bind:
                break;
        }
        co_await fail(socks5::Reply::CommandNotSupported);
    }

  private:
    asio::awaitable<void> connect(const Address& destination) {
        OutboundLink link = co_await openOutbound(destination, env_);
        if (!link.ok()) {
            env_.log(link.level, "socks: " + destination.text() + ": " + link.error);
            co_await fail(replyFor(link.failure));
            co_return;
        }
        uint8_t reply[socks5::kReplyMax];
        std::size_t n = socks5::writeReply(reply, socks5::Reply::Succeeded, link.bound());
        if (!co_await hs_.send(std::span<const uint8_t>(reply, n))) co_return;
        std::error_code ec;
        hs_.client().set_option(tcp::no_delay(true), ec);
        env_.log(LogLevel::Debug, "socks: connected to " + destination.text());
        startOutboundRelay(std::move(hs_.client()), std::move(link), hs_.received(), env_,
                           std::move(slot_));
    }

    asio::awaitable<void> fail(socks5::Reply code) {
        uint8_t reply[socks5::kReplyMax];
        std::size_t n = socks5::writeReply(reply, code, Address{});
        co_await hs_.refuse(std::span<const uint8_t>(reply, n));
    }

    InboundHandshake hs_;
    const SessionEnv& env_;
    ConnectionSlot slot_;
};

}  // namespace

void startSocksSession(tcp::socket client, const SessionEnv& env, ConnectionSlot slot) {
    spawnSession<SocksSession>(std::move(client), env, std::move(slot));
}

}  // namespace tarvik::proxy

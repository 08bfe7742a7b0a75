#include "proxy/inbound/http_inbound.h"

#include <asio.hpp>
#include <memory>
#include <string>

#include "proxy/inbound/http_parser.h"
#include "proxy/inbound/inbound_handshake.h"
#include "proxy/outbound/outbound.h"

namespace tarvik::proxy {
namespace {

using asio::ip::tcp;

constexpr std::size_t kFirstRead = 4096;

http::RequestHead parseHead(std::span<const uint8_t> in) {
    return http::parseRequestHead({reinterpret_cast<const char*>(in.data()), in.size()},
                                  kHttpHeadMax, kHttpHeaderCountMax);
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket client, const SessionEnv& env, ConnectionSlot slot)
        : hs_(std::move(client), kFirstRead, kHttpHeadMax), env_(env), slot_(std::move(slot)) {}

    // `self` keeps the session alive for as long as the coroutine runs.
    asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<HttpSession> self) {
        hs_.armDeadline(env_.timeouts.handshake, weak_from_this());
        std::optional<http::RequestHead> parsed = co_await hs_.readUntil(parseHead);
        if (!parsed) co_return;
        const http::RequestHead& head = *parsed;
        if (head.status == http::Parse::TooLarge) {
            co_await refuse(431, "Request Header Fields Too Large");
            co_return;
        }
        if (head.status == http::Parse::Bad) {
            env_.log(LogLevel::Info, "http: " + head.why);
            co_await refuse(400, "Bad Request");
            co_return;
        }
        auto target = http::proxyTarget(head);
        if (!target) {
            env_.log(LogLevel::Info, "http: " + target.error().text);
            co_await refuse(400, "Bad Request");
            co_return;
        }
        hs_.endDeadline();  // the dial has a deadline of its own

        OutboundLink link = co_await openOutbound(target->destination, env_);
        if (!link.ok()) {
            env_.log(link.level, "http: " + target->destination.text() + ": " + link.error);
            if (link.failure == OutboundFailure::TimedOut)
                co_await refuse(504, "Gateway Timeout");
            else
                co_await refuse(502, "Bad Gateway");
            co_return;
        }

        std::string forward;
        if (target->tunnel) {
            static constexpr std::string_view kEstablished =
                "HTTP/1.1 200 Connection established\r\n\r\n";
            if (!co_await hs_.send(kEstablished)) co_return;
        } else {
            forward = http::forwardedHead(head, *target);
        }
        // Whatever followed the head (a body, or the tunnel's first bytes) goes on unchanged.
        forward.append(hs_.receivedText().substr(head.consumed));
        std::error_code ec;
        hs_.client().set_option(tcp::no_delay(true), ec);
        env_.log(LogLevel::Debug, "http: connected to " + target->destination.text());
        startOutboundRelay(std::move(hs_.client()), std::move(link),
                           {reinterpret_cast<const uint8_t*>(forward.data()), forward.size()}, env_,
                           std::move(slot_));
    }

  private:
    asio::awaitable<void> refuse(int status, std::string_view reason) {
        co_await hs_.refuse(http::simpleResponse(status, reason));
    }

    InboundHandshake hs_;
    const SessionEnv& env_;
    ConnectionSlot slot_;
};

}  // namespace

void startHttpSession(tcp::socket client, const SessionEnv& env, ConnectionSlot slot) {
    spawnSession<HttpSession>(std::move(client), env, std::move(slot));
}

}  // namespace tarvik::proxy

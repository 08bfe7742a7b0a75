/*
 * Serves one HTTP proxy client per session, from the first byte to the hand-over to the relay. The
 * session's coroutine collects the request head under the handshake deadline, derives the
 * destination, opens the outbound and then gives the client socket, the link and the connection
 * slot to startOutboundRelay. Until then errors are answered with a bare status response. After
 * the hand-over the session is finished and its client socket must not be used again.
 */
#include "proxy/http_inbound.h"

#include <asio.hpp>
#include <memory>
#include <string>

#include "proxy/http_parser.h"
#include "proxy/outbound.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

constexpr std::size_t kFirstRead = 4096;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket client, const SessionEnv& env, ConnectionSlot slot)
        : client_(std::move(client)),
          deadline_(client_.get_executor()),
          env_(env),
          slot_(std::move(slot)) {}

    // `self` keeps the session alive for as long as the coroutine runs.
    asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<HttpSession> self) {
        armDeadline();
        http::RequestHead head;
        for (;;) {
            // The whole buffer is parsed from its start after each read, so a head split across
            // packets needs no parser state.
            head = http::parseRequestHead(buffer_, kHttpHeadMax, kHttpHeaderCountMax);
            if (head.status != http::Parse::NeedMore) break;
            // The client has gone, the deadline has closed the socket or the buffer is full; in
            // each case the session ends without a reply.
            if (!co_await readMore()) co_return;
        }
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
        deadline_.cancel();  // the dial has a deadline of its own

        OutboundLink link = co_await openOutbound(target->destination, env_);
        if (!link.ok()) {
            env_.log(link.level, "http: " + target->destination.text() + ": " + link.error);
            if (link.timedOut)
                co_await refuse(504, "Gateway Timeout");
            else
                co_await refuse(502, "Bad Gateway");
            co_return;
        }

        std::string forward;
        if (target->tunnel) {
            static constexpr std::string_view kEstablished =
                "HTTP/1.1 200 Connection established\r\n\r\n";
            // The 200 waits until the outbound is open, so a failed dial can still be answered
            // with 502 or 504.
            if (!co_await send(kEstablished)) co_return;
        } else {
            forward = http::forwardedHead(head, *target);
        }
        // Whatever followed the head (a body, or the tunnel's first bytes) goes on unchanged.
        forward.append(buffer_, head.consumed);
        std::error_code ec;
        client_.set_option(tcp::no_delay(true), ec);
        env_.log(LogLevel::Debug, "http: connected to " + target->destination.text());
        startOutboundRelay(std::move(client_), std::move(link),
                           {reinterpret_cast<const uint8_t*>(forward.data()), forward.size()}, env_,
                           std::move(slot_));
    }

  private:
    void armDeadline() {
        deadline_.expires_after(env_.timeouts.handshake);
        // Closing the socket makes a pending read or write fail, and that ends the coroutine. The
        // weak pointer keeps the timer from prolonging the session.
        deadline_.async_wait([weak = weak_from_this()](std::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            std::error_code ignored;
            self->client_.close(ignored);
        });
    }

    asio::awaitable<bool> readMore() {
        std::size_t have = buffer_.size();
        if (have >= kHttpHeadMax) co_return false;
        // Reads at least 4096 bytes and at most doubles the buffer, within the cap: with 100 bytes
        // held the room is 4096, with 8192 held it is 8192, less if kHttpHeadMax is nearer.
        std::size_t room = std::min(std::max(kFirstRead, have), kHttpHeadMax - have);
        buffer_.resize(have + room);
        std::error_code ec;
        std::size_t n = co_await client_.async_read_some(asio::buffer(buffer_.data() + have, room),
                                                         redirect_error(use_awaitable, ec));
        // Cuts the buffer back to the bytes that arrived, since the parser and the forwarded
        // remainder take its size as the amount of data.
        buffer_.resize(have + (ec ? 0 : n));
        co_return !ec;
    }

    asio::awaitable<bool> send(std::string_view data) {
        std::error_code ec;
        co_await asio::async_write(client_, asio::buffer(data), redirect_error(use_awaitable, ec));
        co_return !ec;
    }

    asio::awaitable<void> refuse(int status, std::string_view reason) {
        // The result is ignored because the session ends either way. Shutting down only the
        // sending side afterwards lets the client read the response and then see the end of the
        // stream.
        co_await send(http::simpleResponse(status, reason));
        std::error_code ignored;
        client_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    tcp::socket client_;
    asio::steady_timer deadline_;
    // Held by reference, so the environment must outlive the session.
    const SessionEnv& env_;
    ConnectionSlot slot_;
    std::string buffer_;
};

}  // namespace

void startHttpSession(tcp::socket client, const SessionEnv& env, ConnectionSlot slot) {
    // Taken before the next line moves the socket into the session.
    auto executor = client.get_executor();
    auto session = std::make_shared<HttpSession>(std::move(client), env, std::move(slot));
    asio::co_spawn(executor, session->run(session), asio::detached);
}

}  // namespace tarvik::proxy

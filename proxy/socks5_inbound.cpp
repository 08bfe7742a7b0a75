/*
 * Takes one accepted client through the SOCKS5 handshake in a single coroutine, then hands its
 * socket on. Bytes gather in a fixed buffer, and the parsers run again over all that is held until
 * they report Done or Bad. Parsed bytes are dropped, so what remains after the request is early
 * payload for the relay. CONNECT opens the outbound before it replies, while UDP ASSOCIATE moves
 * the socket away at once. The deadline covers the time until a request is parsed and acts by
 * closing the socket under the coroutine.
 */
#include "proxy/socks5_inbound.h"

#include <array>
#include <asio.hpp>
#include <memory>

#include "proxy/outbound.h"
#include "proxy/socks5_parser.h"
#include "proxy/socks5_udp.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

class SocksSession : public std::enable_shared_from_this<SocksSession> {
  public:
    SocksSession(tcp::socket client, const SessionEnv& env, ConnectionSlot slot)
        : client_(std::move(client)),
          deadline_(client_.get_executor()),
          env_(env),
          slot_(std::move(slot)) {}

    // `self` keeps the session alive for as long as the coroutine runs.
    asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<SocksSession> self) {
        armDeadline();

        // Greeting: accept only "no authentication".
        socks5::Greeting greeting;
        for (;;) {
            greeting = socks5::parseGreeting(received());
            if (greeting.status != socks5::Parse::NeedMore) break;
            if (!co_await readMore()) co_return;
        }
        if (greeting.status == socks5::Parse::Bad) {
            env_.log(LogLevel::Info, "socks: not a SOCKS5 greeting");
            co_return;
        }
        uint8_t method[2] = {socks5::kVersion, greeting.noAuthOffered
                                                   ? socks5::kMethodNoAuth
                                                   : socks5::kMethodNoneAcceptable};
        // The answer goes out even when it is a refusal (5, 0xFF), and only then does the session
        // end.
        if (!co_await send(method, sizeof method) || !greeting.noAuthOffered) co_return;
        // A client may send its request right behind the greeting, so those bytes must move to the
        // front for parseRequest().
        consume(greeting.consumed);

        socks5::Request request;
        for (;;) {
            request = socks5::parseRequest(received());
            if (request.status != socks5::Parse::NeedMore) break;
            if (!co_await readMore()) co_return;
        }
        if (request.status == socks5::Parse::Bad) {
            co_await fail(request.failure);
            co_return;
        }
        consume(request.consumed);
        deadline_.cancel();  // the dial has a deadline of its own

        // Any command byte fits the enum's type. Unknown values match no case and share the final
        // reply with BIND and disabled UDP.
        switch (static_cast<socks5::Command>(request.command)) {
            case socks5::Command::Connect:
                co_await connect(request.destination);
                co_return;
            case socks5::Command::UdpAssociate:
                if (!env_.inbound->socks.udp) break;
                startUdpAssociation(std::move(client_), env_, request.destination,
                                    std::move(slot_));
                co_return;
            case socks5::Command::Bind:
                break;
        }
        co_await fail(socks5::Reply::CommandNotSupported);
    }

  private:
    asio::awaitable<void> connect(const Address& destination) {
        // The reply waits for the outbound, so the client gets the real failure code or the real
        // bound address.
        OutboundLink link = co_await openOutbound(destination, env_);
        if (!link.ok()) {
            env_.log(link.level, "socks: " + destination.text() + ": " + link.error);
            co_await fail(link.reply);
            co_return;
        }
        uint8_t reply[socks5::kReplyMax];
        std::size_t n = socks5::writeReply(reply, socks5::Reply::Succeeded, link.bound());
        if (!co_await send(reply, n)) co_return;
        std::error_code ec;
        client_.set_option(tcp::no_delay(true), ec);
        env_.log(LogLevel::Debug, "socks: connected to " + destination.text());
        // Bytes the client sent behind its request were already read from the socket, so they must
        // travel with the link or they would be lost.
        startOutboundRelay(std::move(client_), std::move(link),
                           std::span<const uint8_t>(buffer_.data(), have_), env_, std::move(slot_));
    }

    // Shuts down only the sending side, so the client sees the reply and then the end of the
    // stream.
    asio::awaitable<void> fail(socks5::Reply code) {
        uint8_t reply[socks5::kReplyMax];
        std::size_t n = socks5::writeReply(reply, code, Address{});
        co_await send(reply, n);
        std::error_code ignored;
        client_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    // The callback holds a weak pointer, so a waiting timer does not keep a finished session
    // alive. A cancelled wait arrives with ec set and does nothing. On expiry the close makes the
    // pending read or write fail, which ends run().
    void armDeadline() {
        deadline_.expires_after(env_.timeouts.handshake);
        deadline_.async_wait([weak = weak_from_this()](std::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            std::error_code ignored;
            self->client_.close(ignored);
        });
    }

    std::span<const uint8_t> received() const { return {buffer_.data(), have_}; }

    // Needs n <= have_. With 14 bytes held and n = 4, bytes 4 to 13 move to 0 to 9 and have_
    // becomes 10.
    void consume(std::size_t n) {
        std::copy(buffer_.begin() + n, buffer_.begin() + have_, buffer_.begin());
        have_ -= n;
    }

    // False stands for a full buffer, the client's FIN, an error or the deadline's close alike;
    // run() then ends without a reply.
    asio::awaitable<bool> readMore() {
        if (have_ == buffer_.size()) co_return false;  // cannot happen with valid sizes
        std::error_code ec;
        std::size_t n = co_await client_.async_read_some(
            asio::buffer(buffer_.data() + have_, buffer_.size() - have_),
            redirect_error(use_awaitable, ec));
        if (ec) co_return false;
        have_ += n;
        co_return true;
    }

    asio::awaitable<bool> send(const uint8_t* data, std::size_t n) {
        std::error_code ec;
        co_await asio::async_write(client_, asio::buffer(data, n),
                                   redirect_error(use_awaitable, ec));
        co_return !ec;
    }

    tcp::socket client_;
    asio::steady_timer deadline_;
    const SessionEnv& env_;
    ConnectionSlot slot_;
    std::array<uint8_t, kSocksHandshakeBuffer> buffer_{};
    std::size_t have_ = 0;
};

}  // namespace

void startSocksSession(tcp::socket client, const SessionEnv& env, ConnectionSlot slot) {
    // Taken first, because the socket is moved into the session on the next line.
    auto executor = client.get_executor();
    auto session = std::make_shared<SocksSession>(std::move(client), env, std::move(slot));
    asio::co_spawn(executor, session->run(session), asio::detached);
}

}  // namespace tarvik::proxy

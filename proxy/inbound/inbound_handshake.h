// The handshake part of an inbound connection, the same for every inbound protocol: the client's
// socket under the handshake deadline, and the one loop that reads until the protocol's parser
// has a whole message or refuses it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::proxy {

class InboundHandshake {
  public:
    // Reads take up to `firstRead` bytes at first, then as many as are held already, so that
    // the buffer doubles; never more than `max` are held.
    InboundHandshake(asio::ip::tcp::socket client, std::size_t firstRead, std::size_t max);

    // Closes the client once `after` has passed, unless endDeadline() came first. The timer's
    // handler may run after the handshake is gone: it does nothing once `owner` has expired.
    void armDeadline(std::chrono::milliseconds after, std::weak_ptr<void> owner);
    void endDeadline() { deadline_.cancel(); }

    // Reads until `parse` (given everything held) answers with a status other than NeedMore,
    // and returns that answer; nullopt when the client closed or failed first, or the buffer
    // is full. A plain function: gcc 12 miscompiles lambdas carried into coroutine frames.
    template <class Parsed>
    asio::awaitable<std::optional<Parsed>> readUntil(Parsed (*parse)(std::span<const uint8_t>)) {
        for (;;) {
            Parsed parsed = parse(received());
            if (parsed.status != decltype(parsed.status)::NeedMore) co_return parsed;
            if (!co_await readMore()) co_return std::nullopt;
        }
    }

    std::span<const uint8_t> received() const { return buf_; }
    std::string_view receivedText() const {
        return {reinterpret_cast<const char*>(buf_.data()), buf_.size()};
    }
    // Drops the first n bytes held: a message the parser took.
    void consume(std::size_t n);

    asio::awaitable<bool> send(std::span<const uint8_t> data);
    asio::awaitable<bool> send(std::string_view data) {
        return send({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    }
    // A refusal: the reply, then our FIN.
    asio::awaitable<void> refuse(std::span<const uint8_t> reply);
    asio::awaitable<void> refuse(std::string_view reply) {
        return refuse({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    }

    asio::ip::tcp::socket& client() { return client_; }

  private:
    asio::awaitable<bool> readMore();

    asio::ip::tcp::socket client_;
    asio::steady_timer deadline_;
    std::size_t firstRead_;
    std::size_t max_;
    std::vector<uint8_t> buf_;
};

// Starts one inbound session on the client's executor; the session keeps itself alive through
// the pointer its run() coroutine holds.
template <class Session, class... Args>
void spawnSession(asio::ip::tcp::socket client, Args&&... args) {
    auto executor = client.get_executor();
    auto session = std::make_shared<Session>(std::move(client), std::forward<Args>(args)...);
    asio::co_spawn(executor, session->run(session), asio::detached);
}

}  // namespace tarvik::proxy

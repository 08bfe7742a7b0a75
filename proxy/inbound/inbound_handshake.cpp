#include "proxy/inbound/inbound_handshake.h"

#include <algorithm>
#include <asio.hpp>

namespace tarvik::proxy {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

InboundHandshake::InboundHandshake(tcp::socket client, std::size_t firstRead, std::size_t max)
    : client_(std::move(client)),
      deadline_(client_.get_executor()),
      firstRead_(firstRead),
      max_(max) {}

void InboundHandshake::armDeadline(std::chrono::milliseconds after, std::weak_ptr<void> owner) {
    deadline_.expires_after(after);
    deadline_.async_wait([this, owner = std::move(owner)](std::error_code ec) {
        auto alive = owner.lock();
        if (ec || !alive) return;
        std::error_code ignored;
        client_.close(ignored);
    });
}

void InboundHandshake::consume(std::size_t n) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

asio::awaitable<bool> InboundHandshake::readMore() {
    const std::size_t have = buf_.size();
    if (have >= max_) co_return false;
    const std::size_t room = std::min(std::max(firstRead_, have), max_ - have);
    buf_.resize(have + room);
    std::error_code ec;
    std::size_t n = co_await client_.async_read_some(asio::buffer(buf_.data() + have, room),
                                                     redirect_error(use_awaitable, ec));
    buf_.resize(have + (ec ? 0 : n));
    co_return !ec;
}

asio::awaitable<bool> InboundHandshake::send(std::span<const uint8_t> data) {
    std::error_code ec;
    co_await asio::async_write(client_, asio::buffer(data.data(), data.size()),
                               redirect_error(use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<void> InboundHandshake::refuse(std::span<const uint8_t> reply) {
    co_await send(reply);
    std::error_code ignored;
    client_.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace tarvik::proxy

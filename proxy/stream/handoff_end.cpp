#include "proxy/stream/handoff_end.h"

#include <asio.hpp>

namespace tarvik::proxy {

using asio::redirect_error;
using asio::use_awaitable;
using asio::local::stream_protocol;

asio::awaitable<void> HandoffEnd::waitReadable(std::error_code& ec) {
    return socket_.async_wait(stream_protocol::socket::wait_read,
                              redirect_error(use_awaitable, ec));
}

asio::awaitable<std::size_t> HandoffEnd::readSome(std::span<uint8_t> into, std::error_code& ec) {
    touch();
    std::size_t n = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                     redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof && signal_->aborted.load()) ec = asio::error::connection_reset;
    co_return n;
}

asio::awaitable<std::size_t> HandoffEnd::write(std::span<const uint8_t> data, std::error_code& ec) {
    touch();
    return asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             redirect_error(use_awaitable, ec));
}

void HandoffEnd::cancel() {
    std::error_code ignored;
    socket_.cancel(ignored);
}

void HandoffEnd::shutdownSend() {
    std::error_code ignored;
    socket_.shutdown(stream_protocol::socket::shutdown_send, ignored);
}

void HandoffEnd::close() {
    signal_->aborted.store(true);
    std::error_code ignored;
    socket_.close(ignored);
}

std::chrono::milliseconds HandoffEnd::quietFor() {
    auto quiet = std::chrono::steady_clock::now() - last_;
    // Never zero, which would mean "cannot say" and switch the timeout off.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(quiet));
}

}  // namespace tarvik::proxy

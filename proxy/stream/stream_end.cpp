#include "proxy/stream/stream_end.h"

#include <asio.hpp>

#include "proxy/relay/idle_watch.h"

namespace tarvik::proxy {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

// These hand asio's own awaitables back rather than wrapping them in a coroutine of their own:
// a read costs what it cost before the stream was abstracted.
asio::awaitable<void> SocketEnd::waitReadable(std::error_code& ec) {
    return socket_.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
}

asio::awaitable<std::size_t> SocketEnd::readSome(std::span<uint8_t> into, std::error_code& ec) {
    return socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                   redirect_error(use_awaitable, ec));
}

asio::awaitable<std::size_t> SocketEnd::write(std::span<const uint8_t> data, std::error_code& ec) {
    return asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             redirect_error(use_awaitable, ec));
}

void SocketEnd::cancel() {
    std::error_code ignored;
    socket_.cancel(ignored);
}

void SocketEnd::shutdownSend() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void SocketEnd::close() {
    std::error_code ignored;
    socket_.close(ignored);
}

std::chrono::milliseconds SocketEnd::quietFor() {
    return tcpQuietFor(socket_.native_handle());
}

}  // namespace tarvik::proxy

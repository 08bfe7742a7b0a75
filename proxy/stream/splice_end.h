// One side of a splice(2): a connected stream socket, TCP or unix (a connection handed over
// in-process), as the kernel-to-kernel paths of the relay see it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <system_error>

namespace tarvik::proxy {

// A view: the socket stays its owner's.
class SpliceEnd {
  public:
    SpliceEnd(asio::ip::tcp::socket& s) : fd_(s.native_handle()), tcp_(&s) {}
    SpliceEnd(asio::local::stream_protocol::socket& s) : fd_(s.native_handle()), local_(&s) {}
    int fd() const { return fd_; }
    // Until the socket is readable or writable, on its own executor.
    asio::awaitable<void> wait(asio::socket_base::wait_type what, std::error_code& ec);
    bool nonBlocking();

  private:
    int fd_;
    asio::ip::tcp::socket* tcp_ = nullptr;
    asio::local::stream_protocol::socket* local_ = nullptr;
};

}  // namespace tarvik::proxy

// A REALITY connection on an asio socket: the handshake, then application data both ways
// through the TLS record layer. One coroutine may send while another receives, on the same
// executor; each direction has at most one operation in flight.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "proxy/relay/buffer_growth.h"
#include "proxy/tls/client.h"

namespace tarvik::proxy {

class RealityStream {
  public:
    RealityStream(asio::ip::tcp::socket socket, tls::ClientConnection tls);
    RealityStream(const RealityStream&) = delete;
    RealityStream& operator=(const RealityStream&) = delete;

    asio::ip::tcp::socket& socket() { return socket_; }
    // For a caller that drives the record layer itself (Vision reads one record at a time and
    // leaves the TLS at a record boundary); send() and receive() are then not used.
    tls::ClientConnection& connection() { return tls_; }

    // Sends the hello and reads until the server has proved itself. A server that does not
    // fails here, before any byte of ours but the hello has left. Our Finished stays queued
    // and leaves with the first send(), in the same segment as the first request.
    asio::awaitable<Status> handshake();

    // Encrypts data into records of at most 16 KiB and sends them after whatever was queued.
    asio::awaitable<Status> send(std::span<const uint8_t> data);

    // Appends the application data of the buffered records to `out`, reading from the socket
    // only once no whole record is left. True with data (never empty), false at the end of the
    // stream (TCP end or close_notify).
    asio::awaitable<Result<bool>> receive(std::vector<uint8_t>& out);

    // Half-closes the TCP connection once everything queued has been sent.
    void shutdownSend();
    void close();

  private:
    asio::ip::tcp::socket socket_;
    tls::ClientConnection tls_;
    std::vector<uint8_t> readBuf_;
    BufferGrowth readGrowth_;
    std::vector<uint8_t> sendBuf_;  // records in flight; the connection's queue may grow meanwhile
};

}  // namespace tarvik::proxy

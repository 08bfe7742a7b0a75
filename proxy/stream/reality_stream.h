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
#include "proxy/tls/wire_buffer.h"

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

    // Encrypts data into records of at most 16 KiB and sends them after whatever was queued,
    // all in one write: sealed from `data` straight into the buffer that goes to the socket.
    asio::awaitable<Status> send(std::span<const uint8_t> data);

    // Appends the application data of the buffered records to `out` (opened straight onto it),
    // reading from the socket only once no whole record is left. True with data (never empty),
    // false at the end of the stream (TCP end or close_notify).
    asio::awaitable<Result<bool>> receive(std::vector<uint8_t>& out);

    // Half-closes the TCP connection once everything queued has been sent.
    void shutdownSend();
    void close();

  private:
    // One read into the record layer's buffer; the read size grows while reads fill it.
    asio::awaitable<std::size_t> readSocket(std::error_code& ec);
    // The connection's queued output and `data` sealed behind it, in one write.
    asio::awaitable<Status> sendQueued(std::span<const uint8_t> data);

    asio::ip::tcp::socket socket_;
    tls::ClientConnection tls_;
    // Socket reads go straight into the record layer's buffer, this much at a time: a whole
    // record of any size at first, doubling while reads fill it.
    std::size_t readSize_;
    BufferGrowth readGrowth_;
    // Records in flight. The connection's own queue (a key update answer) may grow meanwhile;
    // it leaves in front of the next send's records.
    tls::WireBuffer sendBuf_;
};

}  // namespace tarvik::proxy

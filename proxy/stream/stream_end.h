// The client's end of a relay as the relay uses it: a byte stream to read from, write to,
// half-close and close. A TCP socket is one; a connection handed over inside the process can be
// another. Each call is one operation on the stream, so the relay pays one indirect call per
// read or write, never per byte.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "proxy/stream/splice_end.h"

namespace tarvik::proxy {

class StreamEnd {
  public:
    StreamEnd() = default;
    StreamEnd(const StreamEnd&) = delete;
    StreamEnd& operator=(const StreamEnd&) = delete;
    virtual ~StreamEnd() = default;

    virtual asio::any_io_executor executor() = 0;
    // Until a read would not block (bytes, the FIN or an error), taking nothing.
    virtual asio::awaitable<void> waitReadable(std::error_code& ec) = 0;
    // Whatever has arrived, up to into.size(); eof at the FIN.
    virtual asio::awaitable<std::size_t> readSome(std::span<uint8_t> into, std::error_code& ec) = 0;
    // All of `data`, or an error.
    virtual asio::awaitable<std::size_t> write(std::span<const uint8_t> data,
                                               std::error_code& ec) = 0;
    // Ends the operations in flight with operation_aborted; the stream stays open.
    virtual void cancel() = 0;
    // Our FIN; the other direction may go on.
    virtual void shutdownSend() = 0;
    virtual void close() = 0;
    // How long nothing has crossed the stream either way; zero when it cannot say.
    virtual std::chrono::milliseconds quietFor() = 0;
    // The socket under the stream, for the kernel-to-kernel paths; none when there is none.
    virtual std::optional<SpliceEnd> spliceEnd() { return std::nullopt; }
    // Bytes crossed the stream by splice, unseen by its reads and writes (for quietFor()).
    virtual void spliced() {}
    // The end a splice took for the client's FIN was its abort (a TCP socket's splice fails
    // with the reset itself).
    virtual bool resetByPeer() { return false; }
};

// A client connected over TCP.
class SocketEnd final : public StreamEnd {
  public:
    explicit SocketEnd(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    asio::any_io_executor executor() override { return socket_.get_executor(); }
    asio::awaitable<void> waitReadable(std::error_code& ec) override;
    asio::awaitable<std::size_t> readSome(std::span<uint8_t> into, std::error_code& ec) override;
    asio::awaitable<std::size_t> write(std::span<const uint8_t> data, std::error_code& ec) override;
    void cancel() override;
    void shutdownSend() override;
    void close() override;
    std::chrono::milliseconds quietFor() override;
    std::optional<SpliceEnd> spliceEnd() override { return SpliceEnd(socket_); }

  private:
    asio::ip::tcp::socket socket_;
};

}  // namespace tarvik::proxy

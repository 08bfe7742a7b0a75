// The client's end of a connection the TUN bridge handed over inside the process: the core's
// end of a stream socket pair, and the signal both ends share, so that an abort on either side
// reaches the other as a reset (see common/stream_handoff.h).
#pragma once

#include <asio/local/stream_protocol.hpp>
#include <atomic>
#include <chrono>
#include <memory>

#include "common/stream_handoff.h"
#include "proxy/stream/stream_end.h"

namespace tarvik::proxy {

class HandoffEnd final : public StreamEnd {
  public:
    HandoffEnd(asio::local::stream_protocol::socket socket, std::shared_ptr<HandoffSignal> signal)
        : socket_(std::move(socket)), signal_(std::move(signal)) {}

    asio::any_io_executor executor() override { return socket_.get_executor(); }
    asio::awaitable<void> waitReadable(std::error_code& ec) override;
    // The bridge's FIN is eof; its abort is connection_reset.
    asio::awaitable<std::size_t> readSome(std::span<uint8_t> into, std::error_code& ec) override;
    asio::awaitable<std::size_t> write(std::span<const uint8_t> data, std::error_code& ec) override;
    void cancel() override;
    void shutdownSend() override;
    // An abort: the bridge resets the app's connection.
    void close() override;
    std::chrono::milliseconds quietFor() override;
    std::optional<SpliceEnd> spliceEnd() override { return SpliceEnd(socket_); }
    void spliced() override { touch(); }
    bool resetByPeer() override { return signal_->aborted.load(); }

  private:
    void touch() { last_ = std::chrono::steady_clock::now(); }

    asio::local::stream_protocol::socket socket_;
    std::shared_ptr<HandoffSignal> signal_;
    // When a read or write last began, or a splice moved bytes: the relay starts each read or
    // write as soon as the one before ended, so this is when something last crossed, near
    // enough for a timeout of minutes.
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace tarvik::proxy

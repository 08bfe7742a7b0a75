#include "proxy/relay/relay.h"

#include <asio.hpp>
#include <memory>
#include <vector>

#include "proxy/limits.h"
#include "proxy/relay/relay_link.h"
#include "proxy/relay/splice_pump.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

// The destination's socket as the far side. Between two sockets both directions are spliced
// from the start; the user-space path is for a client stream without a socket.
class DirectFar {
  public:
    static constexpr std::string_view kName = "direct";
    static constexpr std::size_t kFirstRoom = 0;  // the destination may speak first
    static constexpr bool kDownlinkAtOnce = true;
    static constexpr bool kPlainSocket = true;

    explicit DirectFar(tcp::socket remote) : remote_(std::move(remote)) {}

    std::vector<uint8_t> takeHeader() { return {}; }

    asio::awaitable<Status> send(std::span<const uint8_t> data) {
        if (data.empty()) co_return std::nullopt;
        std::error_code ec;
        co_await asio::async_write(remote_, asio::buffer(data.data(), data.size()),
                                   redirect_error(use_awaitable, ec));
        if (ec) co_return makeError("send: " + ec.message());
        co_return std::nullopt;
    }
    std::size_t cut(std::span<const uint8_t> all) const { return all.size(); }
    bool uplinkSplices() const { return true; }
    tcp::socket& socket() { return remote_; }

    asio::awaitable<Result<bool>> receive(std::vector<uint8_t>& out) {
        std::error_code ec;
        out.resize(kTunnelReadMin);
        std::size_t n =
            co_await remote_.async_read_some(asio::buffer(out), redirect_error(use_awaitable, ec));
        out.resize(ec ? 0 : n);
        if (ec == asio::error::eof) co_return false;
        if (ec) co_return makeError("receive: " + ec.message());
        co_return true;
    }
    bool downlinkSplices() const { return true; }

    void shutdownSend() {
        std::error_code ignored;
        remote_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    // Only an abort closes the far side: the destination sees a reset, as the client's end did.
    void close() {
        std::error_code ignored;
        remote_.set_option(asio::socket_base::linger(true, 0), ignored);
        remote_.close(ignored);
    }

  private:
    tcp::socket remote_;
};

}  // namespace

void startRelay(std::unique_ptr<StreamEnd> client, tcp::socket remote,
                std::span<const uint8_t> pending, TrafficCounters counters, ConnectionSlot slot,
                std::chrono::milliseconds idle) {
    auto relay =
        std::make_shared<Relay<DirectFar>>(std::move(client), nullptr, counters, std::move(remote));
    runRelay(std::move(relay), std::move(slot), idle, pending);
}

void startRelay(tcp::socket client, tcp::socket remote, std::span<const uint8_t> pending,
                TrafficCounters counters, ConnectionSlot slot, std::chrono::milliseconds idle) {
    startRelay(std::make_unique<SocketEnd>(std::move(client)), std::move(remote), pending, counters,
               std::move(slot), idle);
}

}  // namespace tarvik::proxy

/*
 * Holds the parts that relays share on the client's side: teardown, the idle watch, the first
 * read, the uplink loop and downlink writes. The uplink loop reads through a ClientReader into one
 * buffer, lets a hook decide how much may go, sends that and keeps the rest at the front for the
 * next read. A failure in either direction ends in abort(), which closes both sides and so wakes
 * the other direction.
 */
#include "proxy/relay_link.h"

#include <algorithm>
#include <asio.hpp>
#include <memory>

#include "proxy/limits.h"

namespace tarvik::proxy {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

void RelayLink::abort(const std::string& why) {
    // Logs the first abort alone, and that only with a reason, since closing the sockets makes the
    // other direction fail and abort too. An empty reason closes silently.
    if (!aborted_ && !why.empty() && env_) env_->log(LogLevel::Info, name_ + ": " + why);
    aborted_ = true;
    std::error_code ignored;
    client.close(ignored);
    if (closeFar_) closeFar_();
}

void RelayLink::hold(ConnectionSlot slot, std::chrono::milliseconds idle) {
    slot_ = std::move(slot);
    // Both callbacks keep a pointer to this link, so it must stay at the same address while the
    // watch runs. The logged time is cut to whole seconds: 1500 ms reads as 1 s.
    idle_.start(
        client.get_executor(), idle, [this] { return tcpQuietFor(client.native_handle()); },
        [this, idle] { abort("idle for " + std::to_string(idle.count() / 1000) + " s"); });
}

asio::awaitable<std::error_code> readFirstPayload(tcp::socket& client, std::vector<uint8_t>& first,
                                                  std::size_t room) {
    std::error_code ec;
    auto waiting = std::make_shared<bool>(true);  // a late expiry must not cancel later reads
    asio::steady_timer wait(client.get_executor(), kFirstPayloadWait);
    // Cancelling the client ends the wait below with operation_aborted, which is then returned as
    // success with nothing added: a client may stay silent until the server speaks.
    wait.async_wait([&client, waiting](std::error_code e) {
        if (e || !*waiting) return;
        std::error_code ignored;
        client.cancel(ignored);
    });
    // Waits for readiness instead of reading, so the vector grows only once there is something to
    // read.
    co_await client.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
    *waiting = false;
    wait.cancel();
    if (ec == asio::error::operation_aborted) co_return std::error_code{};
    if (ec) co_return ec;
    const std::size_t at = first.size();
    first.resize(at + room);
    std::size_t n = co_await client.async_read_some(asio::buffer(first.data() + at, room),
                                                    redirect_error(use_awaitable, ec));
    // Trims the unused room. On an error, end of stream included, the vector is back at its old
    // size.
    first.resize(at + (ec ? 0 : n));
    co_return ec;
}

asio::awaitable<ClientReader::Got> ClientReader::read(tcp::socket& client, std::size_t keep) {
    Got got;
    // The buffer is allocated when the client first has something to read, so a silent client
    // costs none. An empty buffer means that nothing can be held yet, so `keep` must be 0 here.
    if (buf_.empty()) {
        co_await client.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, got.ec));
        if (got.ec) co_return got;
        buf_.resize(kTunnelReadMin);
    }
    // Held bytes leave too little room: the read needs it, budget or not.
    if (buf_.size() - keep < kTunnelReadMin / 2 &&
        growth_.grow(buf_.size(), 2 * buf_.size(), /*force=*/true))
        buf_.resize(2 * buf_.size());
    // New bytes land behind the `keep` held ones, and the count returned covers the new ones
    // alone.
    got.n = co_await client.async_read_some(asio::buffer(buf_.data() + keep, buf_.size() - keep),
                                            redirect_error(use_awaitable, got.ec));
    if (got.ec) got.n = 0;
    // A read that used up the room doubles the buffer for the next call. Resizing may move it, so
    // pointers from data() don't survive a read.
    if (!got.ec && got.n == buf_.size() - keep && buf_.size() < kTunnelReadMax &&
        growth_.grow(buf_.size(), 2 * buf_.size()))
        buf_.resize(2 * buf_.size());
    co_return got;
}

asio::awaitable<UplinkEnd> pumpUplink(RelayLink& link, ClientReader& reader,
                                      const UplinkHooks& hooks, const TrafficCounters& counters,
                                      std::size_t& held) {
    held = 0;
    bool fin = false;
    while (!fin) {
        // Asked between reads, when no send is under way. On a stop, `held` tells the caller how
        // many unsent bytes still sit at the front of the reader.
        if (hooks.stop && hooks.stop()) co_return UplinkEnd::Stopped;
        auto got = co_await reader.read(link.client, held);
        // The end of the stream adds no bytes, but the loop body still runs once more to flush
        // what was held.
        if (got.ec == asio::error::eof) {
            fin = true;
        } else if (got.ec) {
            link.abort("");
            co_return UplinkEnd::Failed;
        }
        const std::size_t total = held + got.n;
        std::span<const uint8_t> all(reader.data(), total);
        // At the FIN everything goes: nothing more will complete a held part.
        const std::size_t cut = fin || !hooks.cut ? total : hooks.cut(all);
        if (cut > 0) {
            // The span points into the reader's buffer, so the send has to finish before the bytes
            // are moved or read over.
            if (auto err = co_await hooks.send(all.first(cut))) {
                link.abort(err->text);
                co_return UplinkEnd::Failed;
            }
            counters.addUp(cut);
        }
        // With 10 bytes held, 90 read and a cut of 60, the first 60 of 100 are sent, 40 stay held
        // and move to the front, and the next read starts at offset 40.
        held = total - cut;
        std::copy(reader.data() + cut, reader.data() + total, reader.data());
    }
    co_return UplinkEnd::Fin;
}

asio::awaitable<bool> writeToClient(RelayLink& link, std::span<const uint8_t> data,
                                    const TrafficCounters& counters) {
    // Counted before the write, so bytes count as downlink even if the client is gone; uplink is
    // counted after a successful send.
    counters.addDown(data.size());
    std::error_code ec;
    co_await asio::async_write(link.client, asio::buffer(data.data(), data.size()),
                               redirect_error(use_awaitable, ec));
    if (ec) {
        link.abort("");
        co_return false;
    }
    co_return true;
}

// Tells the client that no more data will come while its own uplink can go on. An error is
// ignored, as the socket may already be closed.
void halfCloseClient(RelayLink& link) {
    std::error_code ignored;
    link.client.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace tarvik::proxy

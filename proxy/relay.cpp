#include "proxy/relay.h"

#include <asio.hpp>
#include <memory>
#include <vector>

#include "proxy/relay_link.h"
#include "proxy/splice_pump.h"

namespace tarvik::proxy {
namespace {

using asio::ip::tcp;

struct DirectLink {
    DirectLink(tcp::socket c, tcp::socket r, TrafficCounters t)
        : remote(std::move(r)), counters(t), relay(std::move(c), "direct", nullptr, [this] {
              std::error_code ignored;
              remote.close(ignored);
          }) {}
    tcp::socket remote;
    TrafficCounters counters;
    RelayLink relay;
    std::vector<uint8_t> pending;
};

asio::awaitable<void> pump(std::shared_ptr<DirectLink> link, bool up) {
    tcp::socket& from = up ? link->relay.client : link->remote;
    tcp::socket& to = up ? link->remote : link->relay.client;

    if (up && !link->pending.empty()) {
        std::error_code ec;
        co_await asio::async_write(to, asio::buffer(link->pending),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            link->relay.abort("");
            co_return;
        }
        link->counters.addUp(link->pending.size());
        std::vector<uint8_t>().swap(link->pending);
    }
    // Uplink is counted as written to the remote side, downlink as read from it: both are what
    // left the pipe, which is all of what entered it once the pump is done.
    const TrafficCounters& counters = link->counters;
    PumpEnd end = co_await splicePump(from, to, [&counters, up](std::size_t n) {
        if (up)
            counters.addUp(n);
        else
            counters.addDown(n);
    });
    if (end == PumpEnd::Finished) {
        // Pass the half-close on; the other direction may still carry data.
        std::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
        link->relay.abort("");
    }
}

}  // namespace

void startRelay(tcp::socket client, tcp::socket remote, std::span<const uint8_t> pending,
                TrafficCounters counters, ConnectionSlot slot, std::chrono::milliseconds idle) {
    auto executor = client.get_executor();
    auto link = std::make_shared<DirectLink>(std::move(client), std::move(remote), counters);
    link->relay.hold(std::move(slot), idle);
    link->pending.assign(pending.begin(), pending.end());
    std::error_code ignored;
    link->relay.client.native_non_blocking(true, ignored);
    link->remote.native_non_blocking(true, ignored);
    asio::co_spawn(executor, pump(link, true), asio::detached);
    asio::co_spawn(executor, pump(link, false), asio::detached);
}

}  // namespace tarvik::proxy

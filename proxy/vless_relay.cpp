#include "proxy/vless_relay.h"

#include <asio.hpp>
#include <string>

#include "proxy/limits.h"
#include "proxy/vless/header.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

// The content of one full record; a request header takes a few hundred bytes of it at most.
constexpr std::size_t kFirstRecordRoom = 16384;

struct Link {
    Link(tcp::socket c, std::shared_ptr<RealityStream> t, const SessionEnv& e)
        : client(std::move(c)), tunnel(std::move(t)), env(e) {}
    tcp::socket client;
    std::shared_ptr<RealityStream> tunnel;
    const SessionEnv& env;
    bool aborted = false;

    // Ends both directions. Only the first cause is logged: the other direction then fails
    // because of the close.
    void abort(const std::string& why) {
        if (!aborted && !why.empty()) env.log(LogLevel::Info, "vless: " + why);
        aborted = true;
        std::error_code ignored;
        client.close(ignored);
        tunnel->close();
    }
};

asio::awaitable<void> downlink(std::shared_ptr<Link> link) {
    std::vector<uint8_t> data;
    std::vector<uint8_t> head;  // the first bytes, until the response header is complete
    bool headDone = false;
    for (;;) {
        data.clear();
        auto more = co_await link->tunnel->receive(data);
        if (!more) {
            link->abort(more.error().text);
            co_return;
        }
        if (!*more) {
            if (!headDone && !head.empty()) {
                link->abort("connection closed inside the response header");
                co_return;
            }
            std::error_code ignored;
            link->client.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        std::span<const uint8_t> payload(data);
        if (!headDone) {
            head.insert(head.end(), data.begin(), data.end());
            auto length = vless::parseResponse(head);
            if (!length) {
                link->abort(length.error().text);
                co_return;
            }
            if (!*length) continue;
            headDone = true;
            head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(**length));
            data.swap(head);
            std::vector<uint8_t>().swap(head);
            payload = std::span<const uint8_t>(data);
        }
        if (payload.empty()) continue;
        link->env.counters.addDown(payload.size());
        std::error_code ec;
        co_await asio::async_write(link->client, asio::buffer(payload.data(), payload.size()),
                                   redirect_error(use_awaitable, ec));
        if (ec) {
            link->abort("");
            co_return;
        }
    }
}

// Sends the request with the first payload, starts the downlink, then carries the uplink.
asio::awaitable<void> uplink(std::shared_ptr<Link> link, std::vector<uint8_t> first,
                             std::size_t pending) {
    std::error_code ec;
    const std::size_t header = first.size() - pending;
    if (pending == 0) {
        // The client speaks first in most protocols: wait a moment so that its first bytes go
        // with the header. Nothing else waits on the client yet, so cancel() hits only this.
        auto waiting = std::make_shared<bool>(true);  // a late expiry must not cancel later reads
        asio::steady_timer wait(link->client.get_executor(), kFirstPayloadWait);
        wait.async_wait([weak = std::weak_ptr<Link>(link), waiting](std::error_code e) {
            auto l = weak.lock();
            if (e || !l || !*waiting) return;
            std::error_code ignored;
            l->client.cancel(ignored);
        });
        co_await link->client.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
        *waiting = false;
        wait.cancel();
        if (!ec) {
            // Up to one record with the header; the rest follows in the loop below.
            const std::size_t room = kFirstRecordRoom - header;
            first.resize(header + room);
            std::size_t n = co_await link->client.async_read_some(
                asio::buffer(first.data() + header, room), redirect_error(use_awaitable, ec));
            first.resize(header + (ec ? 0 : n));
        }
    }
    bool ended = ec == asio::error::eof;
    if (ec && !ended && ec != asio::error::operation_aborted) {
        link->abort("");
        co_return;
    }
    if (auto err = co_await link->tunnel->send(first)) {
        link->abort(err->text);
        co_return;
    }
    link->env.counters.addUp(first.size() - header);
    std::vector<uint8_t>().swap(first);
    asio::co_spawn(link->client.get_executor(), downlink(link), asio::detached);

    std::vector<uint8_t> buffer;
    while (!ended) {
        if (buffer.empty()) {
            // Allocated once the client sends: idle connections stay small.
            co_await link->client.async_wait(tcp::socket::wait_read,
                                             redirect_error(use_awaitable, ec));
            if (ec) {
                link->abort("");
                co_return;
            }
            buffer.resize(kTunnelReadMin);
        }
        std::size_t n = co_await link->client.async_read_some(asio::buffer(buffer),
                                                              redirect_error(use_awaitable, ec));
        if (ec == asio::error::eof) break;
        if (ec) {
            link->abort("");
            co_return;
        }
        if (auto err = co_await link->tunnel->send({buffer.data(), n})) {
            link->abort(err->text);
            co_return;
        }
        link->env.counters.addUp(n);
        if (n == buffer.size() && n < kTunnelReadMax) buffer.resize(2 * n);
    }
    // Pass the half-close on; the downlink may still carry data.
    link->tunnel->shutdownSend();
}

}  // namespace

void startVlessRelay(tcp::socket client, std::shared_ptr<RealityStream> tunnel,
                     std::vector<uint8_t> request, std::span<const uint8_t> pending,
                     const SessionEnv& env) {
    auto executor = client.get_executor();
    auto link = std::make_shared<Link>(std::move(client), std::move(tunnel), env);
    const std::size_t n = pending.size();
    request.insert(request.end(), pending.begin(), pending.end());
    asio::co_spawn(executor, uplink(link, std::move(request), n), asio::detached);
}

}  // namespace tarvik::proxy

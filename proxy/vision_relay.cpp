#include "proxy/vision_relay.h"

#include <asio.hpp>
#include <string>

#include "proxy/limits.h"
#include "proxy/splice_pump.h"
#include "proxy/vision_stream.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

// The longest prefix of whole TLS records; all of it when it does not look like records.
std::size_t wholeRecords(std::span<const uint8_t> data) {
    std::size_t at = 0;
    while (data.size() - at >= 5) {
        if (data[at] < 0x14 || data[at] > 0x17 || data[at + 1] != 0x03) return data.size();
        const std::size_t next = at + 5 + (std::size_t{data[at + 3]} << 8 | data[at + 4]);
        if (next > data.size()) break;
        at = next;
    }
    return at;
}

// A client write taken in one go while padding: the first one shares a record with the header.
constexpr std::size_t kFirstRead = 8192;

struct Link {
    Link(tcp::socket c, std::shared_ptr<RealityStream> t, const vless::Uuid& user,
         std::vector<uint8_t> request, const SessionEnv& e)
        : client(std::move(c)),
          vision(std::move(t), user, std::move(request), VisionStream::Payload::Tcp),
          env(e) {}
    ~Link() {
        if (!env.logs(LogLevel::Debug)) return;
        std::string line = "vision: closed, uplink ";
        line += vision.uplinkRaw() ? "raw" : "tls";
        line += ", downlink ";
        line += vision.downlinkRaw() ? "raw" : "tls";
        if (vision.droppedOuterClose()) line += ", outer alert dropped";
        env.log(LogLevel::Debug, line);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    tcp::socket client;
    VisionStream vision;
    const SessionEnv& env;
    bool aborted = false;

    // Ends both directions. Only the first cause is logged: the other direction then fails
    // because of the close.
    void abort(const std::string& why) {
        if (!aborted && !why.empty()) env.log(LogLevel::Info, "vision: " + why);
        aborted = true;
        std::error_code ignored;
        client.close(ignored);
        vision.close();
    }
};

// Kernel to kernel once the raw downlink has nothing left in user space.
asio::awaitable<void> spliceDown(std::shared_ptr<Link> link) {
    std::error_code ec;
    link->client.native_non_blocking(true, ec);
    if (!ec) link->vision.socket().native_non_blocking(true, ec);
    if (ec) {
        link->abort("");
        co_return;
    }
    const TrafficCounters& counters = link->env.counters;
    if (auto err = co_await link->vision.spliceDownlink(
            link->client, [&counters](std::size_t n) { counters.addDown(n); })) {
        link->abort(err->text);
        co_return;
    }
    std::error_code ignored;
    link->client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> downlink(std::shared_ptr<Link> link) {
    std::vector<uint8_t> data;
    for (;;) {
        if (link->vision.downlinkSettled()) {
            std::vector<uint8_t>().swap(data);
            co_await spliceDown(link);
            co_return;
        }
        data.clear();
        auto more = co_await link->vision.receive(data);
        if (!more) {
            link->abort(more.error().text);
            co_return;
        }
        if (!*more) {
            std::error_code ignored;
            link->client.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        link->env.counters.addDown(data.size());
        std::error_code ec;
        co_await asio::async_write(link->client, asio::buffer(data),
                                   redirect_error(use_awaitable, ec));
        if (ec) {
            link->abort("");
            co_return;
        }
        if (data.capacity() > kTunnelReadMax) std::vector<uint8_t>().swap(data);
    }
}

// Waits up to kFirstPayloadWait for the client's first bytes so that they share the header's
// record; nothing else waits on the client yet, so cancel() hits only this wait.
asio::awaitable<std::error_code> firstPayload(Link& link, std::vector<uint8_t>& first) {
    std::error_code ec;
    auto waiting = std::make_shared<bool>(true);  // a late expiry must not cancel later reads
    asio::steady_timer wait(link.client.get_executor(), kFirstPayloadWait);
    wait.async_wait([&client = link.client, waiting](std::error_code e) {
        if (e || !*waiting) return;
        std::error_code ignored;
        client.cancel(ignored);
    });
    co_await link.client.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
    *waiting = false;
    wait.cancel();
    if (ec == asio::error::operation_aborted) co_return std::error_code{};
    if (ec) co_return ec;
    first.resize(kFirstRead);
    std::size_t n = co_await link.client.async_read_some(asio::buffer(first),
                                                         redirect_error(use_awaitable, ec));
    first.resize(ec ? 0 : n);
    co_return ec;
}

asio::awaitable<void> uplink(std::shared_ptr<Link> link, std::vector<uint8_t> first) {
    std::error_code ec;
    if (first.empty()) ec = co_await firstPayload(*link, first);
    bool ended = ec == asio::error::eof;
    if (ec && !ended) {
        link->abort("");
        co_return;
    }
    // An empty first write gives the camouflage frame.
    if (auto err = co_await link->vision.send(first)) {
        link->abort(err->text);
        co_return;
    }
    link->env.counters.addUp(first.size());
    std::vector<uint8_t>().swap(first);
    asio::co_spawn(link->client.get_executor(), downlink(link), asio::detached);

    std::vector<uint8_t> buffer;
    std::size_t carry = 0;  // the start of an inner TLS record, held for the rest of it
    while (!ended && !link->vision.uplinkRaw()) {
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
        if (buffer.size() - carry < kTunnelReadMin / 2) buffer.resize(2 * buffer.size());
        std::size_t n = co_await link->client.async_read_some(
            asio::buffer(buffer.data() + carry, buffer.size() - carry),
            redirect_error(use_awaitable, ec));
        if (ec == asio::error::eof) {
            ended = true;
            n = 0;
        } else if (ec) {
            link->abort("");
            co_return;
        }
        const std::size_t total = carry + n;
        const bool full = n == buffer.size() - carry;
        std::size_t cut = total;
        if (!ended && link->vision.uplinkWantsRecords()) cut = wholeRecords({buffer.data(), total});
        if (cut > 0) {
            if (auto err = co_await link->vision.send({buffer.data(), cut})) {
                link->abort(err->text);
                co_return;
            }
            link->env.counters.addUp(cut);
        }
        carry = total - cut;
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(cut),
                  buffer.begin() + static_cast<std::ptrdiff_t>(total), buffer.begin());
        if (full && buffer.size() < kTunnelReadMax) buffer.resize(2 * buffer.size());
    }
    if (carry > 0) {
        // The part of a record behind the write that switched: already raw.
        if (auto err = co_await link->vision.send({buffer.data(), carry})) {
            link->abort(err->text);
            co_return;
        }
        link->env.counters.addUp(carry);
    }
    std::vector<uint8_t>().swap(buffer);

    if (!ended && link->vision.uplinkRaw()) {
        // The inner TLS from here on: kernel to kernel.
        link->client.native_non_blocking(true, ec);
        if (!ec) link->vision.socket().native_non_blocking(true, ec);
        if (ec) {
            link->abort("");
            co_return;
        }
        const TrafficCounters& counters = link->env.counters;
        PumpEnd end = co_await splicePump(link->client, link->vision.socket(),
                                          [&counters](std::size_t n) { counters.addUp(n); });
        if (end == PumpEnd::Failed) {
            link->abort("");
            co_return;
        }
    }
    // Pass the half-close on (a FIN, never an outer alert); the downlink may still carry data.
    link->vision.shutdownSend();
}

}  // namespace

void startVisionRelay(tcp::socket client, std::shared_ptr<RealityStream> tunnel,
                      const vless::Uuid& user, std::vector<uint8_t> request,
                      std::span<const uint8_t> pending, const SessionEnv& env) {
    auto executor = client.get_executor();
    auto link =
        std::make_shared<Link>(std::move(client), std::move(tunnel), user, std::move(request), env);
    std::vector<uint8_t> first(pending.begin(), pending.end());
    asio::co_spawn(executor, uplink(link, std::move(first)), asio::detached);
}

}  // namespace tarvik::proxy

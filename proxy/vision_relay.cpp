#include "proxy/vision_relay.h"

#include <asio.hpp>
#include <string>

#include "proxy/limits.h"
#include "proxy/relay_link.h"
#include "proxy/splice_pump.h"
#include "proxy/vision_stream.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

// A client write taken in one go while padding: the first one shares a record with the header.
constexpr std::size_t kFirstRead = 8192;

struct Link {
    Link(tcp::socket c, std::shared_ptr<RealityStream> t, const vless::Uuid& user,
         std::vector<uint8_t> request, const SessionEnv& e)
        : vision(std::move(t), user, std::move(request), VisionStream::Payload::Tcp),
          env(e),
          relay(std::move(c), "vision", &env, [this] { vision.close(); }) {}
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

    VisionStream vision;
    const SessionEnv& env;
    RelayLink relay;
};

bool nonBlocking(Link& link) {
    std::error_code ec;
    link.relay.client.native_non_blocking(true, ec);
    if (!ec) link.vision.socket().native_non_blocking(true, ec);
    return !ec;
}

// Kernel to kernel once the raw downlink has nothing left in user space.
asio::awaitable<void> spliceDown(std::shared_ptr<Link> link) {
    if (!nonBlocking(*link)) {
        link->relay.abort("");
        co_return;
    }
    const TrafficCounters& counters = link->env.counters;
    if (auto err = co_await link->vision.spliceDownlink(
            link->relay.client, [&counters](std::size_t n) { counters.addDown(n); })) {
        link->relay.abort(err->text);
        co_return;
    }
    halfCloseClient(link->relay);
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
            link->relay.abort(more.error().text);
            co_return;
        }
        if (!*more) {
            halfCloseClient(link->relay);
            co_return;
        }
        if (!co_await writeToClient(link->relay, data, link->env.counters)) co_return;
        if (data.capacity() > kTunnelReadMax) std::vector<uint8_t>().swap(data);
    }
}

asio::awaitable<void> uplink(std::shared_ptr<Link> link, std::vector<uint8_t> first) {
    std::error_code ec;
    if (first.empty()) ec = co_await readFirstPayload(link->relay.client, first, kFirstRead);
    const bool ended = ec == asio::error::eof;
    if (ec && !ended) {
        link->relay.abort("");
        co_return;
    }
    // An empty first write gives the camouflage frame.
    if (auto err = co_await link->vision.send(first)) {
        link->relay.abort(err->text);
        co_return;
    }
    link->env.counters.addUp(first.size());
    std::vector<uint8_t>().swap(first);
    asio::co_spawn(link->relay.client.get_executor(), downlink(link), asio::detached);
    if (ended) {
        link->vision.shutdownSend();
        co_return;
    }

    // While Vision pads, writes are cut at inner records (a write of whole records may end the
    // padding); once the uplink went raw the loop hands over.
    ClientReader reader;
    std::size_t held = 0;
    VisionStream& vision = link->vision;
    UplinkHooks hooks{
        .send = [link](std::span<const uint8_t> b) { return link->vision.send(b); },
        .cut =
            [&vision](std::span<const uint8_t> all) {
                return vision.uplinkWantsRecords() ? vision.uplinkRecordsPrefix(all) : all.size();
            },
        .stop = [&vision] { return vision.uplinkRaw(); },
    };
    const UplinkEnd end = co_await pumpUplink(link->relay, reader, hooks, link->env.counters, held);
    if (end == UplinkEnd::Failed) co_return;
    if (held > 0) {
        // The part of a record behind the write that switched: already raw.
        if (auto err = co_await vision.send({reader.data(), held})) {
            link->relay.abort(err->text);
            co_return;
        }
        link->env.counters.addUp(held);
    }
    reader.release();

    if (end == UplinkEnd::Stopped) {
        // The inner TLS from here on: kernel to kernel.
        if (!nonBlocking(*link)) {
            link->relay.abort("");
            co_return;
        }
        const TrafficCounters& counters = link->env.counters;
        PumpEnd pumped = co_await splicePump(link->relay.client, vision.socket(),
                                             [&counters](std::size_t n) { counters.addUp(n); });
        if (pumped == PumpEnd::Failed) {
            link->relay.abort("");
            co_return;
        }
    }
    // Pass the half-close on (a FIN, never an outer alert); the downlink may still carry data.
    vision.shutdownSend();
}

}  // namespace

void startVisionRelay(tcp::socket client, std::shared_ptr<RealityStream> tunnel,
                      const vless::Uuid& user, std::vector<uint8_t> request,
                      std::span<const uint8_t> pending, const SessionEnv& env,
                      ConnectionSlot slot) {
    auto executor = client.get_executor();
    auto link =
        std::make_shared<Link>(std::move(client), std::move(tunnel), user, std::move(request), env);
    link->relay.hold(std::move(slot), env.timeouts.tcpIdle);
    std::vector<uint8_t> first(pending.begin(), pending.end());
    asio::co_spawn(executor, uplink(link, std::move(first)), asio::detached);
}

}  // namespace tarvik::proxy

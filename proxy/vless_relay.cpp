/*
 * Carries one client session through an established tunnel with two coroutines that share a Link.
 * The uplink runs first and sends the request header with the client's first bytes; only after
 * that send succeeds does it start the downlink, which strips the response header and writes the
 * rest to the client. Either side can end first: an orderly end is passed on as a half-close, a
 * failure aborts the relay.
 */
#include "proxy/vless_relay.h"

#include <asio.hpp>
#include <string>

#include "proxy/limits.h"
#include "proxy/relay_link.h"
#include "proxy/vless/header.h"

namespace tarvik::proxy {
namespace {

using asio::ip::tcp;

// The content of one full record; a request header takes a few hundred bytes of it at most.
constexpr std::size_t kFirstRecordRoom = 16384;

// Held by shared_ptr in both coroutines, so it lives until the last one ends. The close callback
// keeps `this`, so a Link must stay at one address. env is a reference and has to outlive the
// session.
struct Link {
    Link(tcp::socket c, std::shared_ptr<RealityStream> t, const SessionEnv& e)
        : tunnel(std::move(t)),
          env(e),
          relay(std::move(c), "vless", &env, [this] { tunnel->close(); }) {}
    std::shared_ptr<RealityStream> tunnel;
    const SessionEnv& env;
    RelayLink relay;
};

asio::awaitable<void> downlink(std::shared_ptr<Link> link) {
    std::vector<uint8_t> data;
    std::vector<uint8_t> head;  // the first bytes, until the response header is complete
    bool headDone = false;
    for (;;) {
        data.clear();
        auto more = co_await link->tunnel->receive(data);
        if (!more) {
            link->relay.abort(more.error().text);
            co_return;
        }
        if (!*more) {
            // An end before the first byte counts as an orderly close; only a partly received
            // header is an error.
            if (!headDone && !head.empty()) {
                link->relay.abort("connection closed inside the response header");
                co_return;
            }
            halfCloseClient(link->relay);
            co_return;
        }
        std::span<const uint8_t> payload(data);
        if (!headDone) {
            head.insert(head.end(), data.begin(), data.end());
            auto length = vless::parseResponse(head);
            if (!length) {
                link->relay.abort(length.error().text);
                co_return;
            }
            // The header may be split over several reads, so head keeps growing until its length
            // is known.
            if (!*length) continue;
            headDone = true;
            head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(**length));
            // data takes over the bytes after the header: from 00 00 48 54, the 2-byte header goes
            // and 48 54 remains. The next line frees head's memory, which is not needed again.
            data.swap(head);
            std::vector<uint8_t>().swap(head);
            payload = std::span<const uint8_t>(data);
        }
        // The header may arrive with no payload behind it.
        if (payload.empty()) continue;
        if (!co_await writeToClient(link->relay, payload, link->env.counters)) co_return;
    }
}

// Sends the request with the first payload, starts the downlink, then carries the uplink.
asio::awaitable<void> uplink(std::shared_ptr<Link> link, std::vector<uint8_t> first,
                             std::size_t pending) {
    std::error_code ec;
    // first holds the request followed by the pending bytes: 146 bytes with 100 pending means a
    // 46-byte header, and addUp below counts 100.
    const std::size_t header = first.size() - pending;
    // The client speaks first in most protocols: its first bytes go with the header.
    if (pending == 0)
        ec = co_await readFirstPayload(link->relay.client, first, kFirstRecordRoom - header);
    // End of file is no failure here: the client may have closed its sending side and still wait
    // for an answer, so the request goes out anyway.
    if (ec && ec != asio::error::eof) {
        link->relay.abort("");
        co_return;
    }
    if (auto err = co_await link->tunnel->send(first)) {
        link->relay.abort(err->text);
        co_return;
    }
    link->env.counters.addUp(first.size() - header);
    std::vector<uint8_t>().swap(first);
    asio::co_spawn(link->relay.client.get_executor(), downlink(link), asio::detached);

    if (ec != asio::error::eof) {
        ClientReader reader;
        std::size_t held = 0;
        UplinkHooks hooks{
            .send = [link](std::span<const uint8_t> b) { return link->tunnel->send(b); },
            .cut = {},
            .stop = {}};
        // After a failure the half-close below is skipped.
        if (co_await pumpUplink(link->relay, reader, hooks, link->env.counters, held) ==
            UplinkEnd::Failed)
            co_return;
    }
    // Pass the half-close on; the downlink may still carry data.
    link->tunnel->shutdownSend();
}

}  // namespace

void startVlessRelay(tcp::socket client, std::shared_ptr<RealityStream> tunnel,
                     std::vector<uint8_t> request, std::span<const uint8_t> pending,
                     const SessionEnv& env, ConnectionSlot slot) {
    // Fetched before client is moved into the Link.
    auto executor = client.get_executor();
    auto link = std::make_shared<Link>(std::move(client), std::move(tunnel), env);
    link->relay.hold(std::move(slot), env.timeouts.tcpIdle);
    const std::size_t n = pending.size();
    request.insert(request.end(), pending.begin(), pending.end());
    asio::co_spawn(executor, uplink(link, std::move(request), n), asio::detached);
}

}  // namespace tarvik::proxy

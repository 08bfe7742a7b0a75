#include "proxy/outbound/outbound.h"

#include <asio.hpp>

#include "proxy/net/endpoint.h"
#include "proxy/outbound/freedom_outbound.h"
#include "proxy/outbound/vless_outbound.h"
#include "proxy/relay/relay.h"
#include "proxy/relay/vision_relay.h"
#include "proxy/relay/vless_relay.h"
#include "proxy/stream/reality_stream.h"

namespace tarvik::proxy {

Address OutboundLink::bound() const {
    std::error_code ec;
    auto local = tunnel ? tunnel->socket().local_endpoint(ec) : direct->local_endpoint(ec);
    return toAddress(local.address(), local.port());
}

asio::awaitable<OutboundLink> openOutbound(const Address& destination, const SessionEnv& env) {
    if (env.outbound->protocol == Outbound::Protocol::Vless)
        co_return co_await dialVless(destination, *env.outbound, env.timeouts.connect);

    TcpDial dial = co_await dialTcp(destination, *env.outbound, env.timeouts.connect);
    OutboundLink link;
    if (dial.socket) {
        link.direct.emplace(std::move(*dial.socket));
        co_return link;
    }
    link.error = dial.text();
    link.failure = dial.failure();
    co_return link;
}

void startOutboundRelay(asio::ip::tcp::socket client, OutboundLink link,
                        std::span<const uint8_t> pending, const SessionEnv& env,
                        ConnectionSlot slot) {
    startOutboundRelay(std::make_unique<SocketEnd>(std::move(client)), std::move(link), pending,
                       env, std::move(slot));
}

void startOutboundRelay(std::unique_ptr<StreamEnd> client, OutboundLink link,
                        std::span<const uint8_t> pending, const SessionEnv& env,
                        ConnectionSlot slot) {
    if (link.tunnel && link.vision) {
        startVisionRelay(std::move(client), std::move(link.tunnel), link.user,
                         std::move(link.request), pending, env, std::move(slot));
        return;
    }
    if (link.tunnel) {
        startVlessRelay(std::move(client), std::move(link.tunnel), std::move(link.request), pending,
                        env, std::move(slot));
        return;
    }
    startRelay(std::move(client), std::move(*link.direct), pending, env.counters, std::move(slot),
               env.timeouts.tcpIdle);
}

}  // namespace tarvik::proxy

#include "proxy/inbound/handoff_inbound.h"

#include <asio.hpp>

#include "proxy/outbound/outbound.h"
#include "proxy/stream/handoff_end.h"

namespace tarvik::proxy {
namespace {

// A plain function holding everything by value: the shape gcc 12 translates reliably.
asio::awaitable<void> runHandoff(std::unique_ptr<HandoffEnd> client, Address destination,
                                 const SessionEnv* env, ConnectionSlot slot) {
    OutboundLink link = co_await openOutbound(destination, *env);
    std::error_code ec;
    if (!link.ok()) {
        env->log(link.level, "tun: " + destination.text() + ": " + link.error);
        const uint8_t refused = static_cast<uint8_t>(HandoffReply::Refused);
        co_await client->write({&refused, 1}, ec);
        client->close();
        co_return;
    }
    const uint8_t connected = static_cast<uint8_t>(HandoffReply::Connected);
    co_await client->write({&connected, 1}, ec);
    if (ec) co_return;
    env->log(LogLevel::Debug, "tun: connected to " + destination.text());
    startOutboundRelay(std::move(client), std::move(link), {}, *env, std::move(slot));
}

}  // namespace

void startHandoffSession(asio::local::stream_protocol::socket client, const Address& destination,
                         std::shared_ptr<HandoffSignal> signal, const SessionEnv& env,
                         ConnectionSlot slot) {
    auto executor = client.get_executor();
    auto end = std::make_unique<HandoffEnd>(std::move(client), std::move(signal));
    asio::co_spawn(executor, runHandoff(std::move(end), destination, &env, std::move(slot)),
                   asio::detached);
}

}  // namespace tarvik::proxy

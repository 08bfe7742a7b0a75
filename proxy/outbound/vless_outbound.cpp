#include "proxy/outbound/vless_outbound.h"

#include <asio.hpp>
#include <memory>

#include "proxy/outbound/freedom_outbound.h"
#include "proxy/outbound/vless_address.h"
#include "proxy/reality/client.h"
#include "proxy/reality/config.h"
#include "proxy/stream/reality_stream.h"
#include "proxy/vless/header.h"

namespace tarvik::proxy {
namespace {

reality::Settings realitySettings(const VlessSettings& s) {
    return {s.reality.serverName, s.reality.publicKey, s.reality.shortId, s.reality.fingerprint,
            s.reality.spiderX};
}

}  // namespace

Status checkVless(const VlessSettings& settings) {
    auto config = reality::parseConfig(realitySettings(settings));
    if (!config) return config.error();
    auto user = vless::parseUserId(settings.id);
    if (!user) return user.error();
    return std::nullopt;
}

asio::awaitable<OutboundLink> dialVless(const Address& destination, const Outbound& outbound,
                                        std::chrono::milliseconds timeout, vless::Command command) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const VlessSettings& s = outbound.vless;
    OutboundLink link;
    // Problems of the tunnel rather than of one destination: worth a line at the default level.
    link.level = LogLevel::Warning;

    auto config = reality::parseConfig(realitySettings(s));
    auto user = vless::parseUserId(s.id);
    if (!config || !user) {
        link.error = (config ? user.error() : config.error()).text;
        co_return link;
    }
    auto request = vless::encodeRequest(*user, s.flow, command, toVlessDestination(destination));
    if (!request) {
        link.error = request.error().text;
        link.failure = OutboundFailure::HostUnreachable;
        link.level = LogLevel::Info;
        co_return link;
    }

    const Address server = Address::fromHost(s.address, s.port);
    const std::string via = "vless " + server.text() + ": ";
    TcpDial dial = co_await dialTcp(server, outbound, timeout);
    if (!dial.socket) {
        link.error = via + dial.text();
        link.failure = dial.failure();
        co_return link;
    }
    auto tls = reality::startHandshake(*config);
    if (!tls) {
        link.error = via + tls.error().text;
        co_return link;
    }
    auto stream = std::make_shared<RealityStream>(std::move(*dial.socket), std::move(tls.value()));

    // The handshake shares the connect deadline; when it passes, the socket is closed under it.
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([weak = std::weak_ptr<RealityStream>(stream), expired](std::error_code ec) {
        auto s = weak.lock();
        if (ec || !s) return;
        *expired = true;
        s->close();
    });
    Status failed = co_await stream->handshake();
    timer.cancel();
    if (*expired) {
        link.error = via + "reality: handshake timed out";
        link.failure = OutboundFailure::TimedOut;
        co_return link;
    }
    if (failed) {
        stream->close();
        link.error = via + failed->text;
        co_return link;
    }
    link.tunnel = std::move(stream);
    link.request = std::move(request.value());
    link.user = *user;
    link.vision = !s.flow.empty();
    co_return link;
}

}  // namespace tarvik::proxy

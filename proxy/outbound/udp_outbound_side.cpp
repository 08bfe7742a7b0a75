#include "proxy/outbound/udp_outbound_side.h"

#include <algorithm>
#include <asio.hpp>
#include <vector>

#include "proxy/net/endpoint.h"
#include "proxy/outbound/freedom_outbound.h"
#include "proxy/outbound/xudp_association.h"
#include "proxy/outbound/xudp_vless_link.h"

namespace tarvik::proxy {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::udp;

std::shared_ptr<UdpOutboundSide> UdpOutboundSide::create(asio::any_io_executor executor,
                                                         const SessionEnv& env,
                                                         std::string logPrefix, Deliver deliver) {
    return std::make_shared<UdpOutboundSide>(std::move(executor), env, std::move(logPrefix),
                                             std::move(deliver));
}

UdpOutboundSide::UdpOutboundSide(asio::any_io_executor executor, const SessionEnv& env,
                                 std::string logPrefix, Deliver deliver)
    : env_(env),
      logPrefix_(std::move(logPrefix)),
      deliver_(std::move(deliver)),
      out4_(executor),
      out6_(executor),
      resolver_(executor) {}

asio::awaitable<void> UdpOutboundSide::send(Address to, std::span<const uint8_t> payload) {
    if (closed_) co_return;
    if (env_.outbound->protocol == Outbound::Protocol::Vless) {
        viaVless().send(to, payload);
        co_return;
    }
    std::optional<udp::endpoint> target = co_await destination(to);
    if (!target) co_return;
    udp::socket* out = co_await socketFor(target->address().is_v6());
    if (!out) co_return;
    std::error_code ec;
    out->send_to(asio::buffer(payload.data(), payload.size()), *target, 0, ec);
    if (!ec) env_.counters.addUp(payload.size());  // a full send buffer drops, as UDP may
}

void UdpOutboundSide::close() {
    closed_ = true;
    std::error_code ignored;
    out4_.close(ignored);
    out6_.close(ignored);
    resolver_.cancel();
    if (vless_) vless_->close();
}

asio::awaitable<std::optional<udp::endpoint>> UdpOutboundSide::destination(const Address& a) {
    if (a.kind != Address::Kind::Domain) co_return udp::endpoint(toIP(a), a.port);
    auto cached = names_.find(a.domain);
    if (cached != names_.end()) co_return udp::endpoint(cached->second, a.port);
    Resolved r = co_await resolve(resolver_, a, env_.outbound->freedom.domainStrategy);
    if (r.error || r.addresses.empty()) {
        env_.log(LogLevel::Info, logPrefix_ + " " + a.text() + ": " + r.error.message());
        co_return std::nullopt;
    }
    if (names_.size() >= kUdpNameCache) names_.clear();
    names_.emplace(a.domain, r.addresses.front());
    co_return udp::endpoint(r.addresses.front(), a.port);
}

// The outbound socket for a family, opened on first use.
asio::awaitable<udp::socket*> UdpOutboundSide::socketFor(bool v6) {
    udp::socket& s = v6 ? out6_ : out4_;
    if (s.is_open()) co_return &s;
    if (closed_) co_return nullptr;
    if (auto ec = openUdp(s, v6, *env_.outbound)) {
        env_.log(LogLevel::Warning, logPrefix_ + " outbound socket: " + ec.message());
        co_return nullptr;
    }
    asio::co_spawn(s.get_executor(), fromRemote(shared_from_this(), s), asio::detached);
    co_return &s;
}

asio::awaitable<void> UdpOutboundSide::fromRemote(
    [[maybe_unused]] std::shared_ptr<UdpOutboundSide> self, udp::socket& socket) {
    auto buffer = std::make_unique<uint8_t[]>(kUdpBuffer);
    for (;;) {
        std::error_code ec;
        udp::endpoint from;
        co_await socket.async_wait(udp::socket::wait_read, redirect_error(use_awaitable, ec));
        if (ec) co_return;
        std::size_t n = socket.receive_from(
            asio::buffer(buffer.get() + kUdpReplyHeadroom, kUdpReplyMax), from, 0, ec);
        if (ec == asio::error::would_block) continue;
        if (ec) {
            // ICMP errors surface here on Linux; they end nothing.
            if (ec == asio::error::connection_refused) continue;
            co_return;
        }
        if (closed_) co_return;
        env_.counters.addDown(n);
        deliver_(toAddress(from.address(), from.port()), {buffer.get() + kUdpReplyHeadroom, n});
    }
}

// The VLESS connection of this association, set up on first use; its replies go to the client
// like any other.
XudpAssociation& UdpOutboundSide::viaVless() {
    if (!vless_) {
        std::weak_ptr<UdpOutboundSide> weak = shared_from_this();
        vless_ = std::make_shared<XudpAssociation>(
            out4_.get_executor(), env_.outbound->vless.flow, vlessXudpDialer(env_),
            [weak](const Address& source, std::span<const uint8_t> payload) {
                if (auto self = weak.lock()) self->fromVless(source, payload);
            },
            env_);
    }
    return *vless_;
}

void UdpOutboundSide::fromVless(const Address& source, std::span<const uint8_t> payload) {
    if (closed_ || payload.size() > kUdpReplyMax) return;
    std::vector<uint8_t> datagram(kUdpReplyHeadroom + payload.size());
    std::copy(payload.begin(), payload.end(),
              datagram.begin() + static_cast<std::ptrdiff_t>(kUdpReplyHeadroom));
    deliver_(source, {datagram.data() + kUdpReplyHeadroom, payload.size()});
}

}  // namespace tarvik::proxy

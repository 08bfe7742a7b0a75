#include "proxy/outbound/xudp_association.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "proxy/outbound/vless_address.h"
#include "proxy/xudp/udp_policy.h"

namespace tarvik::proxy {
namespace {

using Clock = std::chrono::steady_clock;

// The server treats a non-zero id as a session that may move to a new connection, which is
// what a local association is; the reference client sends one for the same reason.
xudp::GlobalId randomGlobalId() {
    std::random_device random;
    xudp::GlobalId id{};
    while (id == xudp::GlobalId{})
        for (auto& b : id) b = static_cast<uint8_t>(random());
    return id;
}

}  // namespace

XudpAssociation::XudpAssociation(asio::any_io_executor executor, std::string flow, XudpDialer dial,
                                 XudpDeliver deliver, const SessionEnv& env, XudpTimings timings)
    : executor_(std::move(executor)),
      flow_(std::move(flow)),
      dial_(std::move(dial)),
      deliver_(std::move(deliver)),
      env_(env),
      timings_(timings),
      globalId_(randomGlobalId()) {}

void XudpAssociation::logOnce(bool& logged, LogLevel level, const std::string& message) {
    if (!logged) env_.log(level, "socks: udp through vless: " + message);
    logged = true;
}

void XudpAssociation::send(const Address& to, std::span<const uint8_t> payload) {
    if (closed_) return;
    vless::Destination dest = toVlessDestination(to);
    if (auto refused = xudp::checkUdpDestination(flow_, dest)) {
        logOnce(refusedLogged_, LogLevel::Info, refused->text);
        return;
    }
    if (payload.size() > xudp::kMaxPayload || queue_.size() >= kXudpQueueMax) {
        logOnce(droppedLogged_, LogLevel::Info,
                "datagram to " + to.text() + " dropped (" +
                    (queue_.size() >= kXudpQueueMax ? "queue full" : "too large") + ")");
        return;
    }
    queue_.push_back({std::move(dest), {payload.begin(), payload.end()}});
    if (current_) {
        kickWriter(current_);
        return;
    }
    current_ = std::make_shared<Connection>(executor_, globalId_);
    asio::co_spawn(executor_, dial(shared_from_this(), current_), asio::detached);
}

void XudpAssociation::close() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    if (current_) endGracefully(current_);
    deliver_ = nullptr;  // the client side may be gone already
}

asio::awaitable<void> XudpAssociation::dial(std::shared_ptr<XudpAssociation> self,
                                            ConnectionPtr c) {
    auto link = co_await dial_();
    if (c->closed) {
        // Ended while dialling: nothing was sent, so there is nothing to end.
        if (link) (*link)->close();
        co_return;
    }
    if (!link) {
        logOnce(dialLogged_, LogLevel::Warning, link.error().text);
        lose(c, "");
        co_return;
    }
    c->link = std::shared_ptr<XudpLink>(std::move(link.value()));
    c->lastUp = c->lastActivity = Clock::now();
    asio::co_spawn(executor_, reader(self, c), asio::detached);
    asio::co_spawn(executor_, ticker(self, c), asio::detached);
    kickWriter(c);
}

void XudpAssociation::kickWriter(const ConnectionPtr& c) {
    if (!c->link || c->writing || c->closed) return;
    c->writing = true;
    asio::co_spawn(executor_, writer(shared_from_this(), c), asio::detached);
}

asio::awaitable<void> XudpAssociation::writer(
    [[maybe_unused]] std::shared_ptr<XudpAssociation> self, ConnectionPtr c) {
    Bytes out;
    while (!c->closed) {
        out.clear();
        std::size_t payload = 0;
        const bool last = c->ending;
        if (!last) {
            while (!queue_.empty() && out.size() < kXudpBatch) {
                Item& item = queue_.front();
                // Only a datagram for another destination than the session's carries its own.
                const bool own = !c->target || !xudp::sameDestination(*c->target, item.to);
                if (auto err =
                        c->encoder.appendPacket(out, item.payload, own ? &item.to : nullptr)) {
                    logOnce(droppedLogged_, LogLevel::Info, err->text);
                } else {
                    if (!c->target) c->target = item.to;
                    payload += item.payload.size();
                }
                queue_.pop_front();
            }
            if (out.empty() && c->keepAliveDue && c->target) c->encoder.appendKeepAlive(out);
            c->keepAliveDue = false;
        } else if (c->target) {
            c->encoder.appendEnd(out);
        }
        if (out.empty()) break;
        Status failed = co_await c->link->send(out);
        if (failed) {
            lose(c, failed->text);
            break;
        }
        if (last) {
            // The reader closes the link when the server's side ends.
            c->link->shutdownSend();
            break;
        }
        env_.counters.addUp(payload);
        c->lastUp = Clock::now();
        if (payload) c->lastActivity = c->lastUp;
    }
    if (c->ending && !c->target) closeLink(c);
    c->writing = false;
}

asio::awaitable<void> XudpAssociation::reader(
    [[maybe_unused]] std::shared_ptr<XudpAssociation> self, ConnectionPtr c) {
    std::shared_ptr<XudpLink> link = c->link;
    xudp::Decoder decoder;
    std::vector<uint8_t> bytes;
    for (;;) {
        bytes.clear();
        auto more = co_await link->receive(bytes);
        if (c->closed) co_return;
        if (!more || !*more) {
            lose(c, more ? "the server closed the connection" : more.error().text);
            co_return;
        }
        decoder.feed(bytes);
        for (;;) {
            auto frame = decoder.next();
            if (!frame) {
                lose(c, frame.error().text);
                co_return;
            }
            if (!*frame) break;
            xudp::Packet packet = xudp::toClientPacket(std::move(**frame));
            c->lastActivity = Clock::now();
            if (packet.kind == xudp::Packet::Kind::End) {
                lose(c, packet.error ? "the server ended the session with an error"
                                     : "the server ended the session");
                co_return;
            }
            if (packet.kind != xudp::Packet::Kind::Data || !c->target) continue;
            // Without a source the reply comes from where the session was opened to.
            const Address source =
                fromVlessDestination(packet.source ? *packet.source : *c->target);
            env_.counters.addDown(packet.payload.size());
            if (deliver_) deliver_(source, packet.payload);
        }
    }
}

asio::awaitable<void> XudpAssociation::ticker(
    [[maybe_unused]] std::shared_ptr<XudpAssociation> self, ConnectionPtr c) {
    while (!c->ending && !c->closed) {
        const auto idleAt = c->lastActivity + timings_.idle;
        const auto keepAliveAt = c->lastUp + timings_.keepAlive;
        c->timer.expires_at(std::min(idleAt, keepAliveAt));
        std::error_code ec;
        co_await c->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || c->ending || c->closed) co_return;
        const auto now = Clock::now();
        if (now >= c->lastActivity + timings_.idle) {
            endGracefully(c);
            co_return;
        }
        if (now >= c->lastUp + timings_.keepAlive) {
            c->keepAliveDue = true;
            c->lastUp = now;  // at most one per interval, even while a send is stuck
            kickWriter(c);
        }
    }
}

void XudpAssociation::endGracefully(ConnectionPtr c) {
    if (current_ == c) current_.reset();
    if (c->ending || c->closed) return;
    c->ending = true;
    if (!c->link) {
        // Still dialling: the dial sees this and closes what it gets.
        c->closed = true;
        return;
    }
    // The End frame must not wait behind a stuck send for ever.
    c->timer.expires_after(timings_.endGrace);
    c->timer.async_wait([this, self = shared_from_this(), c](std::error_code ec) {
        if (!ec) closeLink(c);
    });
    if (c->writing) return;  // the writer sends End once its current send is done
    c->writing = true;
    asio::co_spawn(executor_, writer(shared_from_this(), c), asio::detached);
}

void XudpAssociation::lose(ConnectionPtr c, const std::string& why) {
    if (c->closed) return;
    const bool wasCurrent = current_ == c;
    if (wasCurrent) {
        current_.reset();
        queue_.clear();  // they were waiting for this connection
    }
    if (!why.empty() && !c->ending) env_.log(LogLevel::Info, "socks: udp through vless: " + why);
    closeLink(c);
    c->closed = true;
}

void XudpAssociation::closeLink(const ConnectionPtr& c) {
    c->closed = true;
    c->timer.cancel();
    if (c->link) c->link->close();
}

}  // namespace tarvik::proxy

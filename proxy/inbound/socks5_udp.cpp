#include "proxy/inbound/socks5_udp.h"

#include <algorithm>
#include <asio.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "proxy/inbound/socks5_parser.h"
#include "proxy/net/endpoint.h"
#include "proxy/outbound/freedom_outbound.h"
#include "proxy/outbound/xudp_association.h"
#include "proxy/outbound/xudp_vless_link.h"
#include "proxy/relay/idle_watch.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;

class Association : public std::enable_shared_from_this<Association> {
  public:
    Association(tcp::socket control, const SessionEnv& env, const Address& announced,
                ConnectionSlot slot)
        : slot_(std::move(slot)),
          announced_(announced),
          control_(std::move(control)),
          relay_(control_.get_executor()),
          out4_(control_.get_executor()),
          out6_(control_.get_executor()),
          resolver_(control_.get_executor()),
          env_(env) {}

    void start() {
        std::error_code ec;
        auto local = control_.local_endpoint(ec);
        auto peer = control_.remote_endpoint(ec);
        if (!ec) {
            bool unknown = announced_.kind == Address::Kind::Domain || isZero(announced_);
            clientIP_ = toAddress(unknown ? peer.address() : toIP(announced_), 0);
            relay_.open(local.address().is_v6() ? udp::v6() : udp::v4(), ec);
        }
        if (!ec) relay_.bind(udp::endpoint(local.address(), 0), ec);
        if (!ec) relay_.non_blocking(true, ec);
        auto bound = relay_.local_endpoint(ec);
        auto executor = control_.get_executor();
        auto self = shared_from_this();
        uint8_t reply[socks5::kReplyMax];
        std::size_t n = ec ? socks5::writeReply(reply, socks5::Reply::GeneralFailure, Address{})
                           : socks5::writeReply(reply, socks5::Reply::Succeeded,
                                                toAddress(bound.address(), bound.port()));
        if (ec) env_.log(LogLevel::Warning, "socks: udp relay socket: " + ec.message());
        bool ok = !ec;
        asio::co_spawn(executor, watchControl(self, std::vector<uint8_t>(reply, reply + n), ok),
                       asio::detached);
    }

  private:
    // Sends the reply, then waits for the control connection to end, which ends the association.
    asio::awaitable<void> watchControl(std::shared_ptr<Association> self,
                                       std::vector<uint8_t> reply, bool ok) {
        std::error_code ec;
        co_await asio::async_write(control_, asio::buffer(reply),
                                   redirect_error(use_awaitable, ec));
        if (ec || !ok) {
            closeAll();
            co_return;
        }
        touch();
        idle_.start(
            control_.get_executor(), env_.timeouts.udpIdle,
            [this] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - lastActive_);
            },
            [this] {
                env_.log(LogLevel::Info, "socks: udp association idle, closed");
                closeAll();
            });
        asio::co_spawn(control_.get_executor(), fromClient(self), asio::detached);
        uint8_t sink[512];
        for (;;) {
            co_await control_.async_read_some(asio::buffer(sink),
                                              redirect_error(use_awaitable, ec));
            if (ec) break;  // anything the client sends here is ignored
        }
        closeAll();
    }

    asio::awaitable<void> fromClient([[maybe_unused]] std::shared_ptr<Association> self) {
        auto buffer = std::make_unique<uint8_t[]>(kUdpBuffer);
        for (;;) {
            std::error_code ec;
            udp::endpoint from;
            co_await relay_.async_wait(udp::socket::wait_read, redirect_error(use_awaitable, ec));
            if (ec) co_return;
            std::size_t n =
                relay_.receive_from(asio::buffer(buffer.get(), kUdpBuffer), from, 0, ec);
            if (ec == asio::error::would_block) continue;
            if (ec) co_return;
            if (!acceptFrom(from)) continue;
            touch();

            auto header = socks5::parseUdpHeader({buffer.get(), n});
            if (header.status != socks5::Parse::Done || header.fragment != 0) continue;
            if (env_.outbound->protocol == Outbound::Protocol::Vless) {
                viaVless().send(header.destination, {buffer.get() + header.size, n - header.size});
                continue;
            }
            std::optional<udp::endpoint> target = co_await destination(header.destination);
            if (!target) continue;
            udp::socket* out = co_await outbound(target->address().is_v6());
            if (!out) continue;
            std::size_t payload = n - header.size;
            out->send_to(asio::buffer(buffer.get() + header.size, payload), *target, 0, ec);
            if (!ec) env_.counters.addUp(payload);  // a full send buffer drops, as UDP may
        }
    }

    asio::awaitable<void> fromRemote([[maybe_unused]] std::shared_ptr<Association> self,
                                     udp::socket& socket) {
        auto buffer = std::make_unique<uint8_t[]>(kUdpBuffer);
        for (;;) {
            std::error_code ec;
            udp::endpoint from;
            co_await socket.async_wait(udp::socket::wait_read, redirect_error(use_awaitable, ec));
            if (ec) co_return;
            std::size_t room = kUdpBuffer - socks5::kUdpHeaderMax;
            std::size_t n = socket.receive_from(
                asio::buffer(buffer.get() + socks5::kUdpHeaderMax, room), from, 0, ec);
            if (ec == asio::error::would_block) continue;
            if (ec) {
                // ICMP errors surface here on Linux; they end nothing.
                if (ec == asio::error::connection_refused) continue;
                co_return;
            }
            if (!client_) continue;
            touch();
            env_.counters.addDown(n);
            // The header goes right before the payload, so the datagram leaves in one piece.
            uint8_t header[socks5::kUdpHeaderMax];
            std::size_t h = socks5::writeUdpHeader(header, toAddress(from.address(), from.port()));
            uint8_t* start = buffer.get() + socks5::kUdpHeaderMax - h;
            std::copy(header, header + h, start);
            relay_.send_to(asio::buffer(start, h + n), *client_, 0, ec);
        }
    }

    // The VLESS connection of this association, set up on first use; its replies go to the
    // client like any other.
    XudpAssociation& viaVless() {
        if (!vless_) {
            std::weak_ptr<Association> weak = shared_from_this();
            vless_ = std::make_shared<XudpAssociation>(
                relay_.get_executor(), env_.outbound->vless.flow, vlessXudpDialer(env_),
                [weak](const Address& source, std::span<const uint8_t> payload) {
                    if (auto self = weak.lock()) self->toClient(source, payload);
                },
                env_);
        }
        return *vless_;
    }

    void toClient(const Address& source, std::span<const uint8_t> payload) {
        if (!client_ || closed_ || payload.size() > kUdpBuffer - socks5::kUdpHeaderMax) return;
        touch();
        std::vector<uint8_t> datagram(socks5::kUdpHeaderMax + payload.size());
        std::size_t h = socks5::writeUdpHeader(datagram.data(), source);
        std::copy(payload.begin(), payload.end(),
                  datagram.begin() + static_cast<std::ptrdiff_t>(h));
        datagram.resize(h + payload.size());
        std::error_code ignored;  // a full send buffer drops, as UDP may
        relay_.send_to(asio::buffer(datagram), *client_, 0, ignored);
    }

    // Only the endpoint the client announced may use the association, so that another local
    // process cannot inject datagrams or take over the replies. An unannounced port is fixed by
    // the first datagram from the client's address.
    bool acceptFrom(const udp::endpoint& from) {
        if (client_) return from == *client_;
        auto a = toAddress(from.address(), from.port());
        if (a.kind != clientIP_.kind || a.ip != clientIP_.ip) return false;
        if (announced_.port != 0 && a.port != announced_.port) return false;
        client_ = from;
        return true;
    }

    static bool isZero(const Address& a) {
        return std::all_of(a.ip.begin(), a.ip.end(), [](uint8_t b) { return b == 0; });
    }

    asio::awaitable<std::optional<udp::endpoint>> destination(const Address& a) {
        if (a.kind != Address::Kind::Domain) co_return udp::endpoint(toIP(a), a.port);
        auto cached = names_.find(a.domain);
        if (cached != names_.end()) co_return udp::endpoint(cached->second, a.port);
        Resolved r = co_await resolve(resolver_, a, env_.outbound->freedom.domainStrategy);
        if (r.error || r.addresses.empty()) {
            env_.log(LogLevel::Info, "socks: udp " + a.text() + ": " + r.error.message());
            co_return std::nullopt;
        }
        if (names_.size() >= kUdpNameCache) names_.clear();
        names_.emplace(a.domain, r.addresses.front());
        co_return udp::endpoint(r.addresses.front(), a.port);
    }

    // The outbound socket for a family, opened on first use.
    asio::awaitable<udp::socket*> outbound(bool v6) {
        udp::socket& s = v6 ? out6_ : out4_;
        if (s.is_open()) co_return &s;
        if (closed_) co_return nullptr;
        if (auto ec = openUdp(s, v6, *env_.outbound)) {
            env_.log(LogLevel::Warning, "socks: udp outbound socket: " + ec.message());
            co_return nullptr;
        }
        asio::co_spawn(s.get_executor(), fromRemote(shared_from_this(), s), asio::detached);
        co_return &s;
    }

    void touch() { lastActive_ = std::chrono::steady_clock::now(); }

    void closeAll() {
        closed_ = true;
        idle_.stop();
        std::error_code ignored;
        control_.close(ignored);
        relay_.close(ignored);
        out4_.close(ignored);
        out6_.close(ignored);
        resolver_.cancel();
        if (vless_) vless_->close();
    }

    ConnectionSlot slot_;
    Address announced_;
    tcp::socket control_;
    udp::socket relay_;
    udp::socket out4_;
    udp::socket out6_;
    tcp::resolver resolver_;
    const SessionEnv& env_;
    Address clientIP_;  // port 0; v4-mapped addresses as IPv4
    std::optional<udp::endpoint> client_;
    std::unordered_map<std::string, asio::ip::address> names_;
    std::shared_ptr<XudpAssociation> vless_;
    bool closed_ = false;
    std::chrono::steady_clock::time_point lastActive_;
    IdleWatch idle_;  // last: stopped first, while what its callbacks use is still here
};

}  // namespace

void startUdpAssociation(tcp::socket control, const SessionEnv& env, const Address& announced,
                         ConnectionSlot slot) {
    std::make_shared<Association>(std::move(control), env, announced, std::move(slot))->start();
}

}  // namespace tarvik::proxy

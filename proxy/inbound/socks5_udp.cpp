#include "proxy/inbound/socks5_udp.h"

#include <algorithm>
#include <asio.hpp>
#include <memory>
#include <optional>
#include <string>

#include "proxy/inbound/socks5_parser.h"
#include "proxy/net/endpoint.h"
#include "proxy/outbound/udp_outbound_side.h"
#include "proxy/relay/idle_watch.h"

namespace tarvik::proxy {
namespace {

static_assert(socks5::kUdpHeaderMax <= kUdpReplyHeadroom);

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
          env_(env) {}

    void start() {
        std::weak_ptr<Association> weak = shared_from_this();
        far_ = UdpOutboundSide::create(control_.get_executor(), env_, "socks: udp",
                                       [weak](const Address& source, std::span<uint8_t> payload) {
                                           if (auto self = weak.lock())
                                               self->toClient(source, payload);
                                       });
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
            co_await far_->send(header.destination, {buffer.get() + header.size, n - header.size});
        }
    }

    // A reply from the far side: the header goes into the room before the payload, so the
    // datagram leaves in one piece.
    void toClient(const Address& source, std::span<uint8_t> payload) {
        if (!client_ || closed_) return;
        touch();
        uint8_t header[socks5::kUdpHeaderMax];
        std::size_t h = socks5::writeUdpHeader(header, source);
        uint8_t* start = payload.data() - h;
        std::copy(header, header + h, start);
        std::error_code ignored;  // a full send buffer drops, as UDP may
        relay_.send_to(asio::buffer(start, h + payload.size()), *client_, 0, ignored);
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

    void touch() { lastActive_ = std::chrono::steady_clock::now(); }

    void closeAll() {
        closed_ = true;
        idle_.stop();
        std::error_code ignored;
        control_.close(ignored);
        relay_.close(ignored);
        far_->close();
    }

    ConnectionSlot slot_;
    Address announced_;
    tcp::socket control_;
    udp::socket relay_;
    const SessionEnv& env_;
    std::shared_ptr<UdpOutboundSide> far_;
    Address clientIP_;  // port 0; v4-mapped addresses as IPv4
    std::optional<udp::endpoint> client_;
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

#include "proxy/inbound/udp_handoff_inbound.h"

#include <sys/socket.h>

#include <asio.hpp>
#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include "common/datagram_handoff.h"
#include "proxy/outbound/udp_outbound_side.h"
#include "proxy/relay/idle_watch.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using seq_packet = asio::generic::seq_packet_protocol;

static_assert(kDatagramHeaderSize <= kUdpReplyHeadroom);

Address toProxyAddress(const DatagramEndpoint& e) {
    return e.v6 ? Address::ipv6(e.ip.data(), e.port) : Address::ipv4(e.ip.data(), e.port);
}

// An origin of a reply as the bridge reads it; a name cannot come back from a socket, and an
// XUDP server that names one has no address the app could be answered from.
bool toDatagramEndpoint(const Address& a, DatagramEndpoint& out) {
    if (a.kind == Address::Kind::Domain) return false;
    out.v6 = a.kind == Address::Kind::IPv6;
    out.ip = a.ip;
    out.port = a.port;
    return true;
}

class HandedUdpFlow : public std::enable_shared_from_this<HandedUdpFlow> {
  public:
    HandedUdpFlow(seq_packet::socket flow, const SessionEnv& env, ConnectionSlot slot,
                  std::atomic<uint64_t>& dropped)
        : slot_(std::move(slot)), flow_(std::move(flow)), env_(env), dropped_(dropped) {}

    void start() {
        std::weak_ptr<HandedUdpFlow> weak = shared_from_this();
        far_ = UdpOutboundSide::create(flow_.get_executor(), env_, "tun: udp",
                                       [weak](const Address& source, std::span<uint8_t> payload) {
                                           if (auto self = weak.lock())
                                               self->toBridge(source, payload);
                                       });
        touch();
        idle_.start(
            flow_.get_executor(), env_.timeouts.udpIdle,
            [this] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - lastActive_);
            },
            [this] {
                env_.log(LogLevel::Info, "tun: udp flow idle, closed");
                closeAll();
            });
        asio::co_spawn(flow_.get_executor(), fromBridge(shared_from_this()), asio::detached);
    }

  private:
    asio::awaitable<void> fromBridge([[maybe_unused]] std::shared_ptr<HandedUdpFlow> self) {
        // One byte more than the largest message, so that a longer one shows as truncated.
        auto buffer = std::make_unique<uint8_t[]>(kDatagramMessageMax + 1);
        while (!closed_) {
            std::error_code ec;
            co_await flow_.async_wait(seq_packet::socket::wait_read,
                                      redirect_error(use_awaitable, ec));
            if (ec || closed_) break;
            iovec iov{buffer.get(), kDatagramMessageMax + 1};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            ssize_t n = ::recvmsg(flow_.native_handle(), &msg, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) break;  // the bridge closed its end: the flow is over
            auto m = parseDatagramMessage({buffer.get(), static_cast<std::size_t>(n)});
            if ((msg.msg_flags & MSG_TRUNC) || m.status != DatagramParse::Ok) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            touch();
            co_await far_->send(toProxyAddress(m.far), m.payload);
        }
        closeAll();
    }

    // A reply: its header goes into the room before the payload, and it leaves as one message.
    void toBridge(const Address& source, std::span<uint8_t> payload) {
        DatagramEndpoint origin;
        if (closed_) return;
        if (payload.size() > kDatagramPayloadMax || !toDatagramEndpoint(source, origin)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        touch();
        uint8_t* start = payload.data() - kDatagramHeaderSize;
        writeDatagramHeader(start, origin);
        std::span<const uint8_t> message(start, kDatagramHeaderSize + payload.size());
        if (backlog_.empty() && sendNow(message)) return;
        if (backlog_.size() >= kUdpHandoffBacklogDatagrams ||
            backlogBytes_ + message.size() > kUdpHandoffBacklogBytes) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        backlog_.emplace_back(message.begin(), message.end());
        backlogBytes_ += message.size();
        if (!flushing_) {
            flushing_ = true;
            asio::co_spawn(flow_.get_executor(), flush(shared_from_this()), asio::detached);
        }
    }

    // True once the message left or was dropped for good; false when the pair is full.
    bool sendNow(std::span<const uint8_t> message) {
        ssize_t n = ::send(flow_.native_handle(), message.data(), message.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return true;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return true;  // the bridge went away; the reading side sees the end
    }

    asio::awaitable<void> flush([[maybe_unused]] std::shared_ptr<HandedUdpFlow> self) {
        while (!closed_ && !backlog_.empty()) {
            std::error_code ec;
            co_await flow_.async_wait(seq_packet::socket::wait_write,
                                      redirect_error(use_awaitable, ec));
            if (ec) break;
            while (!closed_ && !backlog_.empty() && sendNow(backlog_.front())) {
                backlogBytes_ -= backlog_.front().size();
                backlog_.pop_front();
            }
        }
        flushing_ = false;
    }

    void touch() { lastActive_ = std::chrono::steady_clock::now(); }

    void closeAll() {
        if (closed_) return;
        closed_ = true;
        idle_.stop();
        std::error_code ignored;
        flow_.close(ignored);
        far_->close();
        backlog_.clear();
        backlogBytes_ = 0;
    }

    ConnectionSlot slot_;
    seq_packet::socket flow_;
    const SessionEnv& env_;
    std::atomic<uint64_t>& dropped_;
    std::shared_ptr<UdpOutboundSide> far_;
    std::deque<std::vector<uint8_t>> backlog_;
    std::size_t backlogBytes_ = 0;
    bool flushing_ = false;
    bool closed_ = false;
    std::chrono::steady_clock::time_point lastActive_;
    IdleWatch idle_;  // last: stopped first, while what its callbacks use is still here
};

}  // namespace

void startUdpHandoffSession(seq_packet::socket flow, const SessionEnv& env, ConnectionSlot slot,
                            std::atomic<uint64_t>& dropped) {
    std::make_shared<HandedUdpFlow>(std::move(flow), env, std::move(slot), dropped)->start();
}

}  // namespace tarvik::proxy

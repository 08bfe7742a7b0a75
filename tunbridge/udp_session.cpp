#include "tunbridge/udp_session.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/datagram_handoff.h"
#include "tunbridge/handoff.h"
#include "tunbridge/limits.h"
#include "tunbridge/socks5.h"

namespace tarvik::tunbridge {
namespace {

// Larger than any UDP payload without jumbograms, so a receive slot of this size does not
// truncate.
constexpr size_t kMaxDatagram = 65536;
constexpr uint16_t kDnsPort = 53;

// Receive buffers shared by every session: only the loop thread touches them.
struct Scratch {
    std::vector<uint8_t> in = std::vector<uint8_t>(kUdpBatch * kMaxDatagram);
    // The extra 64 bytes leave room for the rebuilt headers: 40 for IPv6 plus 8 for UDP is 48.
    std::vector<uint8_t> out = std::vector<uint8_t>(kMaxDatagram + 64);
};
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

bool isUnspecified(const IpAddr& a) {
    for (size_t i = 0; i < (a.v6 ? 16u : 4u); ++i) {
        if (a.bytes[i] != 0) return false;
    }
    return true;
}

socklen_t toSockaddr(const Endpoint& ep, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (ep.addr.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(ep.port);
        std::memcpy(&s6->sin6_addr, ep.addr.bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(ep.port);
    std::memcpy(&s4->sin_addr, ep.addr.bytes.data(), 4);
    return sizeof(sockaddr_in);
}

// Any family other than AF_INET6 is read as IPv4, so callers must pass an internet socket address.
Endpoint fromSockaddr(const sockaddr_storage& ss) {
    Endpoint ep;
    if (ss.ss_family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        ep.addr.v6 = true;
        std::memcpy(ep.addr.bytes.data(), &s6->sin6_addr, 16);
        ep.port = ntohs(s6->sin6_port);
    } else {
        auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
        std::memcpy(ep.addr.bytes.data(), &s4->sin_addr, 4);
        ep.port = ntohs(s4->sin_port);
    }
    return ep;
}

}  // namespace

UdpSession::UdpSession(SessionHost& host, const Endpoint& app) : host_(host), app_(app) {
    // The session itself is the watcher of the control connection; this second watcher lets relay
    // events arrive separately, in onRelay().
    relayWatcher_.s = this;
}

UdpSession::~UdpSession() = default;

Status UdpSession::start() {
    if (Handoff* handoff = host_.handoff()) return startHandoff(*handoff);
    UniqueFd fd(connectProxy(host_.proxy()));
    if (!fd) return makeError(std::string("connect proxy: ") + std::strerror(errno));
    return ctrl_.watch(host_.loop(), std::move(fd), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                       this);
}

// One pair for the flow's life: the core reads datagrams from it in order and answers on it, and
// the close of either end is the end of the flow.
Status UdpSession::startHandoff(Handoff& handoff) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0)
        return makeError(std::string("socket pair: ") + std::strerror(errno));
    UniqueFd mine(pair[0]), theirs(pair[1]);
    if (auto err = relay_.watch(host_.loop(), std::move(mine),
                                EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &relayWatcher_))
        return err;
    handedOver_ = true;
    state_ = State::Ready;
    handoff.handUdp(std::move(theirs));
    return std::nullopt;
}

void UdpSession::close(const std::string& why) {
    if (dead) return;
    if (logEnabled(LogLevel::Debug)) logLine(LogLevel::Debug, "udp " + app_.text() + ": " + why);
    ctrl_.reset();
    relay_.reset();
    host_.markDead(this);
}

void UdpSession::expire() {
    close(state_ == State::Ready ? "idle" : "associate timeout");
}

void UdpSession::onEvents(uint32_t events) {
    if (dead) return;
    // Hangups and errors set the flags too, so that the next recv or the SO_ERROR check runs and
    // finds the actual cause. A failed connect would otherwise leave the session waiting in
    // Connecting.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ctrlReadable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ctrlWritable_ = true;
    service();
}

void UdpSession::service() {
    if (dead) return;
    if (state_ != State::Ready) {
        handshake();
        return;
    }
    if (!ctrlReadable_) return;
    // After the reply the control connection only tells us when the association ends.
    uint8_t buf[256];
    // Incoming bytes are discarded. Reading must go on until EAGAIN, because the edge-triggered
    // watch does not report data that was already there; end of stream or another error ends the
    // session.
    while (true) {
        ssize_t n = ::recv(ctrl_.get(), buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ctrlReadable_ = false;
            return;
        }
        close("proxy ended the association");
        return;
    }
}

bool UdpSession::handshake() {
    if (state_ == State::Connecting) {
        if (!ctrlWritable_) return false;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(ctrl_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            close(std::string("proxy connect: ") + std::strerror(err));
            return false;
        }
        // The socket we will send from is bound first, so that the proxy can take datagrams from
        // that endpoint alone.
        auto local = bindLocal();
        if (!local) {
            close(local.error().text);
            return false;
        }
        auto hello = socks5::handshake(socks5::kCmdUdpAssociate, *local);
        if (::send(ctrl_.get(), hello.data(), hello.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(hello.size())) {
            close("proxy write failed");
            return false;
        }
        state_ = State::AwaitReply;
    }
    if (!ctrlReadable_) return false;
    while (true) {
        ssize_t n = ::recv(ctrl_.get(), reply_ + replyLen_, sizeof reply_ - replyLen_, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ctrlReadable_ = false;
            return false;
        }
        if (n <= 0) {
            close("proxy closed during handshake");
            return false;
        }
        replyLen_ += static_cast<size_t>(n);
        auto r = socks5::parseReplies({reply_, replyLen_});
        if (r.state == socks5::Reply::State::Failed) {
            close(r.error.text);
            return false;
        }
        if (r.state == socks5::Reply::State::NeedMore) {
            if (replyLen_ == sizeof reply_) {
                close("oversized proxy reply");
                return false;
            }
            continue;
        }
        if (auto err = openRelay(r.bound)) {
            close(err->text);
            return false;
        }
        state_ = State::Ready;
        host_.connected(this);
        flushPending();
        if (replyLen_ > r.consumed) ctrlReadable_ = true;  // stray bytes: read on in service()
        return true;
    }
}

// A UDP socket on the control connection's local address, which reaches the proxy the same way.
Result<Endpoint> UdpSession::bindLocal() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(ctrl_.get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0)
        return makeError(std::string("udp local address: ") + std::strerror(errno));
    Endpoint local = fromSockaddr(ss);
    // Port 0 lets the kernel pick a free port at bind; the second getsockname reads it back for
    // the request to the proxy.
    local.port = 0;
    len = toSockaddr(local, ss);
    UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return makeError(std::string("udp socket: ") + std::strerror(errno));
    int size = kUdpSocketBuffer;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0)
        return makeError("udp bind " + local.text() + ": " + std::strerror(errno));
    len = sizeof ss;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0)
        return makeError(std::string("udp local address: ") + std::strerror(errno));
    local_ = std::move(fd);
    return fromSockaddr(ss);
}

// Connects the socket whose port the request announced. If the proxy answers with an all-zero
// address and port 40000, the relay becomes the proxy's own address with port 40000.
Status UdpSession::openRelay(const Endpoint& bound) {
    Endpoint relay = bound;
    if (isUnspecified(relay.addr)) {  // "same host as the control connection"
        Endpoint proxy = fromSockaddr(host_.proxy().addr);
        relay.addr = proxy.addr;
    }
    sockaddr_storage ss;
    socklen_t len = toSockaddr(relay, ss);
    // This empties local_, so the function can succeed once per bindLocal().
    UniqueFd fd = std::move(local_);
    if (!fd) return makeError("udp relay: no socket");
    // Connecting a UDP socket makes the kernel accept datagrams from this peer alone and lets
    // sendNow() omit the destination.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        return makeError("udp relay " + relay.text() + ": " + std::strerror(errno));
    }
    return relay_.watch(host_.loop(), std::move(fd), EPOLLIN | EPOLLET, &relayWatcher_);
}

void UdpSession::send(const Endpoint& dst, std::span<const uint8_t> payload) {
    if (dead) return;
    if (dst.port != kDnsPort) dnsOnly_ = false;
    host_.touch(this);
    // In order: nothing overtakes what already waits.
    if (state_ == State::Ready && pending_.empty() && sendNow(dst, payload)) return;
    queue(dst, payload);
}

void UdpSession::queue(const Endpoint& dst, std::span<const uint8_t> payload) {
    if (pending_.size() >= kUdpQueueDatagrams || pendingBytes_ + payload.size() > kUdpQueueBytes) {
        host_.counters().udpDropped++;
        return;
    }
    pending_.emplace_back(dst, std::vector<uint8_t>(payload.begin(), payload.end()));
    pendingBytes_ += payload.size();
}

void UdpSession::flushPending() {
    while (!pending_.empty()) {
        auto& [dst, data] = pending_.front();
        if (!sendNow(dst, data)) return;  // the rest when the pair has room again
        pendingBytes_ -= data.size();
        pending_.pop_front();
    }
}

bool UdpSession::sendNow(const Endpoint& dst, std::span<const uint8_t> payload) {
    uint8_t header[32];
    size_t hlen;
    if (handedOver_) {
        DatagramEndpoint far{.v6 = dst.addr.v6, .ip = dst.addr.bytes, .port = dst.port};
        writeDatagramHeader(header, far);
        hlen = kDatagramHeaderSize;
    } else {
        hlen = socks5::writeUdpHeader(dst, header);
    }
    iovec iov[2] = {{header, hlen}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (::sendmsg(relay_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        if (handedOver_ && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        host_.counters().udpDropped++;
        return true;
    }
    host_.counters().udpDatagramsUp++;
    if (dst.port == kDnsPort) ++dnsOutstanding_;
    return true;
}

bool UdpSession::parseIncoming(std::span<const uint8_t> data, Endpoint& from,
                               std::span<const uint8_t>& payload) const {
    if (!handedOver_) {
        auto d = socks5::parseUdp(data);
        from = d.from;
        payload = d.payload;
        return d.ok;
    }
    auto m = parseDatagramMessage(data);
    if (m.status != DatagramParse::Ok) return false;
    from.addr.v6 = m.far.v6;
    from.addr.bytes = m.far.ip;
    if (!m.far.v6) std::fill(from.addr.bytes.begin() + 4, from.addr.bytes.end(), 0);
    from.port = m.far.port;
    payload = m.payload;
    return true;
}

void UdpSession::onRelay(uint32_t events) {
    if (dead) return;
    if (handedOver_ && (events & EPOLLOUT)) flushPending();
    auto& s = scratch();
    mmsghdr msgs[kUdpBatch];
    iovec iov[kUdpBatch];
    while (!dead) {
        for (int i = 0; i < kUdpBatch; ++i) {
            iov[i] = {s.in.data() + static_cast<size_t>(i) * kMaxDatagram, kMaxDatagram};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(relay_.get(), msgs, kUdpBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                close("relay: " + std::string(std::strerror(errno)));
            return;
        }
        host_.touch(this);
        for (int i = 0; i < n; ++i) {
            if (handedOver_ && msgs[i].msg_len == 0) {  // a message is never empty: the end
                close("core ended the flow");
                return;
            }
            std::span<const uint8_t> data(static_cast<uint8_t*>(iov[i].iov_base), msgs[i].msg_len);
            Endpoint from;
            std::span<const uint8_t> payload;
            if (!parseIncoming(data, from, payload) || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
                host_.counters().udpDropped++;
                continue;
            }
            size_t len = buildUdp(from, app_, payload, s.out);
            if (len == 0) {  // origin of the other family, or too big
                host_.counters().udpDropped++;
                continue;
            }
            iovec pkt{s.out.data(), len};
            host_.writeTun({&pkt, 1});
            host_.counters().udpDatagramsDown++;
            if (dnsOnly_ && --dnsOutstanding_ <= 0) {
                close("dns answered");
                return;
            }
        }
        if (n < kUdpBatch) return;
    }
}

}  // namespace tarvik::tunbridge

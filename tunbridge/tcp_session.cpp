#include "tunbridge/tcp_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunbridge/handoff.h"
#include "tunbridge/limits.h"
#include "tunbridge/socks5.h"

namespace tarvik::tunbridge {
namespace {

// Bounds one sendmsg() call; longer queues take further rounds of the loop in pumpUp().
constexpr int kUpSlices = 64;

}  // namespace

// The core sees an abort, not an orderly end: a TCP socket closes with RST, a handed-over
// connection says so on its signal before the close.
void TcpSession::resetSocket() {
    if (!sock_) return;
    if (signal_) signal_->aborted.store(true);
    linger l{1, 0};
    setsockopt(sock_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sock_.reset();
}

TcpSession::TcpSession(SessionHost& host, std::unique_ptr<TcpConn> conn, const Endpoint& src,
                       const Endpoint& dst)
    : host_(host), conn_(std::move(conn)), src_(src), dst_(dst) {
    conn_->setHandler(this);
}

TcpSession::~TcpSession() {
    // From here no stack callback can reach the session being destroyed.
    conn_->setHandler(nullptr);
    conn_.reset();  // resets the app side if still open; frees stack references to ring_
    // Must follow the reset of conn_: until then the stack may still point into the ring, which
    // another session could be given.
    if (ring_) host_.giveRing(std::move(ring_));
}

Status TcpSession::start() {
    if (Handoff* handoff = host_.handoff()) return startHandoff(*handoff);
    UniqueFd fd(connectProxy(host_.proxy()));
    if (!fd) return makeError(std::string("connect proxy: ") + std::strerror(errno));
    return sock_.watch(host_.loop(), std::move(fd), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                       this);
}

Status TcpSession::startHandoff(Handoff& handoff) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0)
        return makeError(std::string("socket pair: ") + std::strerror(errno));
    UniqueFd mine(pair[0]), theirs(pair[1]);
    if (auto err = sock_.watch(host_.loop(), std::move(mine),
                               EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this))
        return err;
    signal_ = std::make_shared<HandoffSignal>();
    state_ = State::AwaitReply;
    handoff.handTcp(dst_, std::move(theirs), signal_);
    return std::nullopt;
}

void TcpSession::tcpReadable() {
    host_.markDirty(this);
}

void TcpSession::tcpSent(size_t bytes) {
    // Acknowledged bytes free their place in the ring, so the service() requested here may resume
    // reading from the proxy.
    acked_ += bytes;
    host_.markDirty(this);
}

// A reset makes service() drop the proxy socket at once; after an orderly end, data still queued
// from the app is sent first.
void TcpSession::tcpGone(bool reset) {
    gone_ = true;
    goneReset_ = reset;
    host_.markDirty(this);
}

void TcpSession::onEvents(uint32_t events) {
    if (dead) return;
    // Errors and hang-ups count as both readable and writable, so that the next socket call runs
    // and reports them.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) rdhup_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    service();
}

void TcpSession::expire() {
    if (dead) return;
    fail(state_ == State::Relay ? "idle" : "connect timeout");
}

void TcpSession::fail(const std::string& why) {
    if (dead) return;
    if (logEnabled(LogLevel::Debug))
        logLine(LogLevel::Debug, "tcp " + src_.text() + " -> " + dst_.text() + ": " + why);
    conn_->abort();
    resetSocket();
    host_.markDead(this);
}

void TcpSession::service() {
    if (dead) return;
    if (gone_ && goneReset_) {
        resetSocket();
        host_.markDead(this);
        return;
    }
    if (state_ != State::Relay && !handshake()) return;
    if (state_ != State::Relay) return;
    if (!pumpUp() || !pumpDown()) return;
    finishIfDone();
}

// One byte: the core's outcome of opening the destination. The bytes behind it are the
// destination's, for the pump.
bool TcpSession::awaitHandoffReply() {
    if (!readable_) return false;
    uint8_t reply = 0;
    ssize_t n = ::recv(sock_.get(), &reply, 1, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        readable_ = false;
        return false;
    }
    if (n <= 0 || reply != static_cast<uint8_t>(HandoffReply::Connected)) {
        host_.counters().tcpFailed++;
        fail(n < 0 ? std::string("core: ") + std::strerror(errno) : "core refused the connection");
        return false;
    }
    state_ = State::Relay;
    host_.connected(this);
    return true;
}

bool TcpSession::handshake() {
    if (signal_) return awaitHandoffReply();
    if (state_ == State::Connecting) {
        if (!writable_) return false;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(sock_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            host_.counters().tcpFailed++;
            fail(std::string("proxy connect: ") + std::strerror(err));
            return false;
        }
        auto hello = socks5::handshake(socks5::kCmdConnect, dst_);
        ssize_t n = ::send(sock_.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(hello.size())) {
            host_.counters().tcpFailed++;
            fail("proxy write failed");
            return false;
        }
        writable_ = false;
        state_ = State::AwaitReply;
    }
    if (!readable_) return false;
    while (true) {
        ssize_t n = ::recv(sock_.get(), reply_.data() + replyLen_, reply_.size() - replyLen_, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            readable_ = false;
            return false;
        }
        if (n <= 0) {
            host_.counters().tcpFailed++;
            fail(n == 0 ? "proxy closed during handshake"
                        : std::string("proxy: ") + std::strerror(errno));
            return false;
        }
        replyLen_ += static_cast<size_t>(n);
        auto r = socks5::parseReplies({reply_.data(), replyLen_});
        if (r.state == socks5::Reply::State::Failed) {
            host_.counters().tcpFailed++;
            fail(r.error.text);
            return false;
        }
        if (r.state == socks5::Reply::State::Done) {
            state_ = State::Relay;
            host_.connected(this);
            size_t extra = replyLen_ - r.consumed;
            if (extra > 0) {  // the proxy already relayed data after its reply
                ring_ = host_.takeRing();
                if (!ring_) {
                    fail("over the buffer budget");
                    return false;
                }
                std::memcpy(ring_.get(), reply_.data() + r.consumed, extra);
                filled_ = extra;
            }
            writable_ = true;  // a fresh socket has room
            return true;
        }
        if (replyLen_ == reply_.size()) {
            fail("oversized proxy reply");
            return false;
        }
    }
}

bool TcpSession::pumpUp() {
    while (conn_->queued() > 0 && !upBlocked_) {
        iovec iov[kUpSlices];
        int n = conn_->gather(iov, kUpSlices);
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        ssize_t w = ::sendmsg(sock_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            // Only what the socket took is released: if it accepts 3000 of 5000 bytes, the next
            // round gathers the other 2000.
            conn_->consume(static_cast<size_t>(w));
            host_.touch(this);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            upBlocked_ = true;
            writable_ = false;
            break;
        }
        fail(std::string("proxy write: ") + std::strerror(errno));
        return false;
    }
    // writable_ was cleared when the socket filled up, so finding it set means a later event
    // reported room.
    if (upBlocked_ && writable_) {
        upBlocked_ = false;
        return pumpUp();
    }
    // The FIN may follow only an empty queue, as nothing can be sent after it. The other direction
    // stays open.
    if (conn_->queued() == 0 && conn_->finReceived() && !finUp_) {
        ::shutdown(sock_.get(), SHUT_WR);
        finUp_ = true;
    }
    return true;
}

bool TcpSession::pumpDown() {
    // Read from the proxy while the ring has room.
    while (readable_ && !eofDown_ && !gone_ && conn_->attached()) {
        if (!ring_) {
            ring_ = host_.takeRing();
            if (!ring_) {
                host_.waitForRing(this);
                break;
            }
        }
        size_t used = ringUsed();
        if (used == kTcpRingBytes) break;
        size_t head = static_cast<size_t>(filled_ % kTcpRingBytes);
        size_t free = kTcpRingBytes - used;
        iovec iov[2];
        int cnt = 1;
        size_t first = std::min(free, kTcpRingBytes - head);
        iov[0] = {ring_.get() + head, first};
        if (free > first) {
            iov[1] = {ring_.get(), free - first};
            cnt = 2;
        }
        ssize_t n = ::readv(sock_.get(), iov, cnt);
        if (n > 0) {
            filled_ += static_cast<uint64_t>(n);
            host_.touch(this);
            // A short read drained the socket and new data brings a new edge; but an end
            // already signalled brings none, so then read on until it shows.
            if (static_cast<size_t>(n) < free && !rdhup_) readable_ = false;
            continue;
        }
        if (n == 0) {
            if (signal_ && signal_->aborted.load()) {
                fail("the core aborted");
                return false;
            }
            eofDown_ = true;
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            readable_ = false;
            break;
        }
        fail(std::string("proxy read: ") + std::strerror(errno));
        return false;
    }
    if (gone_ || !conn_->attached()) return true;
    // Hand read bytes to the stack without copying.
    bool pushed = false;
    while (queued_ < filled_) {
        size_t space = conn_->sendSpace();
        if (space == 0) break;
        size_t at = static_cast<size_t>(queued_ % kTcpRingBytes);
        size_t chunk =
            std::min({static_cast<size_t>(filled_ - queued_), kTcpRingBytes - at, space});
        if (!conn_->write(ring_.get() + at, chunk)) break;
        queued_ += chunk;
        pushed = true;
    }
    if (eofDown_ && queued_ == filled_ && !finDown_) {
        conn_->shutdownWrite();
        finDown_ = true;
        pushed = true;
    }
    if (pushed) conn_->flush();
    releaseRingIfIdle();
    return true;
}

void TcpSession::releaseRingIfIdle() {
    // Equal positions mean the stack no longer refers to the ring. It is kept while more input may
    // be waiting, since it would be needed again at once. The positions run on, and a later ring
    // simply starts at filled_ modulo its size.
    if (ring_ && acked_ == filled_ && (!readable_ || eofDown_)) host_.giveRing(std::move(ring_));
}

void TcpSession::finishIfDone() {
    // The app side is finished once both FINs went through and the app acknowledged our data.
    if (conn_->attached() && conn_->finReceived() && finDown_ && acked_ == filled_) conn_->close();
    // Whatever the app sent before its FIN must reach the proxy before we let go of it.
    if (!conn_->attached() && finUp_) {
        // A plain close, unlike resetSocket(), so the proxy sees an orderly end.
        sock_.reset();
        host_.markDead(this);
    }
}

}  // namespace tarvik::tunbridge

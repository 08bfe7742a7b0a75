#include "tunbridge/bridge.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "tunbridge/limits.h"
#include "tunbridge/tcp_session.h"
#include "tunbridge/udp_session.h"
#include "tunbridge/vnet.h"

namespace tarvik::tunbridge {
namespace {

// Returned rings beyond this number are freed instead of kept for reuse.
constexpr size_t kFreeRingsKept = 8;
constexpr int kVnetSendMss = 64000;

// Rounds up, so a deadline 0.4 ms away gives 1 and not 0: rounding down would make the loop spin
// until the deadline had really passed. The cap keeps the value within an int.
int msUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Every session holds one or two sockets: the usual soft limit of 1024 descriptors would cap
// us well below the session limits, so take what the hard limit allows.
void raiseDescriptorLimit() {
    // Best effort: if either call fails, the process carries on with the limit it has.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

namespace {

uint64_t hashAddr(const IpAddr& a) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : a.span()) h = (h ^ b) * 1099511628211ull;
    return h ^ (a.v6 ? 1 : 0);
}

}  // namespace

size_t EndpointHash::operator()(const Endpoint& e) const {
    // The port is mixed in before the last multiplication, so flows of one address that differ
    // only in port spread over the buckets.
    return static_cast<size_t>((hashAddr(e.addr) ^ e.port) * 1099511628211ull);
}

size_t IpAddrHash::operator()(const IpAddr& a) const {
    return static_cast<size_t>(hashAddr(a));
}

Bridge::Bridge(int fd, int mtu, const ProxyAddress& proxy, const BridgeLimits& limits, bool vnet,
               Handoff* handoff)
    : fd_(fd), mtu_(mtu), proxy_(proxy), limits_(limits), vnet_(vnet), handoff_(handoff) {
    if (vnet_) scratch_.resize(kVnetHdrLen + kMaxGsoPacket);
}

Result<std::unique_ptr<Bridge>> Bridge::start(int packetFd, int mtu, const ProxyAddress& proxy,
                                              const BridgeLimits& limits, bool vnet,
                                              Handoff* handoff) {
    raiseDescriptorLimit();
    std::unique_ptr<Bridge> b(new Bridge(packetFd, mtu, proxy, limits, vnet, handoff));
    auto loop = EventLoop::create();
    if (!loop) return loop.error();
    b->loop_ = std::move(*loop);
    // With offloads the kernel segments what we send: send in segments of up to 64 KB.
    auto stack = TcpStack::create(*b, mtu, vnet ? kVnetSendMss : 0, limits.tcpQueueBudgetBytes);
    if (!stack) return wrap("tcp stack", stack.error());
    b->stack_ = std::move(*stack);
    if (auto err = b->loop_->add(packetFd, EPOLLIN, static_cast<Watcher*>(b.get()))) return *err;
    b->thread_ = std::thread([p = b.get()] { p->run(); });
    return b;
}

Bridge::~Bridge() {
    // The thread uses the members directly, so it has to be finished before they are destroyed.
    stop();
    join();
}

void Bridge::stop() {
    // The flag is set by a task on the loop thread, which is why a plain bool is enough.
    if (thread_.joinable()) loop_->post([this] { stopping_ = true; });
}

void Bridge::join() {
    if (thread_.joinable()) thread_.join();
}

void Bridge::detachDevice() {
    if (!thread_.joinable()) {
        fd_ = -1;
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    // The task refers to a promise on the caller's stack, which stays valid because the caller
    // waits below. Calling this from the loop thread would deadlock, as the task could not run
    // while that thread waits.
    loop_->post([this, &done] {
        if (fd_ >= 0) loop_->remove(fd_, this);
        fd_ = -1;
        done.set_value();
    });
    fut.wait();
}

void Bridge::run() {
    // Each phase can make sessions dirty, so they are serviced after polling, after the stack
    // timers and after the deadlines. Reaping comes last, once the phases that use session
    // pointers are done.
    while (!stopping_) {
        loop_->poll(nextTimeoutMs());
        serviceDirty();
        stack_->checkTimers();
        serviceDirty();
        expireDeadlines();
        serviceDirty();
        reap();
    }
    shutdownAll();
    logLine(LogLevel::Info, "stopped: " + counters_.summary());
    // Tasks posted while we were finishing (a device detach) must still run.
    loop_->poll(0);
}

void Bridge::shutdownAll() {
    // With dead set, markDirty() and markDead() return at once, so nothing a session does while it
    // is destroyed can put it back on the lists cleared below.
    for (auto& [s, owned] : sessions_) {
        s->dead = true;
    }
    dirty_.clear();
    dead_.clear();
    ringWaiters_.clear();
    evict_.clear();
    tcpLru_.clear();
    udpLru_.clear();
    connecting_.clear();
    udp_.clear();
    sources_.clear();
    sessions_.clear();  // each TCP session resets its app connection
    stack_.reset();
    freeRings_.clear();
    // The last round only runs posted tasks: a packet read now would find no stack.
    if (fd_ >= 0) loop_->remove(fd_, this);
    fd_ = -1;
}

void Bridge::onEvents(uint32_t) {
    readDevice();
}

void Bridge::readDevice() {
    if (vnet_) {
        readDeviceVnet();
        return;
    }
    // The batch limit returns control to the loop, so a busy device cannot keep sessions and
    // timers waiting.
    for (int i = 0; i < kTunReadBatch && fd_ >= 0; ++i) {
        // With no buffer to offer, nothing is read and the packet stays queued in the descriptor.
        auto buf = stack_->inputBuffer();
        if (buf.empty()) break;
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n <= 0) break;  // EAGAIN: drained
        // Counted before parsing, so packetsIn includes the packets that are then dropped.
        counters_.packetsIn.fetch_add(1, std::memory_order_relaxed);
        Packet p = parsePacket(buf.first(static_cast<size_t>(n)));
        if (p.drop != Drop::None) {
            counters_.drops[static_cast<size_t>(p.drop)].fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (p.proto == L4::Tcp) {
            stack_->inputTcp(p, static_cast<size_t>(n));
        } else {
            handleUdp(p);
        }
    }
}

void Bridge::readDeviceVnet() {
    for (int i = 0; i < kTunReadBatch && fd_ >= 0; ++i) {
        ssize_t n = ::read(fd_, scratch_.data(), scratch_.size());
        // Covers read errors as well as a read that holds a header and no packet behind it.
        if (n <= static_cast<ssize_t>(kVnetHdrLen)) break;
        counters_.packetsIn.fetch_add(1, std::memory_order_relaxed);
        // Input checksums are not checked, so a partial one (NEEDS_CSUM) needs no work.
        std::span<const uint8_t> pkt(scratch_.data() + kVnetHdrLen,
                                     static_cast<size_t>(n) - kVnetHdrLen);
        Packet p = parsePacket(pkt);
        if (p.drop != Drop::None) {
            counters_.drops[static_cast<size_t>(p.drop)].fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (p.proto == L4::Tcp) {
            // The next read overwrites scratch_, so the stack has to take a copy here.
            stack_->inputTcpCopy(p, pkt);
        } else {
            handleUdp(p);
        }
    }
}

void Bridge::handleUdp(const Packet& p) {
    Endpoint src{p.src, p.srcPort}, dst{p.dst, p.dstPort};
    UdpSession* s;
    if (auto it = udp_.find(src); it != udp_.end()) {
        s = it->second;
    } else {
        if (udp_.size() >= limits_.maxUdpSessions && !makeRoom(src.addr, true)) {
            counters_.udpRefused++;
            if (refusals_.due())
                logLine(LogLevel::Warning, "udp " + src.text() + ": at the cap of " +
                                               std::to_string(limits_.maxUdpSessions) +
                                               " flows, refused");
            return;
        }
        auto owned = std::make_unique<UdpSession>(static_cast<SessionHost&>(*this), src);
        if (auto err = owned->start()) {
            counters_.udpDropped++;
            logLine(LogLevel::Warning, "udp " + src.text() + ": " + err->text);
            return;
        }
        s = owned.get();
        s->source = src.addr;
        ++sources_[src.addr].udp;
        s->lru = udpLru_.insert(udpLru_.end(), s);
        s->inLru = true;
        s->counted = true;
        if (!s->ready()) {  // a handed-over flow has no association to wait for
            s->connecting = connecting_.insert(connecting_.end(), s);
            s->inConnecting = true;
        }
        udp_.emplace(src, s);
        sessions_.emplace(s, std::move(owned));
        counters_.udpSessions++;
    }
    s->send(dst, p.payload);
}

// conn is moved from only once a place is certain. On refusal it is still the caller's.
bool Bridge::stackAccept(std::unique_ptr<TcpConn>& conn, const Endpoint& src, const Endpoint& dst) {
    if (tcpCount_ >= limits_.maxTcpSessions && !makeRoom(src.addr, false)) {
        counters_.tcpRefused++;
        if (refusals_.due())
            logLine(LogLevel::Warning,
                    "tcp " + src.text() + " -> " + dst.text() + ": at the cap of " +
                        std::to_string(limits_.maxTcpSessions) + " connections, refused");
        return false;  // the stack resets it
    }
    auto owned =
        std::make_unique<TcpSession>(static_cast<SessionHost&>(*this), std::move(conn), src, dst);
    TcpSession* s = owned.get();
    s->source = src.addr;
    ++sources_[src.addr].tcp;
    s->lru = tcpLru_.insert(tcpLru_.end(), s);
    s->inLru = true;
    s->counted = true;
    s->connecting = connecting_.insert(connecting_.end(), s);
    s->inConnecting = true;
    sessions_.emplace(s, std::move(owned));
    ++tcpCount_;
    counters_.tcpAccepted++;
    // Unlike UDP, the session is registered before it starts, because it already holds the
    // connection and cannot be destroyed inside this callback. markDead() undoes the registration,
    // and the result is still true since the connection was taken.
    if (auto err = s->start()) {
        // The stack is mid-callback here: the reset happens when the session is reaped.
        counters_.tcpFailed++;
        logLine(LogLevel::Warning, "tcp " + src.text() + " -> " + dst.text() + ": " + err->text);
        markDead(s);
    }
    return true;
}

// At a cap the newest is refused, unless the addresses share the cap unevenly: a source holding
// less than an equal share then takes the place of the least recently active session of the
// source holding the most. One flooding address so fills only its own share; the sessions of
// others are never ended by it, and it cannot keep them from opening theirs.
bool Bridge::makeRoom(const IpAddr& source, bool udp) {
    auto count = [udp](const SourceLoad& l) { return udp ? l.udp : l.tcp; };
    auto mine = sources_.find(source);
    size_t held = mine == sources_.end() ? 0 : count(mine->second);
    // A newcomer counts as a source as well, which also keeps the divisor above zero. With a cap
    // of 100 and one address holding all 100, a second address makes the fair share 50: it holds
    // 0, so it gets a place. A further session of the first address is refused, as 100 is not
    // below its share.
    size_t sources = sources_.size() + (mine == sources_.end() ? 1 : 0);
    size_t fair = (udp ? limits_.maxUdpSessions : limits_.maxTcpSessions) / sources;
    if (held >= fair) return false;
    const IpAddr* heaviest = nullptr;
    size_t most = 0;
    for (const auto& [addr, load] : sources_) {
        if (count(load) > most) {
            most = count(load);
            heaviest = &addr;
        }
    }
    // Past this point the heaviest source holds more than the share and the requester less, so a
    // source never evicts its own session here.
    if (!heaviest || most <= fair) return false;
    auto& lru = udp ? udpLru_ : tcpLru_;
    // The list runs from least to most recently active, so the first match is that source's
    // longest idle session.
    auto victim = std::find_if(lru.begin(), lru.end(),
                               [&](const Session* v) { return v->source == *heaviest; });
    if (victim == lru.end()) return false;
    evict(*victim);
    return true;
}

void Bridge::evict(Session* victim) {
    (victim->isUdp() ? counters_.udpEvicted : counters_.tcpEvicted)++;
    // Done at once, so the count is below the cap again before the caller adds its new session.
    forget(victim);
    // We may be inside a stack callback: the reset happens when dirty sessions are serviced.
    evict_.push_back(victim);
}

// Out of the lists and counts that decide who gets a place; the session itself lives on until
// it is reaped.
void Bridge::forget(Session* s) {
    // The two flags make a repeated call harmless. An evicted session comes through here again
    // when it is marked dead, and by then udp_ may hold a newer session under the same endpoint,
    // which must not be erased.
    if (s->inLru) {
        (s->isUdp() ? udpLru_ : tcpLru_).erase(s->lru);
        s->inLru = false;
    }
    if (s->counted) {
        s->counted = false;
        if (s->isUdp()) {
            udp_.erase(static_cast<UdpSession*>(s)->app());
        } else {
            --tcpCount_;
        }
        auto it = sources_.find(s->source);
        if (it != sources_.end()) {
            (s->isUdp() ? it->second.udp : it->second.tcp)--;
            // Sources without sessions must go, because the size of this map sets the fair share
            // in makeRoom().
            if (it->second.tcp == 0 && it->second.udp == 0) sources_.erase(it);
        }
    }
}

void Bridge::writeTun(std::span<const iovec> packet) {
    if (fd_ < 0) return;
    ssize_t rc;
    if (vnet_) {
        uint8_t hdr[kVnetHdrLen];
        vnetForOutput(hdr, packet, mtu_);
        // One slot for the header and 15 for the packet. Both go out in a single writev because a
        // TUN device takes each write as one packet.
        iovec iov[16];
        size_t n = std::min<size_t>(packet.size(), 15);
        iov[0] = {hdr, sizeof hdr};
        std::copy(packet.begin(), packet.begin() + static_cast<long>(n), iov + 1);
        rc = ::writev(fd_, iov, static_cast<int>(n + 1));
    } else {
        rc = ::writev(fd_, packet.data(), static_cast<int>(packet.size()));
    }
    if (rc < 0) {
        counters_.tunWriteErrors.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    counters_.packetsOut.fetch_add(1, std::memory_order_relaxed);
}

void Bridge::stackOutput(std::span<const iovec> packet) {
    writeTun(packet);
}

void Bridge::markDirty(Session* s) {
    // The flag keeps a session from being queued twice.
    if (s->dirty || s->dead) return;
    s->dirty = true;
    dirty_.push_back(s);
}

void Bridge::markDead(Session* s) {
    if (s->dead) return;
    s->dead = true;
    // Only queued, since the caller may be one of the session's own methods. A pointer left in
    // dirty_ is skipped by serviceDirty() through the dead flag.
    dead_.push_back(s);
    if (s->inConnecting) {
        connecting_.erase(s->connecting);
        s->inConnecting = false;
    }
    forget(s);
    std::erase(ringWaiters_, s);
    std::erase(evict_, s);
}

void Bridge::touch(Session* s) {
    s->lastActive = Clock::now();
    if (!s->inLru) return;
    auto& lru = s->isUdp() ? udpLru_ : tcpLru_;
    // Moving the entry to the tail keeps the list sorted by activity, which lets the deadline
    // checks look at the front alone. splice leaves the stored iterator valid.
    lru.splice(lru.end(), lru, s->lru);
}

void Bridge::connected(Session* s) {
    if (!s->inConnecting) return;
    connecting_.erase(s->connecting);
    s->inConnecting = false;
    touch(s);
}

std::unique_ptr<uint8_t[]> Bridge::takeRing() {
    // Counts rings on loan, not idle ones: with a budget of four rings the fourth is granted and
    // the fifth gets nullptr. The contents are unspecified, either left over from the last user or
    // uninitialised.
    if ((ringsOut_ + 1) * kTcpRingBytes > limits_.ringBudgetBytes) return nullptr;
    ++ringsOut_;
    if (!freeRings_.empty()) {
        auto r = std::move(freeRings_.back());
        freeRings_.pop_back();
        return r;
    }
    return std::make_unique_for_overwrite<uint8_t[]>(kTcpRingBytes);
}

void Bridge::giveRing(std::unique_ptr<uint8_t[]> ring) {
    --ringsOut_;
    if (freeRings_.size() < kFreeRingsKept) freeRings_.push_back(std::move(ring));
    // Every waiter is woken for one ring, and the list is then emptied, so a session that misses
    // out has to call waitForRing() again.
    for (Session* s : ringWaiters_) markDirty(s);
    ringWaiters_.clear();
}

void Bridge::waitForRing(Session* s) {
    if (std::find(ringWaiters_.begin(), ringWaiters_.end(), s) == ringWaiters_.end())
        ringWaiters_.push_back(s);
}

void Bridge::serviceDirty() {
    while (!evict_.empty()) {
        Session* s = evict_.back();
        // Removed before expire(), which may reach markDead() and erase from this same vector.
        evict_.pop_back();
        s->expire();
    }
    // Servicing can dirty others (a freed ring wakes its waiters); bounded by the session count.
    for (int round = 0; round < 8 && !dirty_.empty(); ++round) {
        std::vector<Session*> batch;
        // Servicing may append to dirty_, so the loop walks a separate batch. What is left after
        // eight rounds makes nextTimeoutMs() return 0.
        batch.swap(dirty_);
        for (Session* s : batch) {
            // Cleared first, so a session can mark itself dirty again while it is being serviced.
            s->dirty = false;
            if (!s->dead) s->service();
        }
    }
}

void Bridge::expireDeadlines() {
    auto now = Clock::now();
    while (!connecting_.empty() && connecting_.front()->created + limits_.connectTimeout <= now) {
        Session* s = connecting_.front();
        if (!s->isUdp()) counters_.tcpTimedOut++;
        s->expire();
        // expire() need not mark the session dead, but it has to leave the front of the list or
        // this loop would never end.
        if (!s->dead) markDead(s);
    }
    while (!tcpLru_.empty() && tcpLru_.front()->lastActive + limits_.tcpIdle <= now) {
        Session* s = tcpLru_.front();
        counters_.tcpTimedOut++;
        s->expire();
        if (!s->dead) markDead(s);
    }
    while (!udpLru_.empty() && udpLru_.front()->lastActive + limits_.udpIdle <= now) {
        Session* s = udpLru_.front();
        s->expire();
        if (!s->dead) markDead(s);
    }
}

int Bridge::nextTimeoutMs() {
    if (!dirty_.empty() || !dead_.empty() || !evict_.empty()) return 0;
    int t = stack_->nextTimerMs();
    auto now = Clock::now();
    auto consider = [&](Clock::time_point when) {
        int ms = msUntil(when, now);
        // A negative t means no timer has been found yet, so the first deadline replaces it and
        // later ones only shorten it.
        if (t < 0 || ms < t) t = ms;
    };
    if (!connecting_.empty()) consider(connecting_.front()->created + limits_.connectTimeout);
    if (!tcpLru_.empty()) consider(tcpLru_.front()->lastActive + limits_.tcpIdle);
    if (!udpLru_.empty()) consider(udpLru_.front()->lastActive + limits_.udpIdle);
    return t;
}

void Bridge::reap() {
    std::vector<Session*> batch;
    // Sessions marked dead while this batch is destroyed land in the emptied dead_ and are freed
    // on the next turn.
    batch.swap(dead_);
    for (Session* s : batch) sessions_.erase(s);
}

}  // namespace tarvik::tunbridge

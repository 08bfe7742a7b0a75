// The only file that includes lwIP. Packets are injected straight into tcp_input with the IP
// globals filled in as ip4_input/ip6_input would, so the stack accepts any destination without
// owning its address; a listener is created for a port on the first SYN to it.
#include "tunbridge/tcp_stack.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "tunbridge/limits.h"

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"

namespace {

// What lwIP holds in all, in bytes of the heap (its blocks as malloc sized them).
std::atomic<size_t> g_stackBytes{0};
std::atomic<uint64_t> g_segmentsOverShare{0};

size_t blockSize(const void* block) {
    return malloc_usable_size(const_cast<void*>(block));
}

}  // namespace

extern "C" {
// A new block is counted through the non-const pointer: its bytes are not read.
void* tarvik_lwip_malloc(size_t size) {
    void* block = std::malloc(size);
    if (block) g_stackBytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
    return block;
}

void* tarvik_lwip_calloc(size_t count, size_t size) {
    void* block = std::calloc(count, size);
    if (block) g_stackBytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
    return block;
}

void tarvik_lwip_free(void* block) {
    if (!block) return;
    g_stackBytes.fetch_sub(blockSize(block), std::memory_order_relaxed);
    std::free(block);
}

// Not in lwIP's public headers outside its test mode; we use it to cancel the cyclic timers
// that a point-to-point device never needs (they would wake the loop every second).
void lwip_cyclic_timer(void* arg);

u32_t sys_now(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                              static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}
}

namespace tarvik::tunbridge {
namespace {

std::atomic<bool> g_inUse{false};
bool g_initialised = false;

constexpr uint8_t kSyn = 0x02, kAck = 0x10;
constexpr int kMaxOutputSlices = 8;

Endpoint endpointOf(const ip_addr_t& ip, uint16_t port) {
    Endpoint ep;
    ep.port = port;
    if (IP_IS_V6_VAL(ip)) {
        ep.addr.v6 = true;
        std::memcpy(ep.addr.bytes.data(), ip_2_ip6(&ip)->addr, 16);
    } else {
        std::memcpy(ep.addr.bytes.data(), &ip_2_ip4(&ip)->addr, 4);
    }
    return ep;
}

void setAddr(ip_addr_t& out, const IpAddr& in) {
    std::memset(&out, 0, sizeof out);
    if (in.v6) {
        std::memcpy(ip_2_ip6(&out)->addr, in.bytes.data(), 16);
        IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    } else {
        std::memcpy(&ip_2_ip4(&out)->addr, in.bytes.data(), 4);
        IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    }
}

}  // namespace

struct TcpStack::Impl {
    Impl(TcpStackEvents& e, int m, int s, size_t budget)
        : events(e), mtu(m), sendMss(s), queueBudget(budget) {}
    TcpStackEvents& events;
    int mtu;
    int sendMss;
    u32_t lastWindowSweep = 0;  // sys_now() of the last look at windows too small to send into
    size_t queueBudget;
    size_t connections = 0;  // accepted and not yet destroyed
    netif nif{};
    pbuf* rx = nullptr;
    std::unordered_map<uint16_t, tcp_pcb*> listeners;
    TcpStackCounters counters;
    std::vector<uint8_t> flat;  // for output chains of many pbufs

    void ensureListener(uint16_t port);
    bool admit(const TcpConnState& s, const tcp_pcb& pcb, const pbuf& p) const;
};

namespace {
TcpStack::Impl* g_impl = nullptr;  // the running stack, for the admission hook
}  // namespace

struct TcpConnState {
    tcp_pcb* pcb = nullptr;
    TcpConnHandler* handler = nullptr;
    pbuf* head = nullptr;  // received, not yet consumed: single pbufs linked through next
    pbuf* tail = nullptr;
    size_t bytes = 0;
    size_t heldBytes = 0;  // heap the queue takes: blocks, not payload (tiny segments cost more)
    bool fin = false;

    void detach() {
        if (!pcb) return;
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        pcb = nullptr;
    }
    void freeHead() {
        pbuf* q = head;
        head = q->next;
        q->next = nullptr;
        heldBytes -= blockSize(q);
        pbuf_free(q);
    }
    void freeQueue() {
        while (head) freeHead();
        tail = nullptr;
        bytes = 0;
    }
};

namespace {

err_t onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* s = static_cast<TcpConnState*>(arg);
    if (!s) {
        if (p) pbuf_free(p);
        return ERR_OK;
    }
    if (!p) {
        s->fin = true;
    } else {
        // Our own list: chain lengths (u16) cannot hold a whole window.
        if (s->tail)
            s->tail->next = p;
        else
            s->head = p;
        for (pbuf* q = p; q; q = q->next) {
            s->bytes += q->len;
            s->heldBytes += blockSize(q);
            s->tail = q;
        }
    }
    if (s->handler) s->handler->tcpReadable();
    return ERR_OK;
}

// Our segments may be as large as the device's segmentation offload allows, many times the
// app's MSS. An app short of receive memory (a kernel under TCP memory pressure clamps windows to
// a few MSS) then offers a window smaller than the next segment, and lwIP sends nothing until its
// persist timer splits that segment: 1.5 s at first, backing off towards a minute, a few KB
// each time. So the head segment is cut to what the window takes as soon as the window shows,
// leaving out slivers (silly-window avoidance).
constexpr u32_t kWindowSplitFloor = 1024;

void fitHeadToWindow(tcp_pcb* pcb) {
    tcp_seg* seg = pcb->unsent;
    if (!seg || seg->len == 0) return;
    // The same test as lwIP's output: the whole segment, from the last acknowledged byte.
    const u32_t wnd = std::min<u32_t>(pcb->snd_wnd, pcb->cwnd);
    const u32_t ahead = lwip_ntohl(seg->tcphdr->seqno) - pcb->lastack;
    if (ahead >= wnd || ahead + seg->len <= wnd) return;
    const u32_t room = wnd - ahead;
    // The last segment may carry our FIN: that one is always cut here, never by lwIP's persist
    // timer, whose split leaves the FIN on the first part as well (TCPH_SET_FLAG only adds
    // flags): the app would see the end before the last bytes.
    const bool fin = (TCPH_FLAGS(seg->tcphdr) & TCP_FIN) != 0;
    if (!fin && room < std::min<u32_t>(kWindowSplitFloor, pcb->snd_wnd_max / 2)) return;
    if (tcp_split_unsent_seg(pcb, static_cast<u16_t>(room)) != ERR_OK) return;  // persist will
    if (fin && pcb->unsent == seg && seg->next) TCPH_UNSET_FLAG(seg->tcphdr, TCP_FIN);
}

err_t onSent(void* arg, tcp_pcb* pcb, u16_t len) {
    auto* s = static_cast<TcpConnState*>(arg);
    if (s && s->handler) s->handler->tcpSent(len);
    // lwIP calls tcp_output right after this; the window that came with the ACK is known now.
    if (pcb && pcb->state != CLOSED) fitHeadToWindow(pcb);
    return ERR_OK;
}

void onErr(void* arg, err_t err) {
    auto* s = static_cast<TcpConnState*>(arg);
    if (!s) return;
    s->pcb = nullptr;  // already freed by the stack
    if (s->handler) s->handler->tcpGone(err != ERR_CLSD);
}

err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* impl = static_cast<TcpStack::Impl*>(arg);
    if (err != ERR_OK || !pcb || !impl) return ERR_VAL;
    auto state = std::make_unique<TcpConnState>();
    state->pcb = pcb;
    TcpConnState* raw = state.get();
    tcp_arg(pcb, raw);
    tcp_recv(pcb, onRecv);
    tcp_sent(pcb, onSent);
    tcp_err(pcb, onErr);
    tcp_nagle_disable(pcb);
    if (impl->sendMss > pcb->mss) pcb->mss = static_cast<u16_t>(impl->sendMss);
    auto conn = TcpStack::makeConn(std::move(state));
    ++impl->connections;
    Endpoint src = endpointOf(pcb->remote_ip, pcb->remote_port);
    Endpoint dst = endpointOf(pcb->local_ip, pcb->local_port);
    if (impl->events.stackAccept(conn, src, dst)) return ERR_OK;
    raw->detach();
    tcp_abort(pcb);
    return ERR_ABRT;  // conn (still ours) goes with its pcb already detached
}

err_t outputChain(netif* nif, pbuf* p) {
    auto* impl = static_cast<TcpStack::Impl*>(nif->state);
    iovec iov[kMaxOutputSlices];
    int n = 0;
    pbuf* q = p;
    for (; q && n < kMaxOutputSlices; q = q->next) {
        if (q->len) iov[n++] = {q->payload, q->len};
    }
    if (q) {
        impl->flat.resize(p->tot_len);
        pbuf_copy_partial(p, impl->flat.data(), p->tot_len, 0);
        iov[0] = {impl->flat.data(), impl->flat.size()};
        n = 1;
    }
    impl->events.stackOutput({iov, static_cast<size_t>(n)});
    return ERR_OK;
}

err_t output4(netif* nif, pbuf* p, const ip4_addr_t*) {
    return outputChain(nif, p);
}
err_t output6(netif* nif, pbuf* p, const ip6_addr_t*) {
    return outputChain(nif, p);
}

err_t netifInit(netif* nif) {
    auto* impl = static_cast<TcpStack::Impl*>(nif->state);
    nif->name[0] = 't';
    nif->name[1] = 'b';
    nif->output = output4;
    nif->output_ip6 = output6;
    nif->mtu = static_cast<u16_t>(impl->mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
    nif->mtu6 = static_cast<u16_t>(impl->mtu);
#endif
    nif->flags = 0;
    return ERR_OK;
}

void abortAll(tcp_pcb* list) {
    while (list) {
        tcp_pcb* next = list->next;
        tcp_arg(list, nullptr);
        tcp_err(list, nullptr);
        tcp_abort(list);
        list = next;
    }
}

}  // namespace

// A connection may hold, in received segments not yet taken by its session and segments waiting
// for a gap to fill, an equal share of the budget, and never less than the floor: enough for a
// full-sized segment, so every connection moves on however many there are. What a segment would
// take past that is dropped before the stack sees it; its sender sends it again once the
// session has passed on what it holds. A flood of connections that never drain thus fills its
// own shares, not the memory of the process.
bool TcpStack::Impl::admit(const TcpConnState& s, const tcp_pcb& pcb, const pbuf& p) const {
    size_t incoming = 0;
    for (const pbuf* q = &p; q; q = q->next) incoming += blockSize(q);
    size_t held = s.heldBytes;
    for (const tcp_seg* seg = pcb.ooseq; seg; seg = seg->next) {
        held += blockSize(seg);
        for (const pbuf* q = seg->p; q; q = q->next) held += blockSize(q);
    }
    size_t share = std::max(kTcpQueueFloorBytes, queueBudget / std::max<size_t>(connections, 1));
    if (held + incoming <= share) return true;
    g_segmentsOverShare.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// ---- TcpConn ----

TcpConn::TcpConn(std::unique_ptr<TcpConnState> s) : s_(std::move(s)) {}

TcpConn::~TcpConn() {
    abort();
    s_->freeQueue();
    if (g_impl && g_impl->connections > 0) --g_impl->connections;
}

void TcpConn::setHandler(TcpConnHandler* h) {
    s_->handler = h;
}

int TcpConn::gather(iovec* iov, int max) const {
    int n = 0;
    for (pbuf* q = s_->head; q && n < max; q = q->next) {
        if (q->len) iov[n++] = {q->payload, q->len};
    }
    return n;
}

size_t TcpConn::queued() const {
    return s_->bytes;
}
bool TcpConn::finReceived() const {
    return s_->fin;
}
bool TcpConn::attached() const {
    return s_->pcb != nullptr;
}

void TcpConn::consume(size_t n) {
    n = std::min(n, s_->bytes);
    size_t left = n;
    while (left > 0 && s_->head) {
        pbuf* q = s_->head;
        if (left >= q->len) {
            left -= q->len;
            s_->freeHead();
        } else {
            pbuf_remove_header(q, left);
            left = 0;
        }
    }
    if (!s_->head) s_->tail = nullptr;
    s_->bytes -= n;
    if (!s_->pcb) return;
    while (n > 0) {
        auto chunk = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
        tcp_recved(s_->pcb, chunk);
        n -= chunk;
    }
}

size_t TcpConn::sendSpace() const {
    if (!s_->pcb) return 0;
    if (tcp_sndqueuelen(s_->pcb) + 4 >= TCP_SND_QUEUELEN) return 0;
    return tcp_sndbuf(s_->pcb);
}

bool TcpConn::write(const uint8_t* data, size_t len) {
    if (!s_->pcb) return false;
    while (len > 0) {
        auto chunk = static_cast<u16_t>(std::min<size_t>(len, 0xffff));
        if (tcp_write(s_->pcb, data, chunk, 0) != ERR_OK) return false;
        data += chunk;
        len -= chunk;
    }
    return true;
}

void TcpConn::flush() {
    if (!s_->pcb) return;
    fitHeadToWindow(s_->pcb);
    tcp_output(s_->pcb);
}

void TcpConn::shutdownWrite() {
    if (s_->pcb) tcp_shutdown(s_->pcb, 0, 1);
}

void TcpConn::close() {
    tcp_pcb* pcb = s_->pcb;
    if (!pcb) return;
    s_->detach();
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

void TcpConn::abort() {
    tcp_pcb* pcb = s_->pcb;
    if (!pcb) return;
    s_->detach();
    tcp_abort(pcb);
}

// ---- TcpStack ----

std::unique_ptr<TcpConn> TcpStack::makeConn(std::unique_ptr<TcpConnState> s) {
    return std::unique_ptr<TcpConn>(new TcpConn(std::move(s)));
}

void TcpStack::Impl::ensureListener(uint16_t port) {
    if (listeners.count(port)) return;
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return;
    tcp_bind_netif(pcb, &nif);
    if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
        tcp_abort(pcb);
        return;
    }
    tcp_pcb* listener = tcp_listen(pcb);
    if (!listener) {
        tcp_abort(pcb);
        return;
    }
    tcp_arg(listener, this);
    tcp_accept(listener, onAccept);
    listeners.emplace(port, listener);
    counters.listeners = listeners.size();
}

Result<std::unique_ptr<TcpStack>> TcpStack::create(TcpStackEvents& events, int mtu, int sendMss,
                                                   size_t queueBudget) {
    if (mtu < 1280 || mtu > 65535) return makeError("mtu " + std::to_string(mtu) + " out of range");
    if (g_inUse.exchange(true)) return makeError("a stack is already running in this process");
    if (!g_initialised) {
        lwip_init();
        for (int i = 0; i < lwip_num_cyclic_timers; ++i) {
            if (lwip_cyclic_timers[i].handler == tcp_tmr) continue;  // started on demand
            sys_untimeout(lwip_cyclic_timer,
                          const_cast<struct lwip_cyclic_timer*>(&lwip_cyclic_timers[i]));
        }
        g_initialised = true;
    }
    auto impl =
        std::make_unique<Impl>(events, mtu, std::min(sendMss, 65535 - 60 - 20), queueBudget);
    if (!netif_add_noaddr(&impl->nif, impl.get(), netifInit, nullptr)) {
        g_inUse = false;
        return makeError("cannot add the stack's interface");
    }
    g_impl = impl.get();
    netif_set_default(&impl->nif);
    netif_set_up(&impl->nif);
    netif_set_link_up(&impl->nif);
    return std::unique_ptr<TcpStack>(new TcpStack(std::move(impl)));
}

TcpStack::TcpStack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpStack::~TcpStack() {
    for (auto& [port, l] : impl_->listeners) tcp_close(l);
    abortAll(tcp_active_pcbs);
    abortAll(tcp_tw_pcbs);
    if (impl_->rx) pbuf_free(impl_->rx);
    netif_remove(&impl_->nif);
    g_impl = nullptr;
    g_inUse = false;
}

std::span<uint8_t> TcpStack::inputBuffer() {
    if (!impl_->rx) impl_->rx = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(impl_->mtu), PBUF_RAM);
    if (!impl_->rx) return {};
    return {static_cast<uint8_t*>(impl_->rx->payload), impl_->rx->len};
}

void TcpStack::inputTcp(const Packet& pk, size_t len) {
    pbuf* p = impl_->rx;
    if (!p || pk.proto != L4::Tcp || pk.totalLen > len) return;
    impl_->rx = nullptr;
    pbuf_realloc(p, static_cast<u16_t>(pk.totalLen));
    auto* bytes = static_cast<uint8_t*>(p->payload);
    uint8_t flags = bytes[pk.ipHeaderLen + 13];
    if ((flags & (kSyn | kAck)) == kSyn) impl_->ensureListener(pk.dstPort);

    ip_data.current_netif = &impl_->nif;
    ip_data.current_input_netif = &impl_->nif;
    if (pk.src.v6) {
        ip_data.current_ip4_header = nullptr;
        ip_data.current_ip6_header = reinterpret_cast<ip6_hdr*>(bytes);
    } else {
        ip_data.current_ip4_header = reinterpret_cast<const ip_hdr*>(bytes);
        ip_data.current_ip6_header = nullptr;
    }
    ip_data.current_ip_header_tot_len = static_cast<u16_t>(pk.ipHeaderLen);
    setAddr(ip_data.current_iphdr_src, pk.src);
    setAddr(ip_data.current_iphdr_dest, pk.dst);
    pbuf_remove_header(p, pk.ipHeaderLen);
    tcp_input(p, &impl_->nif);
    ip_data.current_netif = nullptr;
    ip_data.current_input_netif = nullptr;
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip6_header = nullptr;
    ip_data.current_ip_header_tot_len = 0;
    ip_addr_set_zero(&ip_data.current_iphdr_src);
    ip_addr_set_zero(&ip_data.current_iphdr_dest);
}

void TcpStack::inputTcpCopy(const Packet& pk, std::span<const uint8_t> data) {
    if (pk.totalLen > data.size() || pk.totalLen > 0xffff) return;
    if (impl_->rx && impl_->rx->len >= pk.totalLen) {
        std::memcpy(impl_->rx->payload, data.data(), pk.totalLen);
    } else {
        if (impl_->rx) pbuf_free(impl_->rx);
        impl_->rx = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pk.totalLen), PBUF_RAM);
        if (!impl_->rx) return;
        std::memcpy(impl_->rx->payload, data.data(), pk.totalLen);
    }
    inputTcp(pk, pk.totalLen);
}

void TcpStack::checkTimers() {
    // A window that opened without acknowledging anything (the app read) brings no sent
    // callback: connections waiting on their persist timer are looked at once per TCP tick
    // instead (not on every wake-up: the walk is over all connections), before lwIP's own.
    const u32_t now = sys_now();
    if (now - impl_->lastWindowSweep >= TCP_TMR_INTERVAL) {
        impl_->lastWindowSweep = now;
        for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
            if (pcb->persist_backoff > 0 && pcb->snd_wnd > 0) {
                fitHeadToWindow(pcb);
                tcp_output(pcb);
            }
        }
    }
    sys_check_timeouts();
}

int TcpStack::nextTimerMs() const {
    u32_t ms = sys_timeouts_sleeptime();
    if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return -1;
    return static_cast<int>(std::min<u32_t>(ms, 1u << 30));
}

const TcpStackCounters& TcpStack::counters() const {
    return impl_->counters;
}

size_t TcpStack::memoryBytes() {
    return g_stackBytes.load(std::memory_order_relaxed);
}

uint64_t TcpStack::segmentsOverShare() {
    return g_segmentsOverShare.load(std::memory_order_relaxed);
}

}  // namespace tarvik::tunbridge

// Segments without payload (acknowledgements, FIN alone) always pass, and so does whatever
// belongs to no session of ours: listeners, handshakes, connections already let go of.
extern "C" int tarvik_lwip_admit(const tcp_pcb* pcb, const pbuf* p) {
    using tarvik::tunbridge::TcpConnState;
    if (!tarvik::tunbridge::g_impl || !pcb || !p || p->tot_len == 0) return 1;
    if (pcb->state == LISTEN || pcb->state == SYN_RCVD || pcb->state == TIME_WAIT) return 1;
    const auto* s = static_cast<const TcpConnState*>(pcb->callback_arg);
    return !s || tarvik::tunbridge::g_impl->admit(*s, *pcb, *p) ? 1 : 0;
}

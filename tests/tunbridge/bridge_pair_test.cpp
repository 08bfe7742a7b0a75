// The bridge end to end in one process: a socket pair in place of the TUN device, hand-built
// packets on the app side, and a SOCKS5 server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "fake_socks.h"
#include "tcp_peer.h"
#include "tunbridge/bridge.h"
#include "tunbridge/socks5.h"
#include "tunbridge/tcp_stack.h"

namespace tarvik::tunbridge::test {
namespace {

using namespace std::chrono_literals;

ProxyAddress loopbackProxy(uint16_t port) {
    ProxyAddress p;
    auto* a = reinterpret_cast<sockaddr_in*>(&p.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.len = sizeof(sockaddr_in);
    return p;
}

Endpoint ep4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return {IpAddr::v4(a, b, c, d), port};
}

Endpoint ep6(uint8_t last, uint16_t port) {
    Endpoint e;
    e.addr.v6 = true;
    e.addr.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
    e.port = port;
    return e;
}

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// How long a test waits for what is due at once, or at a deadline of the bridge's, when all is
// well: far more than that takes on a loaded machine, so that only a fault runs into it.
constexpr auto kWait = 30s;
constexpr int kWaitMs = 30'000;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = kWait) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

struct Flow {
    Endpoint app, remote;
};

class BridgeTest : public ::testing::TestWithParam<Flow> {};

// Any destination is accepted; the handshake reaches the proxy pipelined; data and the FINs of
// both sides go through in order.
TEST_P(BridgeTest, TcpConnectionThroughSocks) {
    const Flow f = GetParam();
    std::mutex mu;
    SocksRequest seen;
    std::string upstream;
    std::atomic<bool> scriptDone{false};
    FakeSocks socks([&](int fd, const SocksRequest& req) {
        sendReply(fd, 0, ep4(0, 0, 0, 0, 0));
        uint8_t hello[5];
        bool got = readExact(fd, hello, 5, kWaitMs);
        writeAll(fd, bytes("world"));
        ::shutdown(fd, SHUT_WR);
        auto rest = readToEof(fd, kWaitMs);  // ends at the app's FIN
        std::lock_guard lock(mu);
        seen = req;
        if (got) upstream.assign(hello, hello + 5);
        upstream.append(rest.begin(), rest.end());
        scriptDone = true;
    });
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(socks.port()));
    ASSERT_TRUE(bridge.ok()) << bridge.error().text;

    TcpPeer app(pipe, f.app, f.remote);
    auto synAck = app.connect();
    ASSERT_TRUE(synAck.has_value());
    EXPECT_EQ(synAck->src, f.remote);
    EXPECT_EQ(synAck->mss, f.app.addr.v6 ? 1440 : 1460);  // the device MTU, not the build's maximum
    EXPECT_TRUE(synAck->wscale.has_value());

    app.send(bytes("hello"));
    std::string down;
    EXPECT_TRUE(app.readToFin(down, kWaitMs));
    EXPECT_EQ(down, "world");
    app.sendFin();
    ASSERT_TRUE(eventually([&] { return scriptDone.load(); }));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.command, socks5::kCmdConnect);
    EXPECT_EQ(seen.dst, f.remote);
    EXPECT_EQ(upstream, "hello");
    EXPECT_EQ(socks.notPipelined(), 0);
    (*bridge)->stop();
    (*bridge)->join();
}

// A refusal by the proxy reaches the app as a reset.
TEST_P(BridgeTest, ProxyRefusalResetsTheApp) {
    const Flow f = GetParam();
    FakeSocks socks([](int fd, const SocksRequest&) { sendReply(fd, 5, ep4(0, 0, 0, 0, 0)); });
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(socks.port()));
    ASSERT_TRUE(bridge.ok());
    TcpPeer app(pipe, f.app, f.remote);
    ASSERT_TRUE(app.connect().has_value());
    bool reset = false;
    for (auto end = std::chrono::steady_clock::now() + kWait;
         !reset && std::chrono::steady_clock::now() < end;) {
        auto s = app.next(100);
        reset = s && (s->flags & kRst);
    }
    EXPECT_TRUE(reset);
    EXPECT_GE((*bridge)->stats().tcpFailed.load(), 1u);
}

// A segment of a connection the bridge never saw (one the app opened before the tunnel came
// up) is answered with a reset at once, whether or not other connections use that port.
TEST_P(BridgeTest, SegmentWithoutConnectionIsReset) {
    const Flow f = GetParam();
    FakeSocks socks([](int fd, const SocksRequest&) { sendReply(fd, 0, ep4(0, 0, 0, 0, 0)); });
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(socks.port()));
    ASSERT_TRUE(bridge.ok());
    for (uint16_t port : {uint16_t(8080), f.remote.port}) {
        if (port == f.remote.port) {
            // Now with a listener on the port: a live connection to it first.
            TcpPeer live(pipe, f.app, f.remote);
            ASSERT_TRUE(live.connect().has_value());
        }
        Endpoint stale = f.app;
        stale.port = 41000;
        Endpoint remote = f.remote;
        remote.port = port;
        TcpSeg seg;
        seg.src = stale;
        seg.dst = remote;
        seg.seq = 5000;
        seg.ack = 9000;
        seg.flags = kAck | kPsh;
        seg.window = 1000;
        seg.payload = bytes("GET / HTTP/1.1\r\n\r\n");
        pipe.send(buildTcp(seg));
        std::optional<TcpSeg> reset;
        for (auto end = std::chrono::steady_clock::now() + kWait;
             !reset && std::chrono::steady_clock::now() < end;) {
            auto raw = pipe.recv(100);
            if (!raw) continue;
            auto s = parseTcp(*raw);
            if (s && s->dst == stale && (s->flags & kRst)) reset = s;
        }
        ASSERT_TRUE(reset.has_value()) << "port " << port;
        EXPECT_EQ(reset->src, remote);
        EXPECT_EQ(reset->seq, 9000u);  // the acknowledgment it answers, as a reset must
    }
    (*bridge)->stop();
    (*bridge)->join();
}

// One association per app socket (full cone): datagrams to two destinations share it, and a
// reply from an origin the app never addressed still reaches the app, from that origin. The
// request announces the endpoint the datagrams then come from, so that a proxy can hold the
// association to it.
TEST_P(BridgeTest, UdpAssociationIsFullCone) {
    const Flow f = GetParam();
    Endpoint other = f.app.addr.v6 ? ep6(0x99, 5353) : ep4(198, 51, 100, 1, 5353);
    std::atomic<int> relayed{0};
    std::mutex mu;
    std::vector<Endpoint> dsts, senders;
    Endpoint announced;
    FakeSocks socks([&](int fd, const SocksRequest& req) {
        if (req.command != socks5::kCmdUdpAssociate) return;
        {
            std::lock_guard lock(mu);
            announced = req.dst;
        }
        int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
        sendReply(fd, 0, ep4(0, 0, 0, 0, ntohs(a.sin_port)));  // unspecified: same host as us
        for (int i = 0; i < 2; ++i) {
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0) break;
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            auto d = socks5::parseUdp({buf, static_cast<size_t>(n)});
            if (!d.ok) continue;
            {
                std::lock_guard lock(mu);
                dsts.push_back(d.from);
                senders.push_back(ep4(127, 0, 0, 1, ntohs(from.sin_port)));
            }
            std::vector<uint8_t> out(64);
            out.resize(socks5::writeUdpHeader(other, out));
            std::string reply = "re:" + std::string(d.payload.begin(), d.payload.end());
            out.insert(out.end(), reply.begin(), reply.end());
            sendto(u, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
            ++relayed;
        }
        readToEof(fd, 2000);
        ::close(u);
    });
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(socks.port()));
    ASSERT_TRUE(bridge.ok());
    Endpoint second = f.remote;
    second.port = static_cast<uint16_t>(f.remote.port + 1);
    std::vector<uint8_t> pkt(2000);
    for (auto [dst, text] : {std::pair{f.remote, "one"}, std::pair{second, "two"}}) {
        auto payload = bytes(text);
        pkt.resize(2000);
        pkt.resize(buildUdp(f.app, dst, payload, pkt));
        pipe.send(pkt);
        std::optional<std::vector<uint8_t>> got;
        for (auto end = std::chrono::steady_clock::now() + kWait;
             std::chrono::steady_clock::now() < end;) {
            got = pipe.recv(100);
            if (got && parsePacket(*got).proto == L4::Udp) break;
        }
        ASSERT_TRUE(got.has_value()) << text;
        Packet p = parsePacket(*got);
        ASSERT_EQ(p.drop, Drop::None);
        EXPECT_EQ((Endpoint{p.src, p.srcPort}), other);
        EXPECT_EQ((Endpoint{p.dst, p.dstPort}), f.app);
        EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), std::string("re:") + text);
    }
    EXPECT_EQ(socks.handshakes(), 1);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(dsts, (std::vector<Endpoint>{f.remote, second}));
        EXPECT_NE(announced.port, 0);
        EXPECT_EQ(senders, (std::vector<Endpoint>{announced, announced}));
    }
    (*bridge)->stop();
    (*bridge)->join();
}

INSTANTIATE_TEST_SUITE_P(Families, BridgeTest,
                         ::testing::Values(Flow{ep4(10, 0, 0, 2, 40000), ep4(203, 0, 113, 7, 443)},
                                           Flow{ep6(2, 40000), ep6(7, 443)}),
                         [](const auto& info) { return info.param.app.addr.v6 ? "v6" : "v4"; });

// Garbage from the device is counted by reason and dropped; the bridge carries on.
TEST(BridgeMalformedTest, CountsAndDropsThenCarriesOn) {
    FakeSocks socks([](int fd, const SocksRequest&) {
        sendReply(fd, 0, ep4(0, 0, 0, 0, 0));
        readToEof(fd, 2000);
    });
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(socks.port()));
    ASSERT_TRUE(bridge.ok());
    std::vector<uint8_t> good(100);
    good.resize(buildUdp(ep4(10, 0, 0, 2, 1), ep4(203, 0, 113, 1, 7), bytes("x"), good));
    auto truncatedUdp = good;
    truncatedUdp[25] = 200;  // UDP length past the end
    auto fragment = good;
    fragment[6] = 0x20;
    std::vector<std::vector<uint8_t>> garbage = {
        {0x45},       {0x00, 1, 2, 3}, std::vector<uint8_t>(good.begin(), good.begin() + 10),
        truncatedUdp, fragment,        std::vector<uint8_t>(30, 0x60),
    };
    for (const auto& g : garbage) pipe.send(g);
    TcpPeer app(pipe, ep4(10, 0, 0, 2, 5000), ep4(203, 0, 113, 7, 80));
    EXPECT_TRUE(app.connect().has_value());  // still serving
    const auto& st = (*bridge)->stats();
    EXPECT_EQ(st.drops[static_cast<size_t>(Drop::Truncated)].load(), 3u);
    EXPECT_EQ(st.drops[static_cast<size_t>(Drop::BadVersion)].load(), 1u);
    EXPECT_EQ(st.drops[static_cast<size_t>(Drop::BadLength)].load(), 1u);
    EXPECT_EQ(st.drops[static_cast<size_t>(Drop::Fragment)].load(), 1u);
}

// The bytes an app sends where the proxy checks their order.
uint8_t patternByte(size_t pos) {
    return static_cast<uint8_t>(pos * 131 >> 8);
}

// A proxy's side: reads nothing until released (or the wait runs out), then everything until
// the end, counting the bytes and checking them against patternByte.
void receivePatternOnceReleased(int fd, const std::atomic<bool>& release,
                                std::atomic<size_t>& received, std::atomic<bool>& inOrder) {
    for (auto end = std::chrono::steady_clock::now() + kWait;
         !release && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    uint8_t buf[65536];
    size_t pos = 0;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i, ++pos)
            if (buf[i] != patternByte(pos)) inOrder = false;
        received = pos;
    }
}

// Backpressure: while the proxy reads nothing, the app's window closes after a bounded amount;
// once the proxy reads again, every byte arrives in order.
TEST(BridgeBackpressureTest, StalledProxyClosesTheAppWindow) {
    constexpr size_t kTotal = 24u << 20;
    std::atomic<bool> release{false};
    std::atomic<size_t> received{0};
    std::atomic<bool> inOrder{true};
    FakeSocks socks([&](int fd, const SocksRequest&) {
        int small = 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sendReply(fd, 0, ep4(0, 0, 0, 0, 0));
        receivePatternOnceReleased(fd, release, received, inOrder);
    });
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(socks.port()));
    ASSERT_TRUE(bridge.ok());
    TcpPeer app(pipe, ep4(10, 0, 0, 2, 6000), ep4(203, 0, 113, 7, 9000));
    auto synAck = app.connect();
    ASSERT_TRUE(synAck.has_value());
    const uint32_t base = app.sndNxt;
    auto sendUpTo = [&](size_t total, std::chrono::milliseconds stallLimit) {
        auto lastProgress = std::chrono::steady_clock::now();
        uint32_t lastAck = app.ackedByRemote;
        size_t sent = app.sndNxt - base;
        while (static_cast<size_t>(app.ackedByRemote - base) < total) {
            size_t acked = app.ackedByRemote - base;
            size_t limit = std::min(total, acked + app.remoteWindow);
            while (sent < limit) {
                size_t n = std::min<size_t>(1460, limit - sent);
                std::vector<uint8_t> seg(n);
                for (size_t i = 0; i < n; ++i) seg[i] = patternByte(sent + i);
                app.sndNxt = base + static_cast<uint32_t>(sent);
                app.send(seg);
                sent += n;
            }
            while (app.next(sent > acked ? 20 : 1)) {
            }
            if (app.ackedByRemote != lastAck) {
                lastAck = app.ackedByRemote;
                lastProgress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastProgress > stallLimit) {
                return false;
            }
        }
        return true;
    };
    EXPECT_FALSE(sendUpTo(kTotal, 500ms))
        << "the bridge swallowed everything while the proxy slept";
    size_t swallowed = app.ackedByRemote - base;
    EXPECT_LT(swallowed, kTotal / 2);
    release = true;
    EXPECT_TRUE(sendUpTo(kTotal, kWait));
    app.sndNxt = base + static_cast<uint32_t>(kTotal);
    app.sendFin();
    EXPECT_TRUE(eventually([&] { return received.load() == kTotal; })) << received.load();
    EXPECT_TRUE(inOrder);
}

// An app short of receive memory offers a window smaller than one of the stack's segments (a
// kernel under TCP memory pressure clamps windows to a few MSS). The data must still flow at the
// pace of the app's acknowledgements, cut to the window, not one window per persist timer, and
// the FIN must stay behind the last byte.
TEST(BridgeBackpressureTest, WindowBelowOneSegmentStillFlows) {
    // The last segment, which carries the FIN, is larger than the window too.
    constexpr size_t kTotal = (128u << 10) + 300;
    FakeSocks socks([&](int fd, const SocksRequest&) {
        sendReply(fd, 0, ep4(0, 0, 0, 0, 0));
        std::vector<uint8_t> data(kTotal);
        for (size_t i = 0; i < kTotal; ++i) data[i] = patternByte(i);
        writeAll(fd, data);
        ::shutdown(fd, SHUT_WR);
        readToEof(fd, kWaitMs);
    });
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(socks.port()));
    ASSERT_TRUE(bridge.ok());
    TcpPeer app(pipe, ep4(10, 0, 0, 2, 6001), ep4(203, 0, 113, 7, 9001));
    app.window = 9;  // 1152 bytes at the scale of 2^7, under the 1460 of a full segment
    ASSERT_TRUE(app.connect().has_value());
    const uint32_t windowBytes = uint32_t{app.window} << 7;
    std::string got;
    size_t oversized = 0;
    auto end = std::chrono::steady_clock::now() + kWait;
    bool fin = false;
    while (!fin && std::chrono::steady_clock::now() < end) {
        const uint32_t expected = app.rcvNxt;
        auto s = app.next(100);
        if (!s) continue;
        ASSERT_FALSE(s->flags & kRst);
        if (s->payload.size() > windowBytes) ++oversized;
        if (s->seq == expected) got.append(s->payload.begin(), s->payload.end());
        fin = (s->flags & kFin) != 0;
    }
    ASSERT_TRUE(fin) << got.size() << " of " << kTotal << " bytes in " << kWait.count() << " s";
    ASSERT_EQ(got.size(), kTotal);
    for (size_t i = 0; i < kTotal; ++i)
        ASSERT_EQ(static_cast<uint8_t>(got[i]), patternByte(i)) << i;
    EXPECT_EQ(oversized, 0u) << "segments beyond the offered window";
    app.sendFin();
}

// A proxy that takes connections into its backlog and never answers.
struct SilentProxy {
    SilentProxy() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 64);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentProxy() { ::close(fd); }
    int fd;
    uint16_t port;
};

bool resetWithin(TcpPeer& app, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto s = app.next(20);
        if (s && (s->flags & kRst)) return true;
    }
    return false;
}

// The caps are shared between app addresses. At a cap the newest connection of an address
// holding its share or more is reset and nothing established is touched; an address holding
// less than its share takes the place of the least recently active session of the address
// holding the most. UDP flows follow the same rule, their refusals being dropped datagrams.
TEST(BridgeLimitsTest, CapsAreSharedFairlyBetweenAddresses) {
    SilentProxy proxy;
    PacketPipe pipe;
    BridgeLimits limits;
    limits.maxTcpSessions = 2;
    limits.maxUdpSessions = 2;
    limits.connectTimeout = 600s;  // nothing here may end by its deadline
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(proxy.port), limits);
    ASSERT_TRUE(bridge.ok());
    const auto& st = (*bridge)->stats();
    const Endpoint remote = ep4(203, 0, 113, 7, 80);
    TcpPeer a1(pipe, ep4(10, 0, 0, 2, 7001), remote);
    TcpPeer a2(pipe, ep4(10, 0, 0, 2, 7002), remote);
    TcpPeer a3(pipe, ep4(10, 0, 0, 2, 7003), remote);
    TcpPeer b1(pipe, ep4(10, 0, 0, 3, 7001), remote);
    TcpPeer b2(pipe, ep4(10, 0, 0, 3, 7002), remote);
    ASSERT_TRUE(a1.connect().has_value());
    ASSERT_TRUE(a2.connect().has_value());
    ASSERT_TRUE(eventually([&] { return st.tcpAccepted.load() == 2; }));

    ASSERT_TRUE(a3.connect().has_value());  // the stack completes the handshake, then we refuse
    EXPECT_TRUE(resetWithin(a3, kWait)) << "the newest of the address at its share went on";
    EXPECT_EQ(st.tcpRefused.load(), 1u);
    EXPECT_EQ(st.tcpEvicted.load(), 0u);

    ASSERT_TRUE(b1.connect().has_value());
    EXPECT_TRUE(resetWithin(a1, kWait)) << "the flooding address kept its oldest";
    EXPECT_EQ(st.tcpEvicted.load(), 1u);
    EXPECT_EQ(st.tcpAccepted.load(), 3u);

    ASSERT_TRUE(b2.connect().has_value());  // b holds its share now: refused, a2 stays
    EXPECT_TRUE(resetWithin(b2, kWait));
    EXPECT_EQ(st.tcpRefused.load(), 2u);
    EXPECT_EQ(st.tcpEvicted.load(), 1u);

    auto datagram = [&](const Endpoint& from) {
        std::vector<uint8_t> pkt(100);
        pkt.resize(buildUdp(from, ep4(203, 0, 113, 7, 53), bytes("q"), pkt));
        pipe.send(pkt);
    };
    const struct {
        Endpoint from;
        uint64_t flows, refused, evicted;
    } udpSteps[] = {
        {ep4(10, 0, 0, 2, 5001), 1, 0, 0}, {ep4(10, 0, 0, 2, 5002), 2, 0, 0},
        {ep4(10, 0, 0, 2, 5003), 2, 1, 0},  // a at the cap alone: refused
        {ep4(10, 0, 0, 3, 5001), 3, 1, 1},  // b below its share: a's oldest goes
        {ep4(10, 0, 0, 3, 5002), 3, 2, 1},  // b at its share
    };
    for (const auto& step : udpSteps) {
        datagram(step.from);
        EXPECT_TRUE(eventually([&] {
            return st.udpSessions.load() == step.flows && st.udpRefused.load() == step.refused &&
                   st.udpEvicted.load() == step.evicted;
        })) << step.from.text()
            << ": flows " << st.udpSessions << " refused " << st.udpRefused << " evicted "
            << st.udpEvicted;
    }
}

// A connection whose proxy never answers is reset at the connect deadline.
TEST(BridgeLimitsTest, SilentProxyEndsAtTheConnectDeadline) {
    SilentProxy proxy;
    PacketPipe pipe;
    BridgeLimits limits;
    limits.connectTimeout = 800ms;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(proxy.port), limits);
    ASSERT_TRUE(bridge.ok());
    TcpPeer app(pipe, ep4(10, 0, 0, 2, 7001), ep4(203, 0, 113, 7, 80));
    ASSERT_TRUE(app.connect().has_value());
    EXPECT_TRUE(resetWithin(app, kWait)) << "no reset at the connect deadline";
    EXPECT_EQ((*bridge)->stats().tcpTimedOut.load(), 1u);
}

// Tiny segments into a proxy that reads nothing: each takes a block of the device's packet size
// in the stack, so the window alone would let one connection hold hundreds of times what it
// sends. What the stack holds stays within the connection's share of the budget; what it could
// not hold was not acknowledged, so nothing acknowledged is lost: once the proxy reads, it gets
// exactly the bytes the app saw acknowledged, in order.
TEST(BridgeLimitsTest, TinySegmentsStayWithinTheConnectionsShare) {
    std::atomic<bool> release{false};
    std::atomic<size_t> received{0};
    std::atomic<bool> inOrder{true};
    FakeSocks socks([&](int fd, const SocksRequest&) {
        sendReply(fd, 0, ep4(0, 0, 0, 0, 0));
        receivePatternOnceReleased(fd, release, received, inOrder);
    });
    PacketPipe pipe;
    BridgeLimits limits;
    limits.tcpQueueBudgetBytes = kTcpQueueFloorBytes;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(socks.port()), limits);
    ASSERT_TRUE(bridge.ok());
    const size_t idle = TcpStack::memoryBytes();
    const uint64_t droppedBefore = TcpStack::segmentsOverShare();
    TcpPeer app(pipe, ep4(10, 0, 0, 2, 6100), ep4(203, 0, 113, 7, 9000));
    ASSERT_TRUE(app.connect().has_value());
    ASSERT_TRUE(eventually([&] { return socks.handshakes() == 1; }));
    const uint32_t base = app.sndNxt;
    // Far more tiny segments than the proxy's socket buffers take, each sent once.
    constexpr size_t kSegments = 60000;
    size_t peak = 0;
    for (size_t i = 0; i < kSegments; ++i) {
        uint8_t b = patternByte(i);
        app.send({&b, 1});
        if (i % 64 == 63) {
            while (app.next(0)) {
            }
            peak = std::max(peak, TcpStack::memoryBytes());
        }
    }
    while (app.next(100)) {
    }
    peak = std::max(peak, TcpStack::memoryBytes());
    EXPECT_GT(TcpStack::segmentsOverShare(), droppedBefore);
    // The connection's block, its share and the segment in hand; the window alone would allow
    // 60000 blocks of 1.5 KiB.
    EXPECT_LT(peak - idle, 4 * kTcpQueueFloorBytes) << "peak " << peak << ", idle " << idle;
    const size_t acked = app.ackedByRemote - base;
    EXPECT_LT(acked, kSegments);
    release = true;
    EXPECT_TRUE(eventually([&] { return received.load() == acked; }))
        << received.load() << " of " << acked;
    EXPECT_TRUE(inOrder);
}

// An idle association is closed (its control connection ends) and the next datagram of the same
// app socket sets up a new one.
TEST(BridgeLimitsTest, IdleUdpAssociationEndsAndComesBack) {
    std::atomic<int> ended{0};
    FakeSocks socks([&](int fd, const SocksRequest&) {
        int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
        sendReply(fd, 0, ep4(127, 0, 0, 1, ntohs(a.sin_port)));
        bool closed = false;
        auto rest = readToEof(fd, kWaitMs, &closed);
        if (closed && rest.empty()) ++ended;
        ::close(u);
    });
    PacketPipe pipe;
    BridgeLimits limits;
    limits.udpIdle = 200ms;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(socks.port()), limits);
    ASSERT_TRUE(bridge.ok());
    std::vector<uint8_t> pkt(100);
    pkt.resize(buildUdp(ep4(10, 0, 0, 2, 4444), ep4(203, 0, 113, 7, 9), bytes("a"), pkt));
    pipe.send(pkt);
    EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
    pipe.send(pkt);
    EXPECT_TRUE(eventually([&] { return ended.load() == 2; }));
    EXPECT_EQ(socks.handshakes(), 2);
}

// A child holding a copy of every descriptor of ours, as a process being spawned does until it
// execs (the daemon runs ip(8) from other threads while the bridge runs). While it lives, closing
// a socket leaves the socket open, and with it any epoll watch that was not ended first.
class DescriptorHolder {
  public:
    DescriptorHolder() {
        int p[2];
        if (::pipe(p) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[1]);
            ::alarm(120);  // gone even if the test hangs
            char c;
            (void)!::read(p[0], &c, 1);  // EOF: the parent let go, or died
            ::_exit(0);
        }
        ::close(p[0]);
        release_ = p[1];
    }
    ~DescriptorHolder() {
        ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// The bridge still answers the device: a segment of no connection gets its reset. By then what
// the bridge read before it is handled, and sessions that ended with it are reaped before the
// loop next waits for events.
bool bridgeAnswers(PacketPipe& pipe, uint16_t port) {
    TcpSeg seg;
    seg.src = ep4(10, 0, 0, 9, port);
    seg.dst = ep4(203, 0, 113, 9, 80);
    seg.seq = 1;
    seg.ack = 77;
    seg.flags = kAck;
    seg.window = 1000;
    pipe.send(buildTcp(seg));
    for (auto end = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < end;) {
        auto raw = pipe.recv(100);
        if (!raw) continue;
        auto s = parseTcp(*raw);
        if (s && s->dst == seg.src && (s->flags & kRst)) return true;
    }
    return false;
}

bool waitFlag(const std::atomic<bool>& flag) {
    return eventually([&] { return flag.load(); });
}

// A reset session is gone while its proxy socket lives on in a spawned child; what the proxy
// sends afterwards must not reach the freed session.
TEST(BridgeSharedDescriptorTest, TcpSessionGoneBeforeItsSocket) {
    std::atomic<bool> late{false}, wrote{false}, done{false};
    FakeSocks socks([&](int fd, const SocksRequest&) {
        sendReply(fd, 0, ep4(0, 0, 0, 0, 0));
        writeAll(fd, bytes("ready"));
        if (!waitFlag(late)) return;
        writeAll(fd, bytes("late data"));
        wrote = true;
        waitFlag(done);
    });
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(socks.port()));
    ASSERT_TRUE(bridge.ok());
    TcpPeer app(pipe, ep4(10, 0, 0, 2, 7100), ep4(203, 0, 113, 7, 80));
    ASSERT_TRUE(app.connect().has_value());
    std::optional<TcpSeg> first;
    for (auto end = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < end;) {
        first = app.next(100);
        if (first && !first->payload.empty()) break;
    }
    ASSERT_TRUE(first && !first->payload.empty()) << "the session never relayed";

    DescriptorHolder holder;
    ASSERT_TRUE(holder.ok());
    TcpSeg rst;
    rst.src = ep4(10, 0, 0, 2, 7100);
    rst.dst = ep4(203, 0, 113, 7, 80);
    rst.seq = app.sndNxt;
    rst.ack = app.rcvNxt;
    rst.flags = kRst | kAck;
    pipe.send(buildTcp(rst));
    ASSERT_TRUE(bridgeAnswers(pipe, 7101));
    late = true;
    EXPECT_TRUE(waitFlag(wrote));
    EXPECT_TRUE(bridgeAnswers(pipe, 7102)) << "the bridge died";
    done = true;
    (*bridge)->stop();
    (*bridge)->join();
}

// The same for a UDP association that ends with its DNS answer: a second answer to the relay
// socket must not reach the freed session.
TEST(BridgeSharedDescriptorTest, UdpSessionGoneBeforeItsRelay) {
    std::atomic<bool> queryIn{false}, go{false}, late{false}, wrote{false}, done{false};
    FakeSocks socks([&](int fd, const SocksRequest&) {
        int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
        sendReply(fd, 0, ep4(127, 0, 0, 1, ntohs(a.sin_port)));
        pollfd p{u, POLLIN, 0};
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        if (poll(&p, 1, kWaitMs) > 0 &&
            recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) > 0) {
            queryIn = true;
            std::vector<uint8_t> out(64);
            out.resize(socks5::writeUdpHeader(ep4(192, 0, 2, 53, 53), out));
            auto answer = bytes("answer");
            out.insert(out.end(), answer.begin(), answer.end());
            if (waitFlag(go))
                sendto(u, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
            if (waitFlag(late)) {
                sendto(u, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
                wrote = true;
            }
        }
        waitFlag(done);
        ::close(u);
    });
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, loopbackProxy(socks.port()));
    ASSERT_TRUE(bridge.ok());
    std::vector<uint8_t> pkt(100);
    pkt.resize(buildUdp(ep4(10, 0, 0, 2, 5300), ep4(192, 0, 2, 53, 53), bytes("query"), pkt));
    pipe.send(pkt);
    ASSERT_TRUE(waitFlag(queryIn));

    DescriptorHolder holder;
    ASSERT_TRUE(holder.ok());
    go = true;
    bool answered = false;
    for (auto end = std::chrono::steady_clock::now() + kWait;
         !answered && std::chrono::steady_clock::now() < end;) {
        auto got = pipe.recv(100);
        answered = got && parsePacket(*got).proto == L4::Udp;
    }
    ASSERT_TRUE(answered) << "no answer";
    ASSERT_TRUE(bridgeAnswers(pipe, 7201));
    late = true;
    EXPECT_TRUE(waitFlag(wrote));
    EXPECT_TRUE(bridgeAnswers(pipe, 7202)) << "the bridge died";
    EXPECT_EQ((*bridge)->stats().udpDatagramsDown.load(), 1u);
    done = true;
    (*bridge)->stop();
    (*bridge)->join();
}

}  // namespace
}  // namespace tarvik::tunbridge::test

// The bridge's side of handed-over UDP flows, in one process: a socket pair in place of the TUN
// device, hand-built packets on the app side, and a stand-in core that holds the other end of
// each flow's pair and reads and writes its messages directly.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/datagram_handoff.h"
#include "tcp_peer.h"
#include "tunbridge/bridge.h"
#include "tunbridge/limits.h"

// Its own namespace: this binary builds its tests as one unit, and bridge_pair_test.cpp has
// helpers of the same names.
namespace tarvik::tunbridge::test::udp_handoff {
namespace {

using namespace std::chrono_literals;
using Message = std::vector<uint8_t>;

constexpr auto kWait = 30s;  // for what is due at once: only a fault runs into it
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

DatagramEndpoint far(const Endpoint& e) {
    return {.v6 = e.addr.v6, .ip = e.addr.bytes, .port = e.port};
}

Message message(const Endpoint& from, const std::string& payload) {
    Message m(kDatagramHeaderSize + payload.size());
    writeDatagramHeader(m.data(), far(from));
    std::memcpy(m.data() + kDatagramHeaderSize, payload.data(), payload.size());
    return m;
}

// Keeps the core's end of every flow handed over; TCP is not what these tests send.
class HeldEnds final : public Handoff {
  public:
    void handTcp(const Endpoint&, UniqueFd, std::shared_ptr<HandoffSignal> signal) override {
        signal->aborted.store(true);
    }
    void handUdp(UniqueFd coreEnd) override {
        std::lock_guard lock(mu_);
        ends_.push_back(std::move(coreEnd));
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return ends_.size();
    }
    int end(std::size_t i) {
        std::lock_guard lock(mu_);
        return i < ends_.size() ? ends_[i].get() : -1;
    }
    void close(std::size_t i) {
        std::lock_guard lock(mu_);
        ends_[i].reset();
    }

  private:
    std::mutex mu_;
    std::vector<UniqueFd> ends_;
};

// One message from a core end, or nothing after timeoutMs; `ended` tells the bridge's close.
Message receive(int fd, int timeoutMs = kWaitMs, bool* ended = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (ended) *ended = false;
    if (::poll(&p, 1, timeoutMs) != 1) return {};
    Message m(kDatagramMessageMax);
    ssize_t n = ::recv(fd, m.data(), m.size(), MSG_DONTWAIT);
    if (n <= 0) {
        if (ended) *ended = n == 0 || errno == ECONNRESET;
        return {};
    }
    m.resize(static_cast<std::size_t>(n));
    return m;
}

void sendFromApp(PacketPipe& pipe, const Endpoint& app, const Endpoint& dst,
                 const std::string& payload) {
    std::vector<uint8_t> pkt(payload.size() + 100);
    pkt.resize(buildUdp(app, dst,
                        {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, pkt));
    ASSERT_FALSE(pkt.empty());
    pipe.send(pkt);
}

// The next UDP packet towards the app, if one comes in time.
std::optional<Packet> nextUdp(PacketPipe& pipe, std::vector<uint8_t>& storage) {
    for (auto end = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < end;) {
        auto got = pipe.recv(100);
        if (!got) continue;
        storage = std::move(*got);
        Packet p = parsePacket(storage);
        if (p.proto == L4::Udp) return p;
    }
    return std::nullopt;
}

// How many messages of `size` bytes a fresh sequenced-packet pair takes before it is full.
int pairCapacity(std::size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0)
        return -1;
    UniqueFd a(pair[0]), b(pair[1]);
    std::vector<uint8_t> m(size);
    int n = 0;
    while (n < 100000 && ::send(a.get(), m.data(), m.size(), MSG_DONTWAIT) > 0) ++n;
    return n;
}

struct Flow {
    Endpoint app, remote, other;
};

class UdpHandoffBridgeTest : public ::testing::TestWithParam<Flow> {};

// One pair per app socket, full cone: both destinations arrive on it with their endpoints, a
// reply from a third origin reaches the app from that origin, and a malformed reply is dropped.
TEST_P(UdpHandoffBridgeTest, OnePairCarriesEveryDestination) {
    const Flow f = GetParam();
    HeldEnds core;
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, ProxyAddress{}, {}, false, &core);
    ASSERT_TRUE(bridge.ok()) << bridge.error().text;
    Endpoint second = f.remote;
    second.port = static_cast<uint16_t>(f.remote.port + 1);

    sendFromApp(pipe, f.app, f.remote, "one");
    sendFromApp(pipe, f.app, second, "two");
    ASSERT_TRUE(eventually([&] { return core.count() == 1; }));
    for (auto [dst, text] : {std::pair{f.remote, "one"}, std::pair{second, "two"}}) {
        Message got = receive(core.end(0));
        auto m = parseDatagramMessage(got);
        ASSERT_EQ(m.status, DatagramParse::Ok) << text;
        EXPECT_EQ(m.far, far(dst));
        EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), text);
    }

    Message bad = message(f.other, "bad");
    bad[0] = 7;
    ASSERT_EQ(::send(core.end(0), bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
    Message good = message(f.other, "re:one");
    ASSERT_EQ(::send(core.end(0), good.data(), good.size(), 0), static_cast<ssize_t>(good.size()));
    std::vector<uint8_t> storage;
    auto p = nextUdp(pipe, storage);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((Endpoint{p->src, p->srcPort}), f.other);
    EXPECT_EQ((Endpoint{p->dst, p->dstPort}), f.app);
    EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), "re:one");
    EXPECT_EQ((*bridge)->stats().udpDropped.load(), 1u);
    EXPECT_EQ(core.count(), 1u);
    (*bridge)->stop();
    (*bridge)->join();
}

INSTANTIATE_TEST_SUITE_P(Families, UdpHandoffBridgeTest,
                         ::testing::Values(Flow{ep4(10, 0, 0, 2, 40000), ep4(203, 0, 113, 7, 4500),
                                                ep4(198, 51, 100, 1, 5353)},
                                           Flow{ep6(2, 40000), ep6(7, 4500), ep6(0x99, 5353)}),
                         [](const auto& info) { return info.param.app.addr.v6 ? "v6" : "v4"; });

// While the core does not read, datagrams wait in the pair and then in the session's bounded
// queue; the rest are dropped and counted. Once the core reads, everything kept arrives, in order.
TEST(UdpHandoffBridgeQueueTest, FullPairQueuesInOrderWithinTheBound) {
    HeldEnds core;
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, ProxyAddress{}, {}, false, &core);
    ASSERT_TRUE(bridge.ok()) << bridge.error().text;
    const Endpoint app = ep4(10, 0, 0, 2, 40001), dst = ep4(203, 0, 113, 7, 4500);
    constexpr int kSent = 1000;  // far more than the pair and the queue hold together
    const std::string filler(1000, 'q');
    for (int i = 0; i < kSent; ++i) sendFromApp(pipe, app, dst, std::to_string(i) + ":" + filler);
    const auto& stats = (*bridge)->stats();
    ASSERT_TRUE(eventually([&] { return stats.packetsIn.load() >= kSent; }));
    const uint64_t dropped = stats.udpDropped.load();
    EXPECT_GT(dropped, 0u);

    int expected = 0;
    while (expected + dropped < kSent) {
        Message m = receive(core.end(0));
        auto parsed = parseDatagramMessage(m);
        ASSERT_EQ(parsed.status, DatagramParse::Ok) << "after " << expected;
        std::string text(parsed.payload.begin(), parsed.payload.end());
        ASSERT_EQ(text, std::to_string(expected) + ":" + filler);
        ++expected;
    }
    EXPECT_EQ(stats.udpDatagramsUp.load(), static_cast<uint64_t>(expected));
    // More than the pair alone holds: the queue kept its share while the pair was full.
    const int inPair = pairCapacity(kDatagramHeaderSize + filler.size() + 4);
    EXPECT_GE(expected, inPair + static_cast<int>(kUdpQueueDatagrams) / 2) << inPair;
    (*bridge)->stop();
    (*bridge)->join();
}

// The core's close ends the session, and the app's next datagram opens a new flow; a DNS-only
// flow ends at its answer, which the core sees as the close of the pair.
TEST(UdpHandoffBridgeEndTest, CloseEitherWay) {
    HeldEnds core;
    PacketPipe pipe;
    auto bridge = Bridge::start(pipe.bridgeEnd(), 1500, ProxyAddress{}, {}, false, &core);
    ASSERT_TRUE(bridge.ok()) << bridge.error().text;
    const Endpoint app = ep4(10, 0, 0, 2, 40002), dst = ep4(203, 0, 113, 7, 4500);
    sendFromApp(pipe, app, dst, "first");
    ASSERT_TRUE(eventually([&] { return core.count() == 1; }));
    EXPECT_FALSE(receive(core.end(0)).empty());
    core.close(0);
    // The session goes at once; a datagram sent before the bridge saw the close may still reach
    // the old pair, so the app tries until a new flow is handed over.
    ASSERT_TRUE(eventually([&] {
        sendFromApp(pipe, app, dst, "again");
        return core.count() == 2;
    }));
    EXPECT_FALSE(receive(core.end(1)).empty());

    const Endpoint resolver = ep4(203, 0, 113, 53, 53), dnsApp = ep4(10, 0, 0, 2, 40003);
    sendFromApp(pipe, dnsApp, resolver, "query");
    ASSERT_TRUE(eventually([&] { return core.count() == 3; }));
    EXPECT_FALSE(receive(core.end(2)).empty());
    Message answer = message(resolver, "answer");
    ASSERT_EQ(::send(core.end(2), answer.data(), answer.size(), 0),
              static_cast<ssize_t>(answer.size()));
    bool ended = false;
    EXPECT_TRUE(receive(core.end(2), kWaitMs, &ended).empty());
    EXPECT_TRUE(ended);
    (*bridge)->stop();
    (*bridge)->join();
}

}  // namespace
}  // namespace tarvik::tunbridge::test::udp_handoff

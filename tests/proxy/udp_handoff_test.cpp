// UDP flows handed to a real instance in-process, driven from the bridge's end of their
// sequenced-packet pair: datagrams both ways to a UDP echo on loopback, malformed messages at the
// door, the idle timeout and the refusals, each seen as the bridge sees it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/datagram_handoff.h"
#include "proxy/instance.h"
#include "tests/proxy/net_util.h"

// Its own namespace: the tests of this binary build as one unit, and its neighbours have helpers
// of the same names.
namespace tarvik::proxy::udp_handoff {
namespace {

using namespace std::chrono_literals;
using Message = std::vector<uint8_t>;

DatagramEndpoint loopback(uint16_t port) {
    DatagramEndpoint e;
    e.ip[0] = 127;
    e.ip[3] = 1;
    e.port = port;
    return e;
}

Message message(const DatagramEndpoint& far, const std::string& payload) {
    Message m(kDatagramHeaderSize + payload.size());
    writeDatagramHeader(m.data(), far);
    std::memcpy(m.data() + kDatagramHeaderSize, payload.data(), payload.size());
    return m;
}

// The bridge's end of one handed-over flow, with a 20 s receive timeout.
UniqueFd handOverUdp(Instance& core) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd mine(pair[0]);
    timeval tv{20, 0};
    setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    core.handOverUdp(UniqueFd(pair[1]));
    return mine;
}

bool sendMessage(int fd, const Message& m) {
    return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
}

// One message, or nothing after `wait`; an empty result with `ended` set is the core's close.
Message receiveMessage(int fd, bool* ended = nullptr, std::chrono::milliseconds wait = 20s) {
    pollfd p{fd, POLLIN, 0};
    if (ended) *ended = false;
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
    Message m(kDatagramMessageMax + 1);
    ssize_t n = ::recv(fd, m.data(), m.size(), 0);
    if (n <= 0) {
        // A close with our messages still unread there shows as a reset.
        if (ended) *ended = n == 0 || errno == ECONNRESET;
        return {};
    }
    m.resize(static_cast<std::size_t>(n));
    return m;
}

// Waits for the core to close its end, skipping any reply still queued.
bool waitEnded(int fd) {
    for (int i = 0; i < 1000; ++i) {
        bool ended = false;
        Message m = receiveMessage(fd, &ended);
        if (ended) return true;
        if (m.empty()) return false;  // the receive timeout
    }
    return false;
}

std::shared_ptr<Instance> startCore(std::chrono::milliseconds udpIdle, std::size_t cap = 64,
                                    bool udp = true) {
    Document d;
    Inbound in;
    in.protocol = Inbound::Protocol::Socks;
    in.listen = "127.0.0.1";
    in.port = 0;
    in.socks.udp = udp;
    d.inbounds = {in};
    Outbound out;
    out.tag = "direct";
    d.outbounds = {out};
    d.stats = d.statsOutboundUplink = d.statsOutboundDownlink = true;
    d.logLevel = LogLevel::None;
    InstanceOptions options;
    options.timeouts.udpIdle = udpIdle;
    options.maxConnectionsPerInbound = cap;
    auto core = Instance::create(d, options);
    EXPECT_TRUE(core.ok());
    EXPECT_FALSE((*core)->start());
    return *core;
}

std::string pattern(std::size_t size, int seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 31 + seed);
    return s;
}

// Every size from empty to the largest a UDP socket on loopback takes, each echoed back whole
// behind a header naming the echo as its origin, and counted both ways.
TEST(UdpHandoff, DatagramsGoBothWaysWithTheirOrigin) {
    testing::UdpEcho echo;
    auto core = startCore(300s);
    UniqueFd b = handOverUdp(*core);
    std::size_t carried = 0;
    int seed = 0;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1472}, std::size_t{8972},
                             std::size_t{65507}}) {
        SCOPED_TRACE(size);
        std::string payload = pattern(size, ++seed);
        ASSERT_TRUE(sendMessage(b.get(), message(loopback(echo.port()), payload)));
        Message reply = receiveMessage(b.get());
        auto parsed = parseDatagramMessage(reply);
        ASSERT_EQ(parsed.status, DatagramParse::Ok);
        EXPECT_EQ(parsed.far, loopback(echo.port()));
        EXPECT_EQ(std::string(parsed.payload.begin(), parsed.payload.end()), payload);
        carried += size;
    }
    auto* up = core->stats()->counter("outbound>>>direct>>>traffic>>>uplink");
    auto* down = core->stats()->counter("outbound>>>direct>>>traffic>>>downlink");
    ASSERT_TRUE(up && down);
    EXPECT_EQ(up->load(), static_cast<int64_t>(carried));
    EXPECT_EQ(down->load(), static_cast<int64_t>(carried));
    EXPECT_EQ(core->droppedHandoffDatagrams(), 0u);
    core->close();
}

// Messages no bridge writes are dropped and counted; the flow carries on with the next one.
TEST(UdpHandoff, MalformedMessagesAreDroppedAndCounted) {
    testing::UdpEcho echo;
    auto core = startCore(300s);
    UniqueFd b = handOverUdp(*core);
    Message good = message(loopback(echo.port()), "after");

    Message badFamily = good, reserved = good, v4Trailer = good;
    badFamily[0] = 5;
    reserved[1] = 1;
    v4Trailer[12] = 9;  // inside the unused tail of an IPv4 address
    struct Case {
        const char* what;
        Message bytes;
    };
    const Case cases[] = {
        {"one byte", Message(1, 4)},
        {"header cut short", Message(good.begin(), good.begin() + kDatagramHeaderSize - 1)},
        {"unknown family", badFamily},
        {"reserved byte set", reserved},
        {"bytes after an IPv4 address", v4Trailer},
        {"payload past the largest datagram",
         message(loopback(echo.port()), std::string(kDatagramPayloadMax + 1, 'z'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sendMessage(b.get(), c.bytes));
        ASSERT_TRUE(sendMessage(b.get(), good));
        Message reply = receiveMessage(b.get());
        auto parsed = parseDatagramMessage(reply);
        ASSERT_EQ(parsed.status, DatagramParse::Ok);
        EXPECT_EQ(std::string(parsed.payload.begin(), parsed.payload.end()), "after");
    }
    EXPECT_EQ(core->droppedHandoffDatagrams(), std::size(cases));
    core->close();
}

TEST(UdpHandoff, IdleFlowIsClosed) {
    testing::UdpEcho echo;
    auto core = startCore(300ms);
    UniqueFd b = handOverUdp(*core);
    ASSERT_TRUE(sendMessage(b.get(), message(loopback(echo.port()), "ping")));
    EXPECT_FALSE(receiveMessage(b.get()).empty());
    const auto quietFrom = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitEnded(b.get()));
    EXPECT_GE(std::chrono::steady_clock::now() - quietFrom, 250ms);
    core->close();
}

// Refusals end the flow at once: past the caps, with UDP off on the SOCKS5 inbound, and once
// the instance is closed. The flow holding the one slot keeps working.
TEST(UdpHandoff, RefusalsCloseThePair) {
    testing::UdpEcho echo;
    auto core = startCore(300s, /*cap=*/1);
    UniqueFd held = handOverUdp(*core);
    ASSERT_TRUE(sendMessage(held.get(), message(loopback(echo.port()), "held")));
    EXPECT_FALSE(receiveMessage(held.get()).empty());  // it has its slot now
    UniqueFd over = handOverUdp(*core);
    EXPECT_TRUE(waitEnded(over.get()));
    ASSERT_TRUE(sendMessage(held.get(), message(loopback(echo.port()), "still")));
    EXPECT_FALSE(receiveMessage(held.get()).empty());
    core->close();
    UniqueFd late = handOverUdp(*core);
    EXPECT_TRUE(waitEnded(late.get()));

    auto noUdp = startCore(300s, 64, /*udp=*/false);
    UniqueFd none = handOverUdp(*noUdp);
    EXPECT_TRUE(waitEnded(none.get()));
    noUdp->close();
}

// Hands over flows until one is served, `attempts` at most: the slot a closed flow gives back
// is free once the core has seen the close, a moment later.
bool servedWithin(Instance& core, uint16_t echoPort, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        UniqueFd b = handOverUdp(core);
        sendMessage(b.get(), message(loopback(echoPort), "x"));  // fails if refused already
        bool ended = false;
        if (!receiveMessage(b.get(), &ended).empty()) return true;
        if (!ended) return false;  // neither a reply nor a close
    }
    return false;
}

TEST(UdpHandoff, BridgeCloseGivesTheSlotBack) {
    testing::UdpEcho echo;
    auto core = startCore(300s, /*cap=*/1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(servedWithin(*core, echo.port(), 1000));
    }
    core->close();
}

}  // namespace
}  // namespace tarvik::proxy::udp_handoff

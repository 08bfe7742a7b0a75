// Connections handed to a real instance in-process, driven from the bridge's end of their socket
// pair: the reply byte, the relay, refusals and the idle timeout, each seen as the bridge sees it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "proxy/instance.h"
#include "tests/proxy/net_util.h"

namespace tarvik::proxy {
namespace {

using namespace std::chrono_literals;
using testing::freePort;
using testing::recvExactly;
using testing::sendAll;
using testing::waitClosed;

const char kConnected = static_cast<char>(HandoffReply::Connected);
const char kRefused = static_cast<char>(HandoffReply::Refused);

Address loopback(uint16_t port) {
    const uint8_t ip[4] = {127, 0, 0, 1};
    return Address::ipv4(ip, port);
}

// The bridge's end of one handed-over connection, with receive and send timeouts.
struct BridgeEnd {
    UniqueFd fd;
    std::shared_ptr<HandoffSignal> signal = std::make_shared<HandoffSignal>();
};

BridgeEnd handOver(Instance& core, const Address& destination) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    BridgeEnd end;
    end.fd.reset(pair[0]);
    timeval tv{20, 0};
    setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    core.handOver(destination, UniqueFd(pair[1]), end.signal);
    return end;
}

std::shared_ptr<Instance> startCore(std::chrono::milliseconds idle, std::size_t cap = 64,
                                    bool socks = true) {
    Document d;
    Inbound in;
    in.protocol = socks ? Inbound::Protocol::Socks : Inbound::Protocol::Http;
    in.port = 0;
    d.inbounds = {in};
    d.outbounds = {Outbound{}};
    InstanceOptions options;
    options.timeouts.tcpIdle = idle;
    options.maxConnectionsPerInbound = cap;
    auto core = Instance::create(d, options);
    EXPECT_TRUE(core.ok());
    EXPECT_FALSE((*core)->start());
    return *core;
}

TEST(Handoff, RelaysToTheDestinationAfterOneReplyByte) {
    testing::TcpEcho echo;
    auto core = startCore(300s);
    BridgeEnd b = handOver(*core, loopback(echo.port()));
    EXPECT_EQ(recvExactly(b.fd.get(), 1), std::string(1, kConnected));
    std::string data(300000, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(sendAll(b.fd.get(), data));
    EXPECT_EQ(recvExactly(b.fd.get(), data.size()), data);
    // Our FIN goes on to the echo server, whose FIN comes back: an orderly end, not an abort.
    ::shutdown(b.fd.get(), SHUT_WR);
    EXPECT_TRUE(waitClosed(b.fd.get()));
    EXPECT_FALSE(b.signal->aborted.load());
    core->close();
}

// Refusals the bridge must pass on as resets: a destination that refuses, the caps, an
// instance with no SOCKS5 inbound to count them against, and one that is closed.
TEST(Handoff, RefusalsComeBackAsAborts) {
    auto core = startCore(300s, /*cap=*/1);
    {
        BridgeEnd b = handOver(*core, loopback(freePort()));
        EXPECT_EQ(recvExactly(b.fd.get(), 1), std::string(1, kRefused));
        EXPECT_TRUE(waitClosed(b.fd.get()));
        EXPECT_TRUE(b.signal->aborted.load());
    }
    testing::TcpEcho echo;
    BridgeEnd held = handOver(*core, loopback(echo.port()));
    EXPECT_EQ(recvExactly(held.fd.get(), 1), std::string(1, kConnected));
    {
        BridgeEnd over = handOver(*core, loopback(echo.port()));  // past the cap of 1
        EXPECT_TRUE(waitClosed(over.fd.get()));
        EXPECT_TRUE(over.signal->aborted.load());
    }
    core->close();
    BridgeEnd late = handOver(*core, loopback(echo.port()));
    EXPECT_TRUE(waitClosed(late.fd.get()));
    EXPECT_TRUE(late.signal->aborted.load());

    auto httpOnly = startCore(300s, 64, /*socks=*/false);
    BridgeEnd none = handOver(*httpOnly, loopback(echo.port()));
    EXPECT_TRUE(waitClosed(none.fd.get()));
    EXPECT_TRUE(none.signal->aborted.load());
    httpOnly->close();
}

TEST(Handoff, IdleConnectionIsClosedAsAnAbort) {
    testing::TcpEcho echo;
    auto core = startCore(300ms);
    BridgeEnd b = handOver(*core, loopback(echo.port()));
    EXPECT_EQ(recvExactly(b.fd.get(), 1), std::string(1, kConnected));
    ASSERT_TRUE(sendAll(b.fd.get(), "ping"));
    EXPECT_EQ(recvExactly(b.fd.get(), 4), "ping");
    const auto quietFrom = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitClosed(b.fd.get()));  // within the 20 s receive timeout
    EXPECT_GE(std::chrono::steady_clock::now() - quietFrom, 250ms);
    EXPECT_TRUE(b.signal->aborted.load());
    core->close();
}

}  // namespace
}  // namespace tarvik::proxy

// A real instance on loopback, driven by plain sockets: what a client sees on the wire.
#include "proxy/instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/proxy/net_util.h"

namespace tarvik::proxy {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::connectTo;
using testing::portBytes;
using testing::recvExactly;
using testing::sendAll;
using testing::waitClosed;

const std::string kGreeting = bytes({5, 1, 0});
std::string connectV4(uint16_t port) {
    return bytes({5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(port);
}

// How long a test waits for something that is due at once when all is well.
constexpr auto kWait = std::chrono::seconds(30);

// Waits until the counter reaches `want`, for at most kWait: relays count as the bytes move.
int64_t settle(const std::atomic<int64_t>* c, int64_t want) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (c->load() < want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    return c->load();
}

class InstanceTest : public ::testing::Test {
  protected:
    Document document(uint16_t socksPort, uint16_t httpPort) {
        Document d;
        Inbound socks;
        socks.protocol = Inbound::Protocol::Socks;
        socks.listen = "127.0.0.1";
        socks.port = socksPort;
        socks.socks.udp = true;
        Inbound http;
        http.protocol = Inbound::Protocol::Http;
        http.listen = "127.0.0.1";
        http.port = httpPort;
        Outbound out;
        out.tag = "proxy";
        d.inbounds = {socks, http};
        d.outbounds = {out};
        d.stats = d.statsOutboundUplink = d.statsOutboundDownlink = true;
        d.logLevel = LogLevel::None;
        return d;
    }

    void SetUp() override {
        socksPort_ = testing::freePort();
        httpPort_ = testing::freePort();
        instance_ = start(document(socksPort_, httpPort_));
        ASSERT_TRUE(instance_);
        up_ = instance_->stats()->counter("outbound>>>proxy>>>traffic>>>uplink");
        down_ = instance_->stats()->counter("outbound>>>proxy>>>traffic>>>downlink");
    }

    std::shared_ptr<Instance> start(Document d, std::chrono::milliseconds handshake = 1s,
                                    const std::function<void(InstanceOptions&)>& narrow = {}) {
        InstanceOptions options;
        options.timeouts.handshake = handshake;
        options.timeouts.connect = 500ms;
        if (narrow) narrow(options);
        auto created = Instance::create(std::move(d), options);
        if (!created) return nullptr;
        if (auto err = (*created)->start()) {
            ADD_FAILURE() << err->text;
            return nullptr;
        }
        return *created;
    }

    // A SOCKS5 CONNECT through the instance, greeting and request in one write.
    UniqueFd socksConnect(uint16_t target, const std::string& extra = "") {
        UniqueFd c = connectTo(socksPort_);
        EXPECT_TRUE(sendAll(c.get(), kGreeting + connectV4(target) + extra));
        EXPECT_EQ(recvExactly(c.get(), 2), bytes({5, 0}));
        std::string reply = recvExactly(c.get(), 10);
        EXPECT_EQ(reply.substr(0, 4), bytes({5, 0, 0, 1}));
        return c;
    }

    testing::TcpEcho echo_;
    uint16_t socksPort_ = 0;
    uint16_t httpPort_ = 0;
    std::shared_ptr<Instance> instance_;
    const std::atomic<int64_t>* up_ = nullptr;
    const std::atomic<int64_t>* down_ = nullptr;
};

TEST_F(InstanceTest, SocksConnectRelaysBothWaysAndCountsPayload) {
    // Data sent right behind the request must reach the target too.
    UniqueFd c = socksConnect(echo_.port(), "hello");
    EXPECT_EQ(recvExactly(c.get(), 5), "hello");
    std::string big(300 * 1024, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // The client half-closes right after its last byte; the echo of everything must still come
    // back, then the close.
    std::thread writer([&] {
        sendAll(c.get(), big);
        ::shutdown(c.get(), SHUT_WR);
    });
    EXPECT_EQ(recvExactly(c.get(), big.size()), big);
    writer.join();
    EXPECT_TRUE(waitClosed(c.get()));
    int64_t moved = static_cast<int64_t>(big.size() + 5);
    EXPECT_EQ(settle(up_, moved), moved);
    EXPECT_EQ(settle(down_, moved), moved);
}

TEST_F(InstanceTest, MalformedSocksHandshakesGetTheirReplyAndAreClosed) {
    uint16_t refused = testing::freePort();
    testing::Backlogged unanswered;
    struct Case {
        const char* name;
        std::string send;
        std::string reply;  // everything the client receives before the close
    };
    const std::string ok = bytes({5, 0});
    const std::string zeros = bytes({1, 0, 0, 0, 0, 0, 0});
    for (const Case& c : {
             Case{"socks4 greeting", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""},
             Case{"http on the socks port", "GET / HTTP/1.1\r\n\r\n", ""},
             Case{"no acceptable method", bytes({5, 1, 2}), bytes({5, 0xff})},
             Case{"wrong request version", kGreeting + bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
                  ok + bytes({5, 1, 0}) + zeros},
             Case{"bind", kGreeting + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
                  ok + bytes({5, 7, 0}) + zeros},
             Case{"unknown command", kGreeting + bytes({5, 9, 0, 1, 127, 0, 0, 1, 0, 80}),
                  ok + bytes({5, 7, 0}) + zeros},
             Case{"unknown address type", kGreeting + bytes({5, 1, 0, 7, 1, 2}),
                  ok + bytes({5, 8, 0}) + zeros},
             Case{"connection refused", kGreeting + connectV4(refused),
                  ok + bytes({5, 5, 0}) + zeros},
             Case{"connect timeout", kGreeting + connectV4(unanswered.port()),
                  ok + bytes({5, 6, 0}) + zeros},
             Case{"unresolvable name", kGreeting + bytes({5, 1, 0, 3, 3, 'a', ' ', 'b', 0, 80}),
                  ok + bytes({5, 4, 0}) + zeros},
             Case{"truncated greeting, then silence", bytes({5, 2, 0}), ""},
             Case{"truncated request, then silence", kGreeting + bytes({5, 1, 0, 3, 200, 'a'}), ok},
         }) {
        SCOPED_TRACE(c.name);
        UniqueFd s = connectTo(socksPort_);
        ASSERT_GE(s.get(), 0);
        ASSERT_TRUE(sendAll(s.get(), c.send));
        std::string got;
        EXPECT_TRUE(waitClosed(s.get(), &got));
        EXPECT_EQ(got, c.reply);
    }
    // None of it hurt the listener.
    UniqueFd c = socksConnect(echo_.port(), "still");
    EXPECT_EQ(recvExactly(c.get(), 5), "still");
}

TEST_F(InstanceTest, StalledClientsDoNotHoldUpOthers) {
    // The stalled ones would only go at their handshake deadline, an hour away: a client that
    // had to wait for them would see its receive time out instead of an answer.
    instance_->close();
    instance_ = start(document(socksPort_, httpPort_), std::chrono::hours(1));
    ASSERT_TRUE(instance_);
    std::vector<UniqueFd> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(connectTo(socksPort_));
        sendAll(stalled.back().get(), bytes({5}));
    }
    UniqueFd c = socksConnect(echo_.port(), "x");
    EXPECT_EQ(recvExactly(c.get(), 1), "x");
}

// A SOCKS5 UDP association's control connection, once the association is up.
UniqueFd udpAssociate(uint16_t socksPort) {
    UniqueFd control = connectTo(socksPort);
    EXPECT_TRUE(sendAll(control.get(), kGreeting + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(recvExactly(control.get(), 2), bytes({5, 0}));
    EXPECT_EQ(recvExactly(control.get(), 10).substr(0, 2), bytes({5, 0}));
    return control;
}

// Whether the peer reset the connection: a refusal at a cap, not the handshake deadline's close.
bool wasReset(int fd) {
    char buf[64];
    return ::recv(fd, buf, sizeof buf, 0) < 0 && errno == ECONNRESET;
}

TEST_F(InstanceTest, AtACapTheNewestConnectionIsResetAndTheOthersGoOn) {
    instance_->close();
    instance_ = start(document(socksPort_, httpPort_), 1s, [](InstanceOptions& o) {
        o.maxConnectionsPerInbound = 2;
        o.maxConnections = 3;
    });
    ASSERT_TRUE(instance_);
    UniqueFd relayed = socksConnect(echo_.port(), "a");
    UniqueFd association = udpAssociate(socksPort_);  // holds its slot like a relay does
    EXPECT_EQ(recvExactly(relayed.get(), 1), "a");

    // The SOCKS5 inbound is full: the next client is reset before any answer.
    UniqueFd overInbound = connectTo(socksPort_);
    EXPECT_TRUE(wasReset(overInbound.get()));
    // The HTTP inbound has room until the instance is full.
    UniqueFd tunnel = connectTo(httpPort_);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    ASSERT_TRUE(sendAll(tunnel.get(),
                        "CONNECT 127.0.0.1:" + std::to_string(echo_.port()) + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(recvExactly(tunnel.get(), established.size()), established);
    UniqueFd overAll = connectTo(httpPort_);
    EXPECT_TRUE(wasReset(overAll.get()));

    // Nothing established was touched.
    ASSERT_TRUE(sendAll(relayed.get(), "b"));
    EXPECT_EQ(recvExactly(relayed.get(), 1), "b");
    ASSERT_TRUE(sendAll(tunnel.get(), "c"));
    EXPECT_EQ(recvExactly(tunnel.get(), 1), "c");

    // An ended connection gives its slots back (as soon as its relay has seen the close).
    relayed.reset();
    bool admitted = false;
    for (auto end = std::chrono::steady_clock::now() + kWait;
         !admitted && std::chrono::steady_clock::now() < end;) {
        UniqueFd c = connectTo(socksPort_);
        admitted = sendAll(c.get(), kGreeting) && recvExactly(c.get(), 2) == bytes({5, 0});
        if (!admitted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(admitted) << "the slot of the closed relay never came back";
}

TEST_F(InstanceTest, RelaysAndUdpAssociationsEndWhenNothingMovesForTheirIdleTimeout) {
    // The busy relay moves a byte every 50 ms, far inside its timeout even on a loaded machine.
    instance_->close();
    instance_ = start(document(socksPort_, httpPort_), 1s, [](InstanceOptions& o) {
        o.timeouts.tcpIdle = 1500ms;
        o.timeouts.udpIdle = 1500ms;
    });
    ASSERT_TRUE(instance_);
    UniqueFd quiet = socksConnect(echo_.port(), "q");
    EXPECT_EQ(recvExactly(quiet.get(), 1), "q");
    UniqueFd association = udpAssociate(socksPort_);
    UniqueFd busy = socksConnect(echo_.port());
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(sendAll(busy.get(), "x"));
        ASSERT_EQ(recvExactly(busy.get(), 1), "x") << "a relay in use was ended";
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(waitClosed(quiet.get())) << "the quiet relay is still open";
    EXPECT_TRUE(waitClosed(association.get())) << "the quiet association is still open";
    ASSERT_TRUE(sendAll(busy.get(), "y"));
    EXPECT_EQ(recvExactly(busy.get(), 1), "y");
}

TEST_F(InstanceTest, HttpConnectAndAbsoluteForm) {
    UniqueFd tunnel = connectTo(httpPort_);
    std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo_.port()) + " HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(sendAll(tunnel.get(), connect + "early"));
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(recvExactly(tunnel.get(), established.size()), established);
    EXPECT_EQ(recvExactly(tunnel.get(), 5), "early");

    // The echo server shows what an origin server receives.
    UniqueFd get = connectTo(httpPort_);
    std::string authority = "127.0.0.1:" + std::to_string(echo_.port());
    ASSERT_TRUE(sendAll(get.get(), "GET http://" + authority +
                                       "/x?y HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
                                       "User-Agent: t\r\n\r\n"));
    std::string want = "GET /x?y HTTP/1.1\r\nHost: " + authority +
                       "\r\nUser-Agent: t\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(recvExactly(get.get(), want.size()), want);
}

TEST_F(InstanceTest, MalformedHttpRequestsGetAnErrorAndAreClosed) {
    uint16_t refused = testing::freePort();
    testing::Backlogged unanswered;
    struct Case {
        const char* name;
        std::string send;
        std::string status;  // the status line, or "" for a silent close
    };
    for (const Case& c : {
             Case{"garbage", "\x16\x03\x01\x00\x05hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
             Case{"origin form", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 400 Bad Request"},
             Case{"connect without port", "CONNECT example.com HTTP/1.1\r\n\r\n",
                  "HTTP/1.1 400 Bad Request"},
             Case{"oversized head", "GET http://a/ HTTP/1.1\r\nX: " + std::string(70000, 'a'),
                  "HTTP/1.1 431 Request Header Fields Too Large"},
             Case{"refused", "CONNECT 127.0.0.1:" + std::to_string(refused) + " HTTP/1.1\r\n\r\n",
                  "HTTP/1.1 502 Bad Gateway"},
             Case{"connect timeout",
                  "CONNECT 127.0.0.1:" + std::to_string(unanswered.port()) + " HTTP/1.1\r\n\r\n",
                  "HTTP/1.1 504 Gateway Timeout"},
             Case{"silence after a partial head", "GET http://a/ HTTP/1.1\r\n", ""},
         }) {
        SCOPED_TRACE(c.name);
        UniqueFd s = connectTo(httpPort_);
        ASSERT_TRUE(sendAll(s.get(), c.send));
        std::string got;
        EXPECT_TRUE(waitClosed(s.get(), &got));
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status);
    }
}

TEST_F(InstanceTest, UdpAssociateRelaysDatagramsWhileTheControlConnectionLives) {
    testing::UdpEcho echo;
    UniqueFd control = connectTo(socksPort_);
    ASSERT_TRUE(sendAll(control.get(), kGreeting + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
    ASSERT_EQ(recvExactly(control.get(), 2), bytes({5, 0}));
    std::string reply = recvExactly(control.get(), 10);
    ASSERT_EQ(reply.substr(0, 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
    uint16_t relayPort =
        static_cast<uint16_t>(static_cast<uint8_t>(reply[8]) << 8 | static_cast<uint8_t>(reply[9]));

    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    timeval tv{10, 0};  // only answers are waited for; what must not come is shown otherwise
    ::setsockopt(udp.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(relayPort);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(udp.get(), reinterpret_cast<sockaddr*>(&relay), sizeof relay), 0);
    auto exchange = [&](const std::string& datagram) {
        ::send(udp.get(), datagram.data(), datagram.size(), 0);
        char buf[2048];
        ssize_t n = ::recv(udp.get(), buf, sizeof buf, 0);
        return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    };

    std::string header = bytes({0, 0, 0, 1, 127, 0, 0, 1}) + portBytes(echo.port());
    EXPECT_EQ(exchange(header + "ping"), header + "ping");  // the source is the echo server
    std::string byName = bytes({0, 0, 0, 3, 9}) + "localhost" + portBytes(echo.port());
    std::string answer = exchange(byName + "pong");
    EXPECT_EQ(answer.substr(answer.size() - 4), "pong");
    // Fragments are dropped: the answer to the datagram behind it is the next thing to come.
    std::string fragment = bytes({0, 0, 1, 1, 127, 0, 0, 1}) + portBytes(echo.port());
    ::send(udp.get(), (fragment + "frag").data(), fragment.size() + 4, 0);
    EXPECT_EQ(exchange(header + "next"), header + "next");
    EXPECT_EQ(settle(up_, 12), 12);
    EXPECT_EQ(settle(down_, 12), 12);

    control.reset();  // ends the association, and its relay port closes with it
    bool refused = false;
    for (auto end = std::chrono::steady_clock::now() + kWait;
         !refused && std::chrono::steady_clock::now() < end;) {
        std::string probe = header + "probe";
        ::send(udp.get(), probe.data(), probe.size(), 0);
        pollfd p{udp.get(), POLLIN, 0};
        ::poll(&p, 1, 100);  // an echo, a refusal, or a probe lost while the association ended
        char buf[2048];
        refused = ::recv(udp.get(), buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
    }
    EXPECT_TRUE(refused) << "the relay port still takes datagrams";
    EXPECT_EQ(exchange(header + "late"), "");
}

// A UDP socket bound on that loopback address, with a receive timeout for awaited answers.
UniqueFd boundUdp(const char* ip, uint16_t* port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Only the endpoint the client announced may use the association: a datagram from another local
// socket that comes first neither reaches the target nor takes over the association.
TEST_F(InstanceTest, UdpAssociationTakesOnlyTheAnnouncedEndpoint) {
    testing::UdpEcho echo;
    struct Case {
        const char* name;
        bool announceAddress, announcePort;
        const char* intruderIP;  // 127.0.0.2 is another host as far as the proxy can tell
    };
    for (const auto& c :
         {Case{"address and port", true, true, "127.0.0.1"},
          Case{"port alone", false, true, "127.0.0.1"},
          Case{"neither: the control connection's host", false, false, "127.0.0.2"}}) {
        SCOPED_TRACE(c.name);
        uint16_t clientPort = 0, intruderPort = 0;
        UniqueFd client = boundUdp("127.0.0.1", &clientPort);
        UniqueFd intruder = boundUdp(c.intruderIP, &intruderPort);
        ASSERT_GE(client.get(), 0);
        ASSERT_GE(intruder.get(), 0);

        UniqueFd control = connectTo(socksPort_);
        std::string announce = c.announceAddress ? bytes({127, 0, 0, 1}) : bytes({0, 0, 0, 0});
        announce += portBytes(c.announcePort ? clientPort : 0);
        ASSERT_TRUE(sendAll(control.get(), kGreeting + bytes({5, 3, 0, 1}) + announce));
        ASSERT_EQ(recvExactly(control.get(), 2), bytes({5, 0}));
        std::string reply = recvExactly(control.get(), 10);
        ASSERT_EQ(reply.substr(0, 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(static_cast<uint16_t>(static_cast<uint8_t>(reply[8]) << 8 |
                                                     static_cast<uint8_t>(reply[9])));
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto sendTo = [&](const UniqueFd& from, const std::string& datagram) {
            return ::sendto(from.get(), datagram.data(), datagram.size(), 0,
                            reinterpret_cast<sockaddr*>(&relay), sizeof relay);
        };

        std::string header = bytes({0, 0, 0, 1, 127, 0, 0, 1}) + portBytes(echo.port());
        int64_t up = up_->load();
        ASSERT_GT(sendTo(intruder, header + "intruder"), 0);
        ASSERT_GT(sendTo(client, header + "mine"), 0);
        char buf[2048];
        ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                  header + "mine");
        // The relay handles datagrams in order: had the intruder's gone out, it would have
        // been counted and its echo would be back before ours.
        EXPECT_EQ(up_->load() - up, 4);
        EXPECT_LT(::recv(intruder.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
        EXPECT_LT(::recv(client.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
    }
}

TEST(InstanceLifecycle, CloseEndsConnectionsAndFreesPortsForTheNextInstance) {
    testing::TcpEcho echo;
    uint16_t socksPort = testing::freePort();
    Document d;
    d.logLevel = LogLevel::None;
    d.inbounds.resize(1);
    d.inbounds[0].listen = "127.0.0.1";
    d.inbounds[0].port = socksPort;
    d.outbounds.resize(1);

    InstanceOptions options;
    options.timeouts.handshake = std::chrono::hours(1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto created = Instance::create(d, options);
        ASSERT_TRUE(created);
        auto instance = *created;
        EXPECT_EQ(instance->stats(), nullptr);  // no "stats" member
        auto err = instance->start();
        ASSERT_FALSE(err) << err->text;
        ASSERT_TRUE(instance->start());  // a second start is refused

        UniqueFd c = connectTo(socksPort);
        ASSERT_TRUE(sendAll(c.get(), kGreeting + connectV4(echo.port()) + "hi"));
        ASSERT_EQ(recvExactly(c.get(), 12 + 2).substr(12), "hi");
        UniqueFd idle = connectTo(socksPort);

        // The idle one is an hour from its handshake deadline: close() returns only by ending it.
        std::promise<void> closed;
        auto done = closed.get_future();
        std::thread([instance, closed = std::move(closed)]() mutable {
            instance->close();
            closed.set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(kWait), std::future_status::ready)
            << "close() waits for its connections";
        EXPECT_TRUE(waitClosed(c.get()));
        EXPECT_TRUE(waitClosed(idle.get()));
        instance->close();
        auto again = instance->start();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->text, "closed");
    }
}

TEST(InstanceLifecycle, ATakenPortFailsStartWithTheSystemsWordsAndHoldsNothing) {
    uint16_t first = testing::freePort();
    UniqueFd taken(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t second = ntohs(a.sin_port);

    Document d;
    d.inbounds.resize(2);
    d.inbounds[0].listen = d.inbounds[1].listen = "127.0.0.1";
    d.inbounds[0].port = first;
    d.inbounds[1].port = second;
    d.inbounds[1].protocol = Inbound::Protocol::Http;
    d.outbounds.resize(1);
    auto instance = Instance::create(d);
    ASSERT_TRUE(instance);
    auto err = (*instance)->start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text,
              "listen tcp 127.0.0.1:" + std::to_string(second) + ": Address already in use");

    // The port that did bind was given back.
    taken.reset();
    auto retry = Instance::create(d);
    ASSERT_TRUE(retry);
    auto ok = (*retry)->start();
    EXPECT_FALSE(ok) << ok->text;
}

}  // namespace
}  // namespace tarvik::proxy

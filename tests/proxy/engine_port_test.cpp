// The tunnel engine running our proxy core (with a stand-in TUN bridge): what tarvikd gets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/config.h"
#include "core/engine.h"
#include "proxy/core_port.h"
#include "tests/proxy/net_util.h"
#include "tests/support/fake_ports.h"

namespace tarvik::proxy {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The desktop program's document on free ports; with `freedom`, its "proxy" outbound is direct.
std::string document(uint16_t socks, uint16_t http, bool freedom) {
    core::Server server;
    server.IP = "203.0.113.7";
    server.reality.PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
    // The base is the document XrayConfig builds, so a change in its output reaches these tests.
    // The ports are patched by position, so inbound 0 must stay SOCKS5 and inbound 1 HTTP.
    json doc = json::parse(core::XrayConfig("b831381d-6324-4d53-ad4f-8cda48b30811", server));
    doc["inbounds"][0]["port"] = socks;
    doc["inbounds"][1]["port"] = http;
    // The whole outbound is replaced but keeps the tag "proxy", so traffic is still counted under
    // it while connections go straight to loopback targets.
    if (freedom) doc["outbounds"][0] = {{"protocol", "freedom"}, {"tag", "proxy"}};
    return doc.dump();
}

// The member order matters: the bridge takes the journal and the engine takes the bridge, so the
// engine is built last and destroyed first.
struct EngineWithOurCore : ::testing::Test {
    tarvik::testing::Journal journal;
    tarvik::testing::FakeTunBridge bridge{journal};
    core::Engine engine{processCore(), bridge};
    uint16_t socks = testing::freePort();
    uint16_t http = testing::freePort();
    // Runs even when an ASSERT leaves the test body early, so no engine stays running into the
    // next test.
    void TearDown() override { engine.Stop(); }
};

TEST_F(EngineWithOurCore, CountsWhatMovesThroughTheProxyOutbound) {
    testing::TcpEcho echo;
    for (int round = 0; round < 2; ++round) {  // the ports are free again after Stop
        SCOPED_TRACE(round);
        auto err = engine.Start(document(socks, http, true));
        // The message operand is evaluated only when the assertion fails, so an empty err is never
        // dereferenced.
        ASSERT_FALSE(err) << err->text;
        ASSERT_TRUE(engine.Running());

        auto c = testing::connectTo(socks);
        std::string request = {5,
                               1,
                               0,
                               5,
                               1,
                               0,
                               1,
                               127,
                               0,
                               0,
                               1,
                               static_cast<char>(echo.port() >> 8),
                               static_cast<char>(echo.port() & 0xff)};
        std::string payload(50000, 'p');
        ASSERT_TRUE(testing::sendAll(c.get(), request + payload));
        // The 12 bytes before the echo are the 2-byte method reply and the 10-byte CONNECT reply
        // with an IPv4 address.
        ASSERT_EQ(testing::recvExactly(c.get(), 12 + payload.size()).size(), 12 + payload.size());
        // The counters move with the bytes; allow far more than the relay takes.
        for (auto end = std::chrono::steady_clock::now() + 30s;
             engine.Traffic("down") < 50000 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        // Exact equality shows that the 13 request bytes and 12 reply bytes of the handshake are
        // not counted.
        EXPECT_EQ(engine.Traffic("up"), 50000);
        EXPECT_EQ(engine.Traffic("down"), 50000);
        EXPECT_EQ(engine.Traffic("DOWN"), 50000);

        engine.Stop();
        EXPECT_FALSE(engine.Running());
        // The counters must not survive Stop, or the second round would read 100000.
        EXPECT_EQ(engine.Traffic("up"), 0);
        EXPECT_TRUE(testing::waitClosed(c.get()));
    }
    EXPECT_EQ(engine.XrayVersion(), "0.1.0");
}

TEST_F(EngineWithOurCore, FailuresCarryTheCoresWords) {
    json firefox = json::parse(document(socks, http, false));
    // This path exists only because document() was called with freedom false.
    firefox["outbounds"][0]["streamSettings"]["realitySettings"]["fingerprint"] = "firefox";
    auto vless = engine.Start(firefox.dump());
    ASSERT_TRUE(vless);
    EXPECT_EQ(vless->text,
              "xray: vless outbound: reality: fingerprint \"firefox\" is not supported (only "
              "\"chrome\")");

    auto truncated = engine.Start("{\"inbounds\":");
    ASSERT_TRUE(truncated);
    // rfind with position 0 is a prefix test; the JSON parser's own wording after it is left open.
    EXPECT_EQ(truncated->text.rfind("config: invalid JSON: ", 0), 0u) << truncated->text;

    json doc = json::parse(document(socks, http, true));
    doc["inbounds"][0]["port"] = "1080";
    auto typed = engine.Start(doc.dump());
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->text, "config: inbounds[0].port: expected a number");

    testing::TcpEcho holder;  // its listening port is taken
    // The HTTP inbound gets the taken port while the SOCKS5 port is free. The last Start reuses
    // that SOCKS5 port and would fail if a listener were left on it.
    auto taken = engine.Start(document(socks, holder.port(), true));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->text, "xray start: listen tcp 127.0.0.1:" + std::to_string(holder.port()) +
                               ": Address already in use");
    EXPECT_FALSE(engine.Running());

    // Nothing of the failed start stayed bound.
    auto ok = engine.Start(document(socks, http, true));
    EXPECT_FALSE(ok) << ok->text;
}

}  // namespace
}  // namespace tarvik::proxy

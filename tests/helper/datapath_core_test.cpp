// The proxy core as the data path runs it: made from the typed settings, it is the instance the
// desktop program's document describes, counts what its tunnel outbound carries, and fails with
// the words a document of the same values would get.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/tunnel_document.h"
#include "helper/datapath/proxy_document.h"
#include "proxy/config/config_loader.h"
#include "proxy/instance.h"
#include "tests/proxy/net_util.h"

namespace tarvik::helper::datapath {
namespace {

using namespace std::chrono_literals;
namespace net = proxy::testing;

// The server goes through config::tunnelSettings rather than being filled in field by field, so
// members not set here, such as the flow and the fingerprint, get whatever that function gives
// them. Each call builds a fresh value, which lets a test spoil its own copy without touching
// another's.
config::TunnelSettings settings() {
    config::Server server;
    server.IP = "203.0.113.7";
    server.reality.Port = 8443;
    server.reality.PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
    server.reality.ShortID = "0123";
    server.reality.SNI = "front.example";
    return config::tunnelSettings("b831381d-6324-4d53-ad4f-8cda48b30811", server);
}

// The members an instance acts on, side by side.
void expectSameDocument(const proxy::Document& a, const proxy::Document& b) {
    EXPECT_EQ(a.logLevel, b.logLevel);
    // Equal sizes are asserted, not just expected: the loop indexes b by a's length and would read
    // past b's end otherwise. A failed ASSERT leaves only this helper, and the calling test goes
    // on.
    ASSERT_EQ(a.inbounds.size(), b.inbounds.size());
    for (size_t i = 0; i < a.inbounds.size(); ++i) {
        SCOPED_TRACE("inbound " + std::to_string(i));
        EXPECT_EQ(a.inbounds[i].protocol, b.inbounds[i].protocol);
        EXPECT_EQ(a.inbounds[i].tag, b.inbounds[i].tag);
        EXPECT_EQ(a.inbounds[i].listen, b.inbounds[i].listen);
        EXPECT_EQ(a.inbounds[i].port, b.inbounds[i].port);
        EXPECT_EQ(a.inbounds[i].socks.udp, b.inbounds[i].socks.udp);
    }
    ASSERT_EQ(a.outbounds.size(), b.outbounds.size());
    for (size_t i = 0; i < a.outbounds.size(); ++i) {
        SCOPED_TRACE("outbound " + std::to_string(i));
        // The freedom and vless parts are both compared whatever the protocol is, so a value left
        // in the part an outbound does not use also counts as a difference.
        const auto &x = a.outbounds[i], &y = b.outbounds[i];
        EXPECT_EQ(x.protocol, y.protocol);
        EXPECT_EQ(x.tag, y.tag);
        EXPECT_EQ(x.mark, y.mark);
        EXPECT_EQ(x.freedom.domainStrategy, y.freedom.domainStrategy);
        EXPECT_EQ(x.vless.address, y.vless.address);
        EXPECT_EQ(x.vless.port, y.vless.port);
        EXPECT_EQ(x.vless.id, y.vless.id);
        EXPECT_EQ(x.vless.flow, y.vless.flow);
        EXPECT_EQ(x.vless.encryption, y.vless.encryption);
        EXPECT_EQ(x.vless.reality.serverName, y.vless.reality.serverName);
        EXPECT_EQ(x.vless.reality.publicKey, y.vless.reality.publicKey);
        EXPECT_EQ(x.vless.reality.shortId, y.vless.reality.shortId);
        EXPECT_EQ(x.vless.reality.fingerprint, y.vless.reality.fingerprint);
        EXPECT_EQ(x.vless.reality.spiderX, y.vless.reality.spiderX);
    }
    EXPECT_EQ(a.stats, b.stats);
    EXPECT_EQ(a.statsOutboundUplink, b.statsOutboundUplink);
    EXPECT_EQ(a.statsOutboundDownlink, b.statsOutboundDownlink);
}

// Two routes from the same settings must meet: proxyDocument fills the structure directly, while
// documentText writes text that loadDocument parses. A default that the loader supplies for an
// absent member therefore has to be set by proxyDocument too. No listeners are passed, so the
// typed side's default ports are compared with those in the text.
TEST(DataPathCore, TheTypedDocumentIsTheOneTheTextDescribes) {
    auto typed = proxyDocument(settings());
    ASSERT_TRUE(typed.ok()) << typed.error().text;
    auto read = proxy::loadDocument(config::documentText(settings()));
    ASSERT_TRUE(read.ok()) << read.error().text;
    expectSameDocument(*typed, *read);
}

// A bad value from the service is refused by member, as the document's text would be.
TEST(DataPathCore, BadValuesAreNamedAsInTheDocument) {
    // The edit is a plain function pointer, which works because the lambdas below capture nothing.
    // Each changes a single member, so the refusal can only be about that one.
    struct Case {
        const char* what;
        void (*edit)(config::TunnelSettings&);
    };
    // Each value just misses its form: 31 characters are one short of the 32 hex digits of a UUID,
    // "short" has 5 characters where the good key has 43, and "abc" is an odd number of hex
    // digits, so not whole bytes.
    const Case cases[] = {
        {"id", [](config::TunnelSettings& s) { s.userId = std::string(31, 'u'); }},
        {"flow", [](config::TunnelSettings& s) { s.flow = "xtls-rprx-direct"; }},
        {"public key", [](config::TunnelSettings& s) { s.publicKey = "short"; }},
        {"short id", [](config::TunnelSettings& s) { s.shortId = "abc"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken afresh for each case; a shared value would still carry the previous case's bad
        // member, and that one might be reported instead.
        config::TunnelSettings s = settings();
        c.edit(s);
        auto typed = proxyDocument(s);
        ASSERT_FALSE(typed.ok());
        auto read = proxy::loadDocument(config::documentText(s));
        ASSERT_FALSE(read.ok());
        // The expected words are taken from the loader at run time, so rewording a message there
        // needs no change here. What proxyDocument adds is the prefix alone.
        EXPECT_EQ(typed.error().text, "config: " + read.error().text);
    }
}

// gtest builds a new fixture object for each test, so each test gets its own pair of ports and
// does not depend on fixed ones being free.
struct OnFreePorts : ::testing::Test {
    Listeners listeners{net::freePort(), net::freePort()};
};

TEST_F(OnFreePorts, CountsWhatMovesThroughTheTunnelOutbound) {
    net::TcpEcho echo;
    auto doc = proxyDocument(settings(), listeners);
    ASSERT_TRUE(doc.ok()) << doc.error().text;
    // The tunnel's outbound goes direct here: no server is needed to count bytes.
    doc->outbounds[0] = proxy::Outbound{};
    doc->outbounds[0].protocol = proxy::Outbound::Protocol::Freedom;
    // The reset dropped the tag with everything else, so it is set again before the document is
    // handed over; the counts below are expected for this outbound.
    doc->outbounds[0].tag = "proxy";
    // The document is moved into the instance, so changes to it have to be made before this line.
    auto instance = proxy::Instance::create(std::move(*doc));
    ASSERT_TRUE(instance.ok()) << instance.error().text;
    ASSERT_EQ((*instance)->start(), std::nullopt);

    auto c = net::connectTo(listeners.socks);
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
    // Greeting, request and payload are sent together without waiting for the replies, so the
    // listener must also relay the bytes it read beyond the request.
    ASSERT_TRUE(net::sendAll(c.get(), request + payload));
    // The 12 extra bytes are the proxy's own replies: 2 for the chosen method and 10 for the
    // connect answer with an IPv4 address. With the echoed payload that makes 50012.
    ASSERT_EQ(net::recvExactly(c.get(), 12 + payload.size()).size(), 12 + payload.size());
    // The counters move with the bytes; allow far more than the relay takes.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         (*instance)->traffic().down < 50000 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    // Exactly the payload: neither the 13 bytes of handshake sent nor the 12 received are counted.
    // The loop waits for down alone because an echoed byte must have gone up first.
    EXPECT_EQ((*instance)->traffic().up, 50000);
    EXPECT_EQ((*instance)->traffic().down, 50000);

    (*instance)->close();
    // The client has not closed its end, so this end of stream shows that close() also ends
    // connections still open, not just the listeners.
    EXPECT_TRUE(net::waitClosed(c.get()));
}

TEST_F(OnFreePorts, FailuresCarryTheCoresWords) {
    config::TunnelSettings firefox = settings();
    // The typed document still accepts this fingerprint, as the next assertion shows; the refusal
    // comes later, from Instance::create.
    firefox.fingerprint = "firefox";
    auto doc = proxyDocument(firefox, listeners);
    ASSERT_TRUE(doc.ok()) << doc.error().text;
    auto refused = proxy::Instance::create(std::move(*doc));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text,
              "vless outbound: reality: fingerprint \"firefox\" is not supported (only "
              "\"chrome\")");

    net::TcpEcho holder;  // its listening port is taken
    // The first port is free and the second is held, so the error must name the second. Creating
    // the instance still succeeds because ports are bound in start(), and holder has to outlive
    // that call to keep its port taken.
    auto taken = proxyDocument(settings(), {listeners.socks, holder.port()});
    ASSERT_TRUE(taken.ok());
    auto instance = proxy::Instance::create(std::move(*taken));
    ASSERT_TRUE(instance.ok()) << instance.error().text;
    auto err = (*instance)->start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text,
              "listen tcp 127.0.0.1:" + std::to_string(holder.port()) + ": Address already in use");
    (*instance)->close();
}

}  // namespace
}  // namespace tarvik::helper::datapath

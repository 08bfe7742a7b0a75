/*
 * Checks how loadDocument turns JSON text into a typed Document, or into an error whose text names
 * the offending member, and how Instance::create then accepts or refuses that Document. The cases
 * build on the JSON that config::XrayConfig generates: a test edits a copy of it, dumps it to text
 * and loads it, so the whole path from text to result runs. The instance tests move the loaded
 * Document into create and look at the instance or at the error. The switches for traffic counters
 * are followed the same way, from the JSON down to the counters an instance offers.
 */
#include "proxy/config/config_loader.h"

#include <gtest/gtest.h>

#include "config/tunnel_document.h"
#include "proxy/instance.h"

namespace tarvik::proxy {
namespace {

// The document the desktop program really sends, VLESS outbound first.
Json productionDocument() {
    // The loader checks the form of these values, so they must stay well formed: the public key
    // has 43 base64url characters, which hold 32 bytes, and the short ID has 16 hex digits, the
    // longest length accepted. A malformed one would fail nearly every test here at once.
    config::Server server;
    server.IP = "203.0.113.7";
    server.reality.Port = 8443;
    server.reality.PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
    server.reality.ShortID = "6ba85179e30d4fc2";
    server.reality.SNI = "www.example.com";
    return Json::parse(config::XrayConfig("b831381d-6324-4d53-ad4f-8cda48b30811", server));
}

// The same with a freedom outbound first, which this core can run.
Json freedomFirst() {
    Json doc = productionDocument();
    // Whole objects are swapped, so each outbound keeps its tag: "direct" comes first and "proxy"
    // second.
    std::swap(doc["outbounds"][0], doc["outbounds"][1]);
    return doc;
}

TEST(ConfigLoader, AcceptsWhatTheDesktopProgramWrites) {
    auto doc = loadDocument(productionDocument().dump());
    ASSERT_TRUE(doc) << doc.error().text;
    // The size checks must stop the test on failure, because the lines after them index into the
    // vectors.
    ASSERT_EQ(doc->inbounds.size(), 2u);
    EXPECT_EQ(doc->inbounds[0].protocol, Inbound::Protocol::Socks);
    EXPECT_EQ(doc->inbounds[0].listen, "127.0.0.1");
    EXPECT_EQ(doc->inbounds[0].port, 1080);
    EXPECT_TRUE(doc->inbounds[0].socks.udp);
    EXPECT_EQ(doc->inbounds[1].protocol, Inbound::Protocol::Http);
    EXPECT_EQ(doc->inbounds[1].port, 1081);
    ASSERT_EQ(doc->outbounds.size(), 2u);
    const Outbound& vless = doc->outbounds[0];
    EXPECT_EQ(vless.protocol, Outbound::Protocol::Vless);
    EXPECT_EQ(vless.tag, "proxy");
    EXPECT_EQ(vless.vless.address, "203.0.113.7");
    EXPECT_EQ(vless.vless.port, 8443);
    // The flow, fingerprint and spiderX are not set in productionDocument(); these checks pin what
    // the generator writes or the loader fills in.
    EXPECT_EQ(vless.vless.flow, "xtls-rprx-vision");
    EXPECT_EQ(vless.vless.reality.serverName, "www.example.com");
    EXPECT_EQ(vless.vless.reality.shortId, "6ba85179e30d4fc2");
    EXPECT_EQ(vless.vless.reality.fingerprint, "chrome");
    EXPECT_EQ(vless.vless.reality.spiderX, "/");
    EXPECT_EQ(doc->outbounds[1].protocol, Outbound::Protocol::Freedom);
    EXPECT_EQ(doc->logLevel, LogLevel::Warning);
    // The counters need three things: the "stats" member, whose presence sets this flag, and one
    // switch per direction under policy.system.
    EXPECT_TRUE(doc->stats);
    EXPECT_TRUE(doc->statsOutboundUplink);
    EXPECT_TRUE(doc->statsOutboundDownlink);
}

// A document that names no address listens where only this machine reaches it.
TEST(ConfigLoader, ListenDefaultsToLoopback) {
    Json doc = productionDocument();
    // Without the member, the address checked below can only be the loader's default, not one the
    // generator wrote.
    doc["inbounds"][0].erase("listen");
    auto loaded = loadDocument(doc.dump());
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->inbounds[0].listen, "127.0.0.1");
}

TEST(ConfigLoader, ExtrasTestsAndLaterWorkRelyOn) {
    Json doc = productionDocument();
    // "raw" must load as a network name, whereas "ws" is refused in the table of bad cases.
    doc["outbounds"][0]["streamSettings"]["network"] = "raw";
    doc["outbounds"][1]["streamSettings"] = {{"sockopt", {{"mark", 255}}}};
    doc["outbounds"][1]["settings"] = {{"domainStrategy", "UseIPv4"}};
    doc["routing"] = {{"rules", Json::array()}};  // unknown members are ignored
    doc["inbounds"][0]["sniffing"] = {{"enabled", true}};
    doc["inbounds"][1]["settings"] = nullptr;  // null reads as absent
    auto loaded = loadDocument(doc.dump());
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->outbounds[1].mark, 255u);
    EXPECT_EQ(loaded->outbounds[1].freedom.domainStrategy, DomainStrategy::UseIPv4);
    // The mark is optional, so an outbound without one stays empty instead of reading as 0, which
    // is itself a valid mark.
    EXPECT_FALSE(loaded->outbounds[0].mark.has_value());
}

// One change to the production document and the exact error it must cause. Since null stands for
// removal, a row cannot put a literal null into the document.
struct BadCase {
    const char* pointer;  // JSON pointer of the member to change
    Json value;           // null removes the member
    const char* error;
};

class ConfigLoaderRejects : public ::testing::TestWithParam<BadCase> {};

// Applies a single change to a fresh document, so the error can only stem from that change, and
// compares the full text: an error blaming another member fails too.
TEST_P(ConfigLoaderRejects, NamingTheMember) {
    const BadCase& c = GetParam();
    Json doc = productionDocument();
    Json::json_pointer ptr(c.pointer);
    // Removal goes through the parent and erases by key, so it works for members of objects but
    // not for array elements. Assignment through the pointer creates a last member that does not
    // exist yet, so a row can also add one, such as sockopt.
    if (c.value.is_null())
        doc[ptr.parent_pointer()].erase(ptr.back());
    else
        doc[ptr] = c.value;
    auto loaded = loadDocument(doc.dump());
    ASSERT_FALSE(loaded) << c.pointer;
    EXPECT_EQ(loaded.error().text, c.error);
}

// Rows give the place as a JSON pointer, while errors spell it with dots and brackets:
// /inbounds/0/port becomes inbounds[0].port. Types are not coerced, so the port "443" is refused
// as a text, and 0 and 70000 miss the range 1-65535 at either end. The short ID "6ba8517" fails
// because its 7 digits do not pair up. Where a row sets a whole object, the error still names the
// member inside it, as with sockopt.mark. A duplicate tag is reported at the later outbound.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLoaderRejects,
    ::testing::Values(
        BadCase{"/outbounds/0/settings/vnext/0/port", "443",
                "outbounds[0].settings.vnext[0].port: expected a number"},
        BadCase{"/outbounds/0/settings/vnext/0/port", 0,
                "outbounds[0].settings.vnext[0].port: port out of range (1-65535): 0"},
        BadCase{"/outbounds/0/settings/vnext/0/address", nullptr,
                "outbounds[0].settings.vnext[0].address: missing"},
        BadCase{"/outbounds/0/settings/vnext", Json::array(),
                "outbounds[0].settings.vnext: expected one server"},
        BadCase{
            "/outbounds/0/settings/vnext/0/users/0/id", "",
            "outbounds[0].settings.vnext[0].users[0].id: expected a UUID or a text of 1-30 bytes"},
        BadCase{
            "/outbounds/0/settings/vnext/0/users/0/flow", "xtls-rprx-direct",
            "outbounds[0].settings.vnext[0].users[0].flow: unsupported flow \"xtls-rprx-direct\""},
        BadCase{"/outbounds/0/streamSettings/security", "tls",
                "outbounds[0].streamSettings.security: only \"reality\" is supported"},
        BadCase{"/outbounds/0/streamSettings/network", "ws",
                "outbounds[0].streamSettings.network: unsupported network \"ws\""},
        BadCase{"/outbounds/0/streamSettings/realitySettings/publicKey", "c2hvcnQ",
                "outbounds[0].streamSettings.realitySettings.publicKey: expected 32 bytes in "
                "base64url"},
        BadCase{"/outbounds/0/streamSettings/realitySettings/shortId", "6ba8517",
                "outbounds[0].streamSettings.realitySettings.shortId: expected up to 16 hex "
                "digits, in pairs"},
        BadCase{"/outbounds/0/streamSettings/sockopt", Json{{"mark", -1}},
                "outbounds[0].streamSettings.sockopt.mark: out of range (0-4294967295)"},
        BadCase{"/outbounds/0/streamSettings/sockopt", Json{{"mark", 1.5}},
                "outbounds[0].streamSettings.sockopt.mark: expected an integer"},
        BadCase{"/outbounds/1/protocol", "blackhole",
                "outbounds[1].protocol: unknown protocol \"blackhole\""},
        BadCase{"/outbounds/1/tag", "proxy", "outbounds[1].tag: duplicate tag \"proxy\""},
        BadCase{"/outbounds", Json::array(), "outbounds: at least one outbound is needed"},
        BadCase{"/inbounds", Json::object(), "inbounds: expected an array"},
        BadCase{"/inbounds/1/protocol", "shadow",
                "inbounds[1].protocol: unknown protocol \"shadow\""},
        BadCase{"/inbounds/0/port", 70000, "inbounds[0].port: port out of range (1-65535): 70000"},
        BadCase{"/inbounds/0/port", nullptr, "inbounds[0].port: missing"},
        BadCase{"/inbounds/0/listen", "localhost",
                "inbounds[0].listen: expected an IP address, got \"localhost\""},
        BadCase{"/inbounds/0/settings/udp", "yes",
                "inbounds[0].settings.udp: expected true or false"},
        BadCase{"/inbounds/0/settings/auth", "password",
                "inbounds[0].settings.auth: only \"noauth\" is supported"},
        BadCase{"/inbounds/1/settings", Json{{"accounts", Json::array({Json{{"user", "a"}}})}},
                "inbounds[1].settings.accounts: authentication is not supported"},
        BadCase{"/log/loglevel", "loud", "log.loglevel: unknown log level \"loud\""},
        BadCase{"/policy/system/statsOutboundUplink", 1,
                "policy.system.statsOutboundUplink: expected true or false"},
        BadCase{"/stats", Json::array(), "stats: expected an object"}));

TEST(ConfigLoader, RejectsWhatIsNotADocument) {
    auto truncated = loadDocument("{\"inbounds\": [");
    ASSERT_FALSE(truncated);
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // JSON parser's own wording after it open.
    EXPECT_EQ(truncated.error().text.rfind("invalid JSON: ", 0), 0u) << truncated.error().text;
    auto array = loadDocument("[]");
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().text, "invalid document: expected a JSON object");
}

// The production document creates; what no connection could use is refused at create.
TEST(Instance, CreatesFromTheProductionDocument) {
    auto loaded = loadDocument(productionDocument().dump());
    ASSERT_TRUE(loaded) << loaded.error().text;
    auto vless = Instance::create(std::move(*loaded));
    ASSERT_TRUE(vless) << vless.error().text;
    (*vless)->close();
    // The loader takes this fingerprint as it is; only create refuses it. A test of loadDocument
    // alone would therefore not notice an outbound that no connection could use.
    Json firefox = productionDocument();
    firefox["outbounds"][0]["streamSettings"]["realitySettings"]["fingerprint"] = "firefox";
    auto firefoxDoc = loadDocument(firefox.dump());
    ASSERT_TRUE(firefoxDoc);
    auto unusable = Instance::create(std::move(*firefoxDoc));
    ASSERT_FALSE(unusable);
    EXPECT_EQ(
        unusable.error().text,
        "vless outbound: reality: fingerprint \"firefox\" is not supported (only \"chrome\")");

    auto freedom = loadDocument(freedomFirst().dump());
    ASSERT_TRUE(freedom) << freedom.error().text;
    auto instance = Instance::create(std::move(*freedom));
    // The instance is closed twice below, since a repeated close() has to be harmless.
    ASSERT_TRUE(instance) << instance.error().text;
    (*instance)->close();
    (*instance)->close();
}

// Without "stats" the instance has no Stats object at all, whatever the switches say. With it,
// each direction has counters only if its own switch is on: for {true, true, false} the uplink
// counter exists and the downlink lookup gives null.
TEST(Instance, CountersExistOnlyWhenStatsAndSwitchesAskForThem) {
    struct Case {
        bool stats, up, down;
    };
    for (Case c : {Case{true, true, true}, Case{true, true, false}, Case{true, false, false},
                   Case{false, true, true}}) {
        Json doc = freedomFirst();
        if (!c.stats) doc.erase("stats");
        // Both switches are written in every case, so the result does not depend on what the
        // generator put there.
        doc["policy"]["system"]["statsOutboundUplink"] = c.up;
        doc["policy"]["system"]["statsOutboundDownlink"] = c.down;
        auto loaded = loadDocument(doc.dump());
        ASSERT_TRUE(loaded);
        auto instance = Instance::create(std::move(*loaded));
        ASSERT_TRUE(instance);
        const Stats* stats = (*instance)->stats();
        SCOPED_TRACE(doc["policy"].dump() + (c.stats ? " with stats" : " without stats"));
        ASSERT_EQ(stats != nullptr, c.stats);
        // The last case has no Stats to query, and the assertion above has already confirmed that
        // this is right.
        if (!stats) continue;
        // The two directions are looked up on different outbounds, which shows that counters are
        // not limited to the first one, here "direct".
        EXPECT_EQ(stats->counter("outbound>>>proxy>>>traffic>>>uplink") != nullptr, c.up);
        EXPECT_EQ(stats->counter("outbound>>>direct>>>traffic>>>downlink") != nullptr, c.down);
        // Looking up a tag that no outbound has gives null and does not create a counter.
        EXPECT_EQ(stats->counter("outbound>>>nothing>>>traffic>>>uplink"), nullptr);
    }
}

}  // namespace
}  // namespace tarvik::proxy

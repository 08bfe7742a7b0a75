#include "config/tunnel_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvik::config {
namespace {

using nlohmann::json;

constexpr const char* kUUID = "0b7e1c2a-5d3f-4e61-9a8b-7c6d5e4f3a21";

// Written out by hand from the document's layout, not produced by the code under test.
constexpr const char* kFullGolden =
    R"({"inbounds":[{"listen":"127.0.0.1","port":1080,"protocol":"socks","settings":{"udp":true},"tag":"socks"},)"
    R"({"listen":"127.0.0.1","port":1081,"protocol":"http","tag":"http"}],"log":{"loglevel":"warning"},)"
    R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.7","port":8443,)"
    R"("users":[{"encryption":"none","flow":"xtls-rprx-vision-udp443","id":"0b7e1c2a-5d3f-4e61-9a8b-7c6d5e4f3a21"}]}]},)"
    R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"firefox",)"
    R"("publicKey":"Jx0qD8x3wYq1V1c3r7m8Kf0vQ2u9Z5s4T6y7U8i9O0A","serverName":"www.example.com",)"
    R"("shortId":"6ba85179e30d4fc2","spiderX":"/"},"security":"reality"},"tag":"proxy"},)"
    R"({"protocol":"freedom","tag":"direct"}],)"
    R"("policy":{"system":{"statsOutboundDownlink":true,"statsOutboundUplink":true}},"stats":{}})";

constexpr const char* kNoRealityGolden =
    R"({"inbounds":[{"listen":"127.0.0.1","port":1080,"protocol":"socks","settings":{"udp":true},"tag":"socks"},)"
    R"({"listen":"127.0.0.1","port":1081,"protocol":"http","tag":"http"}],"log":{"loglevel":"warning"},)"
    R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"198.51.100.20","port":443,)"
    R"("users":[{"encryption":"none","flow":"xtls-rprx-vision","id":"0b7e1c2a-5d3f-4e61-9a8b-7c6d5e4f3a21"}]}]},)"
    R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"chrome",)"
    R"("publicKey":"","serverName":"","shortId":"","spiderX":"/"},"security":"reality"},"tag":"proxy"},)"
    R"({"protocol":"freedom","tag":"direct"}],)"
    R"("policy":{"system":{"statsOutboundDownlink":true,"statsOutboundUplink":true}},"stats":{}})";

Server decode(const char* text) {
    auto s = serverFromJson(json::parse(text));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text);
    return s.ok() ? *s : Server{};
}

TEST(XrayConfig, FullLocationMatchesGoldenBytes) {
    Server s = decode(R"({
        "code": "de-fra", "country": "DE", "country_name": "Germany", "city": "Frankfurt",
        "ip": "203.0.113.7", "tags": ["p2p"], "load": 41,
        "reality": {"port": 8443, "public_key": "Jx0qD8x3wYq1V1c3r7m8Kf0vQ2u9Z5s4T6y7U8i9O0A",
                    "short_id": "6ba85179e30d4fc2", "sni": "www.example.com",
                    "flow": "xtls-rprx-vision-udp443", "fingerprint": "firefox"}})");
    EXPECT_EQ(XrayConfig(kUUID, s), kFullGolden);
    // Same inputs, same bytes.
    EXPECT_EQ(XrayConfig(kUUID, s), XrayConfig(kUUID, s));
}

TEST(XrayConfig, LocationWithoutRealityGetsDefaults) {
    Server s = decode(R"({"code": "nl-ams", "ip": "198.51.100.20"})");
    EXPECT_EQ(XrayConfig(kUUID, s), kNoRealityGolden);
}

TEST(XrayConfig, OnlyEmptyTextsAndZeroPortAreDefaulted) {
    Server s;
    s.IP = "not an address";
    s.reality.Port = 1;
    s.reality.Flow = " ";
    s.reality.Fingerprint = "CHROME";
    json doc = json::parse(XrayConfig("", s));
    const json& out = doc["outbounds"][0];
    EXPECT_EQ(out["settings"]["vnext"][0]["address"], "not an address");
    EXPECT_EQ(out["settings"]["vnext"][0]["port"], 1);
    EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["flow"], " ");
    EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["id"], "");
    EXPECT_EQ(out["streamSettings"]["realitySettings"]["fingerprint"], "CHROME");
    EXPECT_EQ(doc["inbounds"][0]["port"], 1080);
    EXPECT_EQ(doc["inbounds"][1]["port"], 1081);
}

TEST(XrayConfig, InvalidUTF8FromTheServiceDoesNotThrow) {
    Server s;
    s.IP = "203.0.113.7";
    s.reality.SNI = "bad\xff";
    std::string doc = XrayConfig(kUUID, s);
    EXPECT_TRUE(json::accept(doc));
}

TEST(ServerFromJson, NullAbsentAndUnknownMembersKeepZeroValues) {
    Server s = decode(R"({"code": null, "ip": "192.0.2.1", "tags": null, "load": null,
                          "reality": null, "extra": {"deep": [1, 2]}})");
    EXPECT_EQ(s.Code, "");
    EXPECT_EQ(s.IP, "192.0.2.1");
    EXPECT_TRUE(s.Tags.empty());
    EXPECT_EQ(s.Load, 0);
    EXPECT_EQ(s.reality.Port, 0);

    Server t = decode(R"({"reality": {"port": null, "sni": "a.example", "unknown": true}})");
    EXPECT_EQ(t.reality.SNI, "a.example");
    EXPECT_EQ(t.reality.Port, 0);
}

TEST(ServerFromJson, WrongTypesNameTheMember) {
    struct Case {
        const char* input;
        const char* want;
    };
    const Case cases[] = {
        {R"({"ip": 7})", "ip: expected a string"},
        {R"({"load": "high"})", "load: expected an integer"},
        {R"({"load": 1.5})", "load: expected an integer"},
        {R"({"load": 18446744073709551615})", "load: number out of range"},
        {R"({"tags": "p2p"})", "tags: expected an array"},
        {R"({"tags": [1]})", "tags: expected an array of strings"},
        {R"({"reality": {"port": "443"}})", "reality.port: expected an integer"},
        {R"({"reality": []})", "reality: expected an object"},
        {R"([])", "expected an object"},
    };
    for (const auto& c : cases) {
        auto s = serverFromJson(json::parse(c.input));
        ASSERT_FALSE(s.ok()) << c.input;
        EXPECT_EQ(s.error().text, c.want) << c.input;
    }
}

TEST(ServerFromJson, RoundTripsThroughToJson) {
    Server s = decode(R"({"code": "se-sto", "country": "SE", "country_name": "Sweden",
        "city": "Stockholm", "ip": "203.0.113.9", "tags": ["p2p", "new"], "load": 3,
        "reality": {"port": 443, "public_key": "k", "short_id": "01", "sni": "s.example",
                    "flow": "", "fingerprint": ""}})");
    auto back = serverFromJson(toJson(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(toJson(*back), toJson(s));
    EXPECT_EQ(back->Tags, (std::vector<std::string>{"p2p", "new"}));
}

}  // namespace
}  // namespace tarvik::config

// The start request between tarvikd and its data path: what goes in comes out, and a payload
// that is cut, padded or out of range is refused whole.
#include <gtest/gtest.h>

#include <string>

#include "helper/datapath/wire.h"

namespace tarvik::helper::datapath {
namespace {

// A request that decodeStart accepts, so that each malformed case differs from it in one respect.
// The empty shortId makes the round trip cover a text of length zero as well.
StartRequest request() {
    StartRequest r;
    r.settings = {.serverAddress = "203.0.113.7",
                  .serverPort = 8443,
                  .userId = "b831381d-6324-4d53-ad4f-8cda48b30811",
                  .flow = "xtls-rprx-vision",
                  .fingerprint = "chrome",
                  .publicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
                  .serverName = "front.example",
                  .shortId = ""};
    r.deviceName = "tarvik0";
    r.mtu = 1500;
    r.offload = true;
    return r;
}

TEST(StartRequest, RoundTrips) {
    // All four combinations are sent, so flags that were swapped, merged or dropped on the way
    // would show in at least one. Only the first pair names its type; the list takes its element
    // type from it.
    for (auto [offload, handoff] :
         {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        StartRequest sent = request();
        sent.offload = offload;
        sent.tcpHandoff = handoff;
        auto got = decodeStart(encodeStart(sent));
        ASSERT_TRUE(got.ok()) << got.error().text;
        const config::TunnelSettings &a = sent.settings, &b = got->settings;
        EXPECT_EQ(b.serverAddress, a.serverAddress);
        EXPECT_EQ(b.serverPort, a.serverPort);
        EXPECT_EQ(b.userId, a.userId);
        EXPECT_EQ(b.flow, a.flow);
        EXPECT_EQ(b.fingerprint, a.fingerprint);
        EXPECT_EQ(b.publicKey, a.publicKey);
        EXPECT_EQ(b.serverName, a.serverName);
        EXPECT_EQ(b.shortId, a.shortId);
        EXPECT_EQ(got->deviceName, "tarvik0");
        EXPECT_EQ(got->mtu, 1500);
        EXPECT_EQ(got->offload, offload);
        EXPECT_EQ(got->tcpHandoff, handoff);
    }
}

TEST(StartRequest, MalformedPayloadsAreRefused) {
    const std::string good = encodeStart(request());
    // Builds a payload that is well formed but carries a bad value. encodeStart writes the value
    // as given, so the refusal has to come from decodeStart.
    auto with = [](auto edit) {
        StartRequest r = request();
        edit(r);
        return encodeStart(r);
    };
    // The first cases damage the bytes of a good payload, the others its values. Keeping 1 byte
    // stops inside the first length, and 5 bytes stop inside the first text. The limits are missed
    // by one: Linux interface names hold at most 15 characters, so 16 is too long, and IPv6 needs
    // an MTU of at least 1280, so 1279 is too small.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"cut in a length", good.substr(0, 1)},
        {"cut in a text", good.substr(0, 5)},
        {"cut before the flag", good.substr(0, good.size() - 1)},
        {"a byte too many", good + '\0'},
        {"an unknown flag", good.substr(0, good.size() - 1) + '\4'},
        {"no device name", with([](StartRequest& r) { r.deviceName.clear(); })},
        {"device name too long",
         with([](StartRequest& r) { r.deviceName = std::string(16, 't'); })},
        {"mtu below IPv6's", with([](StartRequest& r) { r.mtu = 1279; })},
        {"server port 0", with([](StartRequest& r) { r.settings.serverPort = 0; })},
    };
    for (const auto& [what, payload] : cases) {
        SCOPED_TRACE(what);
        auto got = decodeStart(payload);
        ASSERT_FALSE(got.ok());
        // The same words for every case: the error does not tell which field was wrong and repeats
        // nothing from the payload.
        EXPECT_EQ(got.error().text, "malformed start request");
    }
}

}  // namespace
}  // namespace tarvik::helper::datapath

// Inner-traffic classification: which hellos make a connection TLS, TLS 1.3 and eligible for
// the raw switch, the shared counter, and whole-record detection.
#include <gtest/gtest.h>

#include "proxy/vision/traffic.h"
#include "tests/vision/test_bytes.h"

namespace {

using namespace tarvik;
using namespace tarvik::vision;
using testkit::cat;
using testkit::unhex;

// A ServerHello record: 32-byte random, 32-byte session id, the suite, and the extensions.
std::vector<uint8_t> serverHello(uint16_t suite, bool tls13) {
    std::vector<uint8_t> body =
        cat({unhex("0303"),
             std::vector<uint8_t>(32, 0x11),
             unhex("20"),
             std::vector<uint8_t>(32, 0x22),
             {static_cast<uint8_t>(suite >> 8), static_cast<uint8_t>(suite)},
             unhex("00")});
    std::vector<uint8_t> exts = cat({unhex("0033 0024 001d 0020"), std::vector<uint8_t>(32, 0x33)});
    if (tls13)
        exts = cat({unhex("002b 0002 0304"), exts});
    else
        exts = unhex("ff01 0001 00");
    body = cat(
        {body, {static_cast<uint8_t>(exts.size() >> 8), static_cast<uint8_t>(exts.size())}, exts});
    std::vector<uint8_t> msg = cat(
        {{0x02, 0x00, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())},
         body});
    return cat({{0x16, 0x03, 0x03, static_cast<uint8_t>(msg.size() >> 8),
                 static_cast<uint8_t>(msg.size())},
                msg});
}

const std::vector<uint8_t> kClientHello =
    cat({unhex("16 0301 0100 01 0000fc 0303"), std::vector<uint8_t>(64, 0x44)});

TEST(VisionTraffic, ClassificationTable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> buffer;
        bool isTls, tls12, tls13, direct;
        int filterAfter;
    } cases[] = {
        {"TLS 1.3 ServerHello, AES-128-GCM", serverHello(0x1301, true), true, true, true, true, 0},
        {"TLS 1.3 ServerHello, ChaCha20", serverHello(0x1303, true), true, true, true, true, 0},
        {"TLS 1.3 ServerHello, CCM_8 stays in TLS", serverHello(0x1305, true), true, true, true,
         false, 0},
        {"TLS 1.2 ServerHello", serverHello(0xc02f, false), true, true, false, false, 0},
        {"ClientHello", kClientHello, true, false, false, false, 7},
        {"application data", unhex("17 0303 0003 aabbcc"), false, false, false, false, 7},
        {"plain HTTP", testkit::text("GET / HTTP/1.1\r\n\r\n"), false, false, false, false, 7},
        {"too short to say", unhex("16 0303 00"), false, false, false, false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrafficState s;
        inspect(s, c.buffer);
        EXPECT_EQ(s.isTls, c.isTls);
        EXPECT_EQ(s.isTls12OrAbove, c.tls12);
        EXPECT_EQ(s.isTls13, c.tls13);
        EXPECT_EQ(s.enableDirect, c.direct);
        EXPECT_EQ(s.filterLeft, c.filterAfter);
    }
}

TEST(VisionTraffic, ServerHelloSplitAnywhere) {
    for (bool tls13 : {true, false}) {
        const auto sh = serverHello(0x1302, tls13);
        for (std::size_t cut = 6; cut < sh.size(); ++cut) {
            TrafficState s;
            inspect(s, std::span<const uint8_t>(sh).first(cut));
            inspect(s, std::span<const uint8_t>(sh).subspan(cut));
            ASSERT_EQ(s.isTls13, tls13) << cut;
            ASSERT_EQ(s.enableDirect, tls13) << cut;
            ASSERT_EQ(s.cipher, tls13 ? 0x1302 : 0) << cut;
            ASSERT_EQ(s.filterLeft, 0) << cut;
        }
    }
}

TEST(VisionTraffic, CounterSpansBothDirectionsAndThenStops) {
    TrafficState s;
    const auto data = testkit::text("data");
    inspect(s, {});  // empty buffers do not count
    for (int i = 0; i < 8; ++i) inspect(s, data);
    EXPECT_EQ(s.filterLeft, 0);
    inspect(s, serverHello(0x1301, true));
    EXPECT_FALSE(s.isTls);
}

TEST(VisionTraffic, WholeAppDataRecords) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool whole;
    } cases[] = {
        {"one record", unhex("17 0303 0002 aabb"), true},
        {"two records", unhex("17 0303 0001 aa 17 0303 0000"), true},
        {"cut short", unhex("17 0303 0003 aabb"), false},
        {"trailing byte", unhex("17 0303 0001 aa 17"), false},
        {"handshake record", unhex("16 0303 0001 aa"), false},
        {"CCS first", unhex("14 0303 0001 01 17 0303 0001 aa"), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isWholeAppDataRecords(c.data), c.whole) << c.name;
}

}  // namespace

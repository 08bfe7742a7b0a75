// Inner-traffic classification: which hellos make a connection TLS, TLS 1.3 and eligible for
// the raw switch, whatever the read boundaries; the shared counter; whole-record detection and
// where the application data of a joined read starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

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
        {"too short to say: kept for the next bytes", unhex("16 0303 00"), false, false, false,
         false, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrafficState s;
        inspect(s, c.buffer, Direction::Downlink);
        EXPECT_EQ(s.isTls, c.isTls);
        EXPECT_EQ(s.isTls12OrAbove, c.tls12);
        EXPECT_EQ(s.isTls13, c.tls13);
        EXPECT_EQ(s.enableDirect, c.direct);
        EXPECT_EQ(s.filterLeft, c.filterAfter);
    }
}

// One inner handshake as the two directions carry it: the ClientHello (uplink); the
// ServerHello, ChangeCipherSpec and the encrypted rest of the server's flight (downlink).
struct Exchange {
    std::vector<uint8_t> up, down;
    std::size_t serverHelloSize;
};

Exchange exchange(uint16_t suite, bool tls13) {
    const auto sh = serverHello(suite, tls13);
    return {cat({unhex("16 0301 0200 01 0001fc 0303"), std::vector<uint8_t>(0x200 - 6, 0x44)}),
            cat({sh, unhex("14 0303 0001 01 17 0303 0400"), std::vector<uint8_t>(0x400, 0x55),
                 unhex("17 0303 0040"), std::vector<uint8_t>(0x40, 0x66)}),
            sh.size()};
}

constexpr std::size_t kRest = std::numeric_limits<std::size_t>::max();

// How reads cut the exchange: in order, the next `size` bytes of one direction.
struct Read {
    Direction from;
    std::size_t size;
};

TrafficState replay(const Exchange& e, const std::vector<Read>& reads) {
    TrafficState s;
    std::size_t at[2] = {0, 0};
    for (const Read& r : reads) {
        const auto& bytes = r.from == Direction::Uplink ? e.up : e.down;
        std::size_t& pos = at[r.from == Direction::Uplink ? 0 : 1];
        const std::size_t n = std::min(r.size, bytes.size() - pos);
        inspect(s, std::span<const uint8_t>(bytes).subspan(pos, n), r.from);
        pos += n;
    }
    return s;
}

std::vector<Read> pieces(Direction from, std::size_t total, std::size_t size) {
    return std::vector<Read>((total + size - 1) / size, Read{from, size});
}

std::vector<Read> join(std::initializer_list<std::vector<Read>> parts) {
    std::vector<Read> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The same handshake bytes under many read boundaries: split at every byte (inside the record
// and handshake headers too), one byte at a time, joined with what follows, the directions
// interleaved. The verdict never depends on how the bytes came.
TEST(VisionTraffic, HandshakeReadsCutAndJoinedAnyWay) {
    const Direction up = Direction::Uplink, down = Direction::Downlink;
    struct Hello {
        const char* name;
        uint16_t suite;
        bool tls13, direct;
    } hellos[] = {
        {"TLS 1.3 AES-256-GCM", 0x1302, true, true},
        {"TLS 1.3 CCM_8", 0x1305, true, false},
        {"TLS 1.2", 0xc02f, false, false},
    };
    for (const auto& h : hellos) {
        SCOPED_TRACE(h.name);
        const Exchange e = exchange(h.suite, h.tls13);
        std::vector<std::pair<std::string, std::vector<Read>>> plans = {
            {"each flight in one read", {{up, kRest}, {down, kRest}}},
            {"both hellos one byte at a time",
             join({pieces(up, e.up.size(), 1), pieces(down, e.down.size(), 1)})},
            {"server flight in 7-byte reads, the client's early bytes in between",
             join({{{up, 3}, {down, 7}, {up, 4}, {down, 7}, {up, kRest}},
                   pieces(down, e.down.size(), 7)})},
            {"server hello in two reads, the client hello's end in between",
             {{up, 100}, {down, 40}, {up, kRest}, {down, kRest}}},
        };
        for (std::size_t cut = 1; cut < e.up.size(); cut += cut < 16 ? 1 : 61)
            plans.push_back({"client hello cut at " + std::to_string(cut),
                             {{up, cut}, {up, kRest}, {down, kRest}}});
        for (std::size_t cut = 1; cut <= e.serverHelloSize + 8; ++cut)
            plans.push_back({"server flight cut at " + std::to_string(cut),
                             {{up, kRest}, {down, cut}, {down, kRest}}});
        for (const auto& [name, reads] : plans) {
            SCOPED_TRACE(name);
            const TrafficState s = replay(e, reads);
            EXPECT_TRUE(s.isTls);
            EXPECT_TRUE(s.isTls12OrAbove);
            EXPECT_EQ(s.isTls13, h.tls13);
            EXPECT_EQ(s.enableDirect, h.direct);
            EXPECT_EQ(s.cipher, h.tls13 ? h.suite : 0);
            EXPECT_EQ(s.filterLeft, 0);  // decided: no more looking
        }
    }
}

// A relay cuts the uplink after whole records while the stream is TLS. A ClientHello cut across
// reads leaves the next read inside it, where its bytes may look like a record header that
// announces more than will come before the server answers: the cut must not wait for that.
TEST(VisionTraffic, UplinkCutCountsTheRestOfASplitHello) {
    const auto hello = cat({unhex("16 0301 0200 01 0001fc 0303"), std::vector<uint8_t>(9, 0x44),
                            unhex("17 0303 3fff"), std::vector<uint8_t>(0x200 - 20, 0x44)});
    const std::size_t kCut = 20;  // the next read starts at the look-alike header
    const auto ccs = unhex("14 0303 0001 01");
    const auto partial = unhex("17 0303 0020 aa");
    struct Case {
        const char* name;
        std::vector<uint8_t> next;
        std::size_t cut;
    } cases[] = {
        {"the hello's rest", std::vector<uint8_t>(hello.begin() + kCut, hello.end()),
         hello.size() - kCut},
        {"the hello's rest and a record cut short",
         cat({std::vector<uint8_t>(hello.begin() + kCut, hello.end()), ccs, partial}),
         hello.size() - kCut + ccs.size()},
        {"part of the hello's rest",
         std::vector<uint8_t>(hello.begin() + kCut, hello.begin() + 100), 100 - kCut},
    };
    for (const auto& c : cases) {
        TrafficState s;
        inspect(s, std::span<const uint8_t>(hello).first(kCut), Direction::Uplink);
        ASSERT_TRUE(s.isTls);
        EXPECT_EQ(uplinkRecordsPrefix(s, c.next), c.cut) << c.name;
    }
    TrafficState whole;
    inspect(whole, hello, Direction::Uplink);
    EXPECT_EQ(uplinkRecordsPrefix(whole, cat({ccs, partial})), ccs.size());
}

TEST(VisionTraffic, CounterSpansBothDirectionsAndThenStops) {
    TrafficState s;
    const auto data = testkit::text("data");
    inspect(s, {}, Direction::Uplink);  // empty buffers do not count
    for (int i = 0; i < 8; ++i) inspect(s, data, i % 2 ? Direction::Uplink : Direction::Downlink);
    EXPECT_EQ(s.filterLeft, 0);
    inspect(s, serverHello(0x1301, true), Direction::Downlink);
    EXPECT_FALSE(s.isTls);

    // Short starts that cannot be a hello count like any buffer; one that could waits.
    TrafficState t;
    for (const auto& start : {testkit::text("G"), testkit::text("E"), unhex("16")})
        inspect(t, start, Direction::Uplink);
    EXPECT_EQ(t.filterLeft, 6);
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

TEST(VisionTraffic, WhereTheApplicationDataOfAJoinedReadStarts) {
    const auto ccs = unhex("14 0303 0001 01");
    const auto finished = cat({unhex("17 0303 0035"), std::vector<uint8_t>(0x35, 0x55)});
    const auto request = cat({unhex("17 0303 0020"), std::vector<uint8_t>(0x20, 0x66)});
    const auto tls12Finished = cat({unhex("16 0303 0028"), std::vector<uint8_t>(0x28, 0x77)});
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::size_t start;
    } cases[] = {
        {"CCS, Finished and a request", cat({ccs, finished, request}),
         ccs.size() + finished.size()},
        {"CCS, Finished and two requests", cat({ccs, finished, request, request}),
         ccs.size() + finished.size()},
        {"CCS and Finished only", cat({ccs, finished}), 0},
        {"application data only", cat({finished, request}), 0},
        {"TLS 1.2 Finished and a request", cat({ccs, tls12Finished, request}),
         ccs.size() + tls12Finished.size()},
        {"request cut short",
         cat({ccs, finished, std::vector<uint8_t>(request.begin(), request.end() - 1)}), 0},
        {"handshake after the application data", cat({ccs, finished, request, tls12Finished}), 0},
        {"not records", testkit::text("GET / HTTP/1.1\r\n\r\n"), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(appDataStart(c.data), c.start) << c.name;
}

}  // namespace

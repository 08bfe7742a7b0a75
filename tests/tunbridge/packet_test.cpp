/*
 * Checks parsePacket and buildUdp against raw packets laid out byte by byte. The builders below
 * write whatever length fields the caller asks for, true or false, and the table test pairs each
 * malformed packet with its expected drop reason. The later tests check the parsed fields, then
 * send buildUdp's output back through parsePacket. Checksums are verified separately there, since
 * parsePacket accepts packets from these builders whose checksum bytes are mere filler.
 */
#include "tunbridge/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvik::tunbridge {
namespace {

// udpLen goes into the UDP header unchecked against payload: udp4(12, 4) is consistent (8 + 4, 32
// bytes in all), while udp4(100, 4) claims more than is there. frag is the whole 16-bit word of
// flags and fragment offset. Bytes not set below keep the filler 0xab, both checksums included.
std::vector<uint8_t> udp4(uint16_t udpLen, size_t payload, uint16_t frag = 0) {
    std::vector<uint8_t> p(20 + 8 + payload, 0xab);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8), p[3] = static_cast<uint8_t>(p.size());
    p[6] = static_cast<uint8_t>(frag >> 8), p[7] = static_cast<uint8_t>(frag);
    p[9] = 17;
    uint8_t addrs[] = {10, 0, 0, 2, 203, 0, 113, 9};
    std::copy(addrs, addrs + 8, p.begin() + 12);
    // Source port 0x9c40 = 40000, destination port 53.
    p[20] = 0x9c, p[21] = 0x40, p[22] = 0, p[23] = 53;
    p[24] = static_cast<uint8_t>(udpLen >> 8), p[25] = static_cast<uint8_t>(udpLen);
    return p;
}

// payloadLenDelta makes the length field disagree with the data: 8 bytes of rest and a delta of 10
// claim 18.
std::vector<uint8_t> v6(uint8_t next, std::vector<uint8_t> rest, int payloadLenDelta = 0) {
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    size_t len = rest.size() + static_cast<size_t>(payloadLenDelta);
    p[4] = static_cast<uint8_t>(len >> 8), p[5] = static_cast<uint8_t>(len);
    p[6] = next;
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// Ports 12345 and 7, checksum left at zero.
std::vector<uint8_t> udpHeader(uint16_t len) {
    return {0x30, 0x39, 0x00, 0x07, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
            0,    0};
}

TEST(PacketTest, ClassifiesAndDropsTable) {
    std::vector<uint8_t> tcp4(40, 0);
    // 20 bytes of IP header and 20 of TCP. Byte 32 is byte 12 of the TCP header; its high nibble
    // counts 32-bit words, so 5 means 20 bytes.
    tcp4[0] = 0x45, tcp4[3] = 40, tcp4[9] = 6, tcp4[32] = 0x50;  // data offset 5
    auto tcpBadOffset = tcp4;
    // Offset 15 claims a 60-byte TCP header where only 20 bytes remain.
    tcpBadOffset[32] = 0xf0;
    auto good4 = udp4(12, 4);
    // One byte short of the smallest IPv4 header.
    std::vector<uint8_t> cut4(good4.begin(), good4.begin() + 19);
    auto ihlTooBig = udp4(12, 4);
    // The low nibble 15 claims a 60-byte IP header in a 32-byte packet.
    ihlTooBig[0] = 0x4f;
    auto totalPastEnd = udp4(12, 4);
    totalPastEnd[3] = 200;
    auto withPadding = udp4(12, 4);
    withPadding.resize(withPadding.size() + 6);  // trailing bytes beyond the length field
    // The first byte names the next header (17, UDP). The second is the length in 8-byte units
    // beyond the first 8, so 0 means 8 bytes.
    std::vector<uint8_t> hopByHop = {17, 0, 0, 0, 0, 0, 0, 0};
    auto udpAfterExt = hopByHop;
    auto u = udpHeader(8);
    udpAfterExt.insert(udpAfterExt.end(), u.begin(), u.end());
    std::vector<uint8_t> loop;  // nine hop-by-hop headers, each pointing at the next
    // The ninth header points past the data, so a parser that simply followed the chain would run
    // out of bytes; the table expects Unsupported instead, which takes a limit on the count.
    for (int i = 0; i < 9; ++i) loop.insert(loop.end(), {0, 0, 0, 0, 0, 0, 0, 0});

    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        Drop drop;
        L4 proto;
    };
    std::vector<Case> cases = {
        {"empty", {}, Drop::Truncated, L4::Other},
        {"version 5", {0x50, 0, 0, 0}, Drop::BadVersion, L4::Other},
        {"v4 header cut", cut4, Drop::Truncated, L4::Other},
        {"v4 ihl past end", ihlTooBig, Drop::BadLength, L4::Other},
        {"v4 total past end", totalPastEnd, Drop::BadLength, L4::Other},
        {"v4 more fragments", udp4(12, 4, 0x2000), Drop::Fragment, L4::Other},
        {"v4 later fragment", udp4(12, 4, 0x0001), Drop::Fragment, L4::Other},
        {"v4 dont-fragment ok", udp4(12, 4, 0x4000), Drop::None, L4::Udp},
        {"v4 udp length past end", udp4(100, 4), Drop::BadLength, L4::Other},
        {"v4 udp length below header", udp4(7, 4), Drop::BadLength, L4::Other},
        {"v4 udp", udp4(12, 4), Drop::None, L4::Udp},
        {"v4 udp padded", withPadding, Drop::None, L4::Udp},
        {"v4 tcp", tcp4, Drop::None, L4::Tcp},
        {"v4 tcp offset past end", tcpBadOffset, Drop::BadLength, L4::Other},
        {"v4 icmp",
         [] {
             auto p = udp4(12, 4);
             // Only the protocol number changes (1, ICMP), so nothing else in the packet can cause
             // the drop.
             p[9] = 1;
             return p;
         }(),
         Drop::Unsupported, L4::Other},
        {"v6 header cut", std::vector<uint8_t>(39, 0x60), Drop::Truncated, L4::Other},
        {"v6 payload past end", v6(17, udpHeader(8), 10), Drop::BadLength, L4::Other},
        {"v6 udp", v6(17, udpHeader(8)), Drop::None, L4::Udp},
        {"v6 udp after hop-by-hop", v6(0, udpAfterExt), Drop::None, L4::Udp},
        {"v6 fragment header", v6(44, std::vector<uint8_t>(16, 0)), Drop::Fragment, L4::Other},
        {"v6 extension cut", v6(0, {17, 0, 0}), Drop::Truncated, L4::Other},
        {"v6 too many extensions", v6(0, loop), Drop::Unsupported, L4::Other},
        {"v6 icmp", v6(58, std::vector<uint8_t>(8, 0)), Drop::Unsupported, L4::Other},
    };
    for (const auto& c : cases) {
        Packet p = parsePacket(c.data);
        EXPECT_EQ(p.drop, c.drop) << c.name << ": " << dropName(p.drop);
        // The protocol is compared only for accepted packets; L4::Other in the other rows is not
        // checked.
        if (c.drop == Drop::None) {
            EXPECT_EQ(p.proto, c.proto) << c.name;
        }
    }
}

TEST(PacketTest, ParsesEndpointsAndPayload) {
    auto raw = udp4(12, 4);
    Packet p = parsePacket(raw);
    ASSERT_EQ(p.drop, Drop::None);
    EXPECT_EQ(p.src.text(), "10.0.0.2");
    EXPECT_EQ(p.dst.text(), "203.0.113.9");
    EXPECT_EQ(p.srcPort, 40000);
    EXPECT_EQ(p.dstPort, 53);
    // UDP length 12 less the 8-byte header.
    EXPECT_EQ(p.payload.size(), 4u);
    EXPECT_EQ(p.ipHeaderLen, 20u);
}

// A built datagram parses back to what went in and its checksums verify (sum over the header,
// or over pseudo-header + datagram, folds to zero).
TEST(PacketTest, BuildUdpRoundTripsWithValidChecksums) {
    Endpoint src4{IpAddr::v4(203, 0, 113, 9), 53}, dst4{IpAddr::v4(10, 0, 0, 2), 40000};
    Endpoint src6, dst6;
    src6.addr.v6 = dst6.addr.v6 = true;
    src6.addr.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    dst6.addr.bytes = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    src6.port = 7, dst6.port = 5555;
    // An empty payload, two odd lengths, where the checksum has a last byte without a partner, and
    // one near a full packet.
    for (size_t payloadLen : {0u, 1u, 5u, 1400u}) {
        std::vector<uint8_t> payload(payloadLen);
        // Neighbouring bytes differ, so a shifted or partly copied payload does not compare equal.
        for (size_t i = 0; i < payloadLen; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
        for (auto [src, dst] : {std::pair{src4, dst4}, std::pair{src6, dst6}}) {
            std::vector<uint8_t> out(2000);
            size_t n = buildUdp(src, dst, payload, out);
            ASSERT_GT(n, 0u);
            Packet p = parsePacket({out.data(), n});
            ASSERT_EQ(p.drop, Drop::None);
            EXPECT_EQ(p.src, src.addr);
            EXPECT_EQ(p.dst, dst.addr);
            EXPECT_EQ(p.srcPort, src.port);
            EXPECT_EQ(p.dstPort, dst.port);
            EXPECT_TRUE(
                std::equal(payload.begin(), payload.end(), p.payload.begin(), p.payload.end()));
            // IPv6 has no header checksum.
            if (!src.addr.v6) {
                EXPECT_EQ(foldChecksum(sumBytes({out.data(), 20})), 0);
            }
            std::span<const uint8_t> udp(out.data() + p.ipHeaderLen, n - p.ipHeaderLen);
            uint32_t sum = sumBytes(src.addr.span());
            // The rest of the pseudo-header: protocol 17 and the UDP length, 13 for a 5-byte
            // payload. Both fit in 16 bits, so adding them as numbers equals adding their words.
            sum = sumBytes(dst.addr.span(), sum) + 17 + static_cast<uint32_t>(udp.size());
            EXPECT_EQ(foldChecksum(sumBytes(udp, sum)), 0) << payloadLen;
        }
    }
}

TEST(PacketTest, BuildUdpRefusesMixedFamiliesAndSmallBuffers) {
    Endpoint v4{IpAddr::v4(1, 2, 3, 4), 1}, v6;
    v6.addr.v6 = true;
    std::vector<uint8_t> out(100), payload(10);
    EXPECT_EQ(buildUdp(v4, v6, payload, out), 0u);
    // 20 + 8 + 80 = 108 bytes do not fit in 100; the next case needs 20 + 8 + 10 = 38.
    EXPECT_EQ(buildUdp(v4, v4, std::vector<uint8_t>(80), out), 0u);
    EXPECT_EQ(buildUdp(v4, v4, payload, out), 38u);
}

}  // namespace
}  // namespace tarvik::tunbridge

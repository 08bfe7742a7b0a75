/*
 * Checks the header vnetForOutput writes for an outgoing TCP packet and what it does to the
 * packet's own headers. A 20000-byte payload, over IPv4 and IPv6, must be marked for segmentation
 * with a partial checksum left in the TCP header. A packet within the 1500-byte MTU must get an
 * all-zero header and keep its IP and TCP headers unchanged.
 */
#include "tunbridge/vnet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tunbridge/packet.h"

namespace tarvik::tunbridge {
namespace {

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Header and payload as the stack hands them over: IP + TCP header in the first slice.
struct Segment {
    std::vector<uint8_t> head, data;
};

Segment tcpSegment(bool v6, size_t payload) {
    size_t ipLen = v6 ? 40 : 20;
    Segment s{std::vector<uint8_t>(ipLen + 20, 0), std::vector<uint8_t>(payload)};
    for (size_t i = 0; i < payload; ++i) s.data[i] = static_cast<uint8_t>(i * 13);
    auto& h = s.head;
    if (v6) {
        h[0] = 0x60, h[6] = 6, h[8] = 0x20, h[23] = 7, h[24] = 0x20, h[39] = 2;
    } else {
        h[0] = 0x45, h[9] = 6, h[12] = 203, h[15] = 7, h[16] = 10, h[19] = 2;
    }
    // Data offset 5 in the high nibble: five 32-bit words, a 20-byte TCP header.
    h[ipLen + 12] = 0x50;
    return s;
}

// What the kernel does with a partial checksum: sum from csum_start, fold, complement. It must
// equal the full checksum over pseudo-header and segment.
TEST(VnetTest, LargeSegmentsAreMarkedForSegmentation) {
    for (bool v6 : {false, true}) {
        auto seg = tcpSegment(v6, 20000);
        size_t ipLen = v6 ? 40 : 20;
        // The full checksum has to be worked out before vnetForOutput runs, while the TCP checksum
        // field is still zero.
        uint32_t pseudo =
            v6 ? sumBytes({seg.head.data() + 8, 32}) : sumBytes({seg.head.data() + 12, 8});
        pseudo += 6 + static_cast<uint32_t>(20 + seg.data.size());
        uint16_t want =
            foldChecksum(sumBytes(seg.data, sumBytes({seg.head.data() + ipLen, 20}, pseudo)));

        iovec iov[2] = {{seg.head.data(), seg.head.size()}, {seg.data.data(), seg.data.size()}};
        uint8_t hdr[kVnetHdrLen];
        vnetForOutput(hdr, iov, 1500);
        EXPECT_EQ(hdr[0], 1) << "needs checksum";
        EXPECT_EQ(hdr[1], v6 ? 4 : 1);
        EXPECT_EQ(le16(&hdr[2]), ipLen + 20);
        // Payload per packet once segmented: 1460 bytes for IPv4, 1440 for IPv6.
        EXPECT_EQ(le16(&hdr[4]), 1500 - ipLen - 20);
        EXPECT_EQ(le16(&hdr[6]), ipLen);
        EXPECT_EQ(le16(&hdr[8]), 16);
        // No pseudo-header is added this time: the checksum field must already hold its sum.
        uint16_t got = foldChecksum(sumBytes(seg.data, sumBytes({seg.head.data() + ipLen, 20})));
        EXPECT_EQ(got, want) << (v6 ? "v6" : "v4");
    }
}

TEST(VnetTest, PacketsWithinTheMtuGoAsTheyAre) {
    auto seg = tcpSegment(false, 1400);
    auto before = seg.head;
    iovec iov[2] = {{seg.head.data(), seg.head.size()}, {seg.data.data(), seg.data.size()}};
    uint8_t hdr[kVnetHdrLen];
    // Start from 0xff so that a byte left unwritten fails the comparison with zeros.
    std::memset(hdr, 0xff, sizeof hdr);
    vnetForOutput(hdr, iov, 1500);
    EXPECT_EQ(std::vector<uint8_t>(hdr, hdr + kVnetHdrLen), std::vector<uint8_t>(kVnetHdrLen, 0));
    EXPECT_EQ(seg.head, before);
}

}  // namespace
}  // namespace tarvik::tunbridge

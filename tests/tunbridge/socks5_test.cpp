/*
 * Checks the client's SOCKS5 byte formats on plain buffers, with no socket involved. The handshake
 * and the UDP header are compared with literal bytes or parsed back. parseReplies is given
 * everything received so far on each call and answers NeedMore, Done or Failed, so the tests cut,
 * extend and corrupt one byte sequence to reach each state.
 */
#include "tunbridge/socks5.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvik::tunbridge::socks5 {
namespace {

TEST(Socks5Test, HandshakeIsGreetingAndRequestInOneBuffer) {
    Endpoint v4{IpAddr::v4(203, 0, 113, 7), 443};
    // Greeting 5, 1, 0 offers one method, no authentication; the request follows at once. Port 443
    // is 0x01, 0xbb.
    EXPECT_EQ(handshake(kCmdConnect, v4),
              (std::vector<uint8_t>{5, 1, 0, 5, 1, 0, 1, 203, 0, 113, 7, 0x01, 0xbb}));
    Endpoint v6;
    v6.addr.v6 = true;
    v6.addr.bytes[0] = 0x20, v6.addr.bytes[15] = 9;
    v6.port = 53;
    auto h = handshake(kCmdUdpAssociate, v6);
    // Greeting, request head, address and port make 25 bytes, so the port's low byte is h[24].
    ASSERT_EQ(h.size(), 3u + 4 + 16 + 2);
    EXPECT_EQ(h[4], kCmdUdpAssociate);
    EXPECT_EQ(h[6], 4);  // IPv6
    EXPECT_EQ(h[7], 0x20);
    EXPECT_EQ(h[22], 9);
    EXPECT_EQ(h[24], 53);
}

// The replies may arrive in any split: every prefix needs more, the whole is done, and the bytes
// after it (already relayed data) are not consumed.
TEST(Socks5Test, RepliesParseAtEverySplit) {
    // Two bytes of method reply, then ten of request reply; the bound port 0x0438 is 1080.
    std::vector<uint8_t> v4 = {5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38};
    std::vector<uint8_t> v6 = {5, 0, 5, 0, 0, 4};
    v6.insert(v6.end(), 16, 0);
    v6[6 + 15] = 1;
    v6.insert(v6.end(), {0x30, 0x39});
    for (const auto& whole : {v4, v6}) {
        // Starts at 0, so an empty buffer also has to ask for more.
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            auto r = parseReplies({whole.data(), cut});
            EXPECT_EQ(r.state, Reply::State::NeedMore) << cut;
        }
        auto withData = whole;
        withData.insert(withData.end(), {'h', 'i'});
        auto r = parseReplies(withData);
        ASSERT_EQ(r.state, Reply::State::Done);
        EXPECT_EQ(r.consumed, whole.size());
    }
    auto r = parseReplies(v4);
    EXPECT_EQ(r.bound.text(), "127.0.0.1:1080");
}

TEST(Socks5Test, RepliesFailWithReason) {
    struct Case {
        std::vector<uint8_t> data;
        const char* text;
    };
    // A failure is reported as soon as it is known: the "general failure" row stops right after
    // the address type, with no bound address, and still must not yield NeedMore.
    std::vector<Case> cases = {
        {{4, 0}, "socks5: bad version 4"},
        {{5, 0xff}, "socks5: server requires authentication"},
        {{5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "socks5: connection refused"},
        {{5, 0, 5, 1, 0, 1}, "socks5: general failure"},
        {{5, 0, 5, 0, 0, 9, 1}, "socks5: bad address type 9"},
        {{5, 0, 5, 0, 0, 3, 1, 'x', 0, 80}, "socks5: server bound a domain name"},
    };
    for (const auto& c : cases) {
        auto r = parseReplies(c.data);
        ASSERT_EQ(r.state, Reply::State::Failed) << c.text;
        EXPECT_EQ(r.error.text, c.text);
    }
}

TEST(Socks5Test, UdpHeaderRoundTripAndRejects) {
    Endpoint ep{IpAddr::v4(198, 51, 100, 1), 5353};
    std::vector<uint8_t> buf(64);
    size_t n = writeUdpHeader(ep, buf);
    // For IPv4: 2 reserved bytes, fragment number, address type, 4 address bytes and 2 of port, 10
    // in all.
    ASSERT_EQ(n, udpHeaderLen(ep));
    buf.resize(n);
    buf.insert(buf.end(), {'x', 'y'});
    auto d = parseUdp(buf);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.from, ep);
    EXPECT_EQ(std::string(d.payload.begin(), d.payload.end()), "xy");

    auto frag = buf;
    // Byte 2 is the fragment number; anything but 0 marks a piece of a larger datagram.
    frag[2] = 1;
    EXPECT_FALSE(parseUdp(frag).ok);
    std::vector<uint8_t> domain = {0, 0, 0, 3, 1, 'a', 0, 53, 'x'};
    EXPECT_FALSE(parseUdp(domain).ok);
    // Both buffers are shorter than the 10-byte header: parsing must fail, and writing must return
    // 0.
    EXPECT_FALSE(parseUdp({buf.data(), 6}).ok);
    EXPECT_EQ(writeUdpHeader(ep, {buf.data(), 5}), 0u);
}

}  // namespace
}  // namespace tarvik::tunbridge::socks5

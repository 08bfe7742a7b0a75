// XUDP over Mux.Cool: the client's frames byte for byte, the server's frames with and without
// an address cut at every byte, the bounds, and the UDP/443 refusal.
#include <gtest/gtest.h>

#include "proxy/xudp/frame.h"
#include "proxy/xudp/udp_policy.h"
#include "tests/vision/test_bytes.h"

namespace {

using namespace tarvik;
using namespace tarvik::xudp;
using testkit::cat;
using testkit::text;
using testkit::unhex;

// The four bytes go in written order, which is the order the encoder puts on the wire, so 8, 8, 8,
// 8 shows up in the expected hex as 08080808.
Destination ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return {Destination::Kind::Ipv4, {a, b, c, d}, port};
}
Destination name(std::string_view n, uint16_t port) {
    return {Destination::Kind::Domain, {n.begin(), n.end()}, port};
}

TEST(Xudp, ClientFramesByteForByte) {
    // Thirty bytes make the data length field 001e. The metadata length 000c counts what follows
    // it: id 2, status 1, option 1, network 1, port 2, address type 1 and IPv4 address 4, which is
    // 12.
    const Bytes payload(30, 0x61);
    const auto dns = ipv4(8, 8, 8, 8, 53);

    ClientEncoder plain;
    Bytes out;
    ASSERT_FALSE(plain.appendPacket(out, payload, &dns));
    EXPECT_EQ(out, cat({unhex("000c 0000 01 01 02 0035 01 08080808 001e"), payload}));
    out.clear();
    // With the destination already sent, a null address gives the short form: four metadata bytes
    // and status 02 instead of 01.
    ASSERT_FALSE(plain.appendPacket(out, text("hi"), nullptr));
    EXPECT_EQ(out, unhex("0004 0000 02 01 0002 6869"));
    out.clear();
    // A later datagram may name another destination without opening a new session: the status
    // stays 02. The metadata is 18 bytes (0012) because the nine-letter domain carries its own
    // length byte, and port 5353 is 14e9.
    const auto other = name("a.example", 5353);
    ASSERT_FALSE(plain.appendPacket(out, text("x"), &other));
    EXPECT_EQ(out, unhex("0012 0000 02 01 02 14e9 02 09 612e6578616d706c65 0001 78"));
    out.clear();
    // These frames carry no data, so the option byte is 00 and no length field follows. Passing
    // true to appendEnd changes only that byte, to 02.
    plain.appendKeepAlive(out);
    plain.appendEnd(out);
    plain.appendEnd(out, true);
    EXPECT_EQ(out, unhex("0004 0000 04 00  0004 0000 03 00  0004 0000 03 02"));

    // The id is appended to the metadata of the opening frame, after the address, raising its
    // length from 12 to 20 (0014).
    ClientEncoder withId(GlobalId{1, 2, 3, 4, 5, 6, 7, 8});
    out.clear();
    ASSERT_FALSE(withId.appendPacket(out, text("q"), &dns));
    EXPECT_EQ(out, unhex("0014 0000 01 01 02 0035 01 08080808 0102030405060708 0001 71"));
}

TEST(Xudp, ClientRefusals) {
    ClientEncoder enc;
    Bytes out;
    const auto dns = ipv4(8, 8, 8, 8, 53);
    const auto bad = name("bad name", 53);
    const auto shortV4 = Destination{Destination::Kind::Ipv4, {1, 2, 3}, 53};
    EXPECT_EQ(enc.appendPacket(out, text("x"), nullptr)->text,
              "xudp: the first datagram needs a destination");
    // One byte over the limit is refused here, and the last line of the test sends exactly the
    // limit, so the two together pin the boundary at 7526.
    EXPECT_EQ(enc.appendPacket(out, Bytes(kMaxPayload + 1), &dns)->text,
              "xudp: datagram of 7527 bytes exceeds 7526");
    EXPECT_EQ(enc.appendPacket(out, text("x"), &bad)->text,
              "xudp: domain \"bad name\" has characters the server refuses");
    EXPECT_EQ(enc.appendPacket(out, text("x"), &shortV4)->text,
              "xudp: IPv4 address is not 4 bytes");
    // All four refusals wrote to the same buffer, so this one check covers each of them:
    // validation has to finish before the first byte is appended.
    EXPECT_TRUE(out.empty()) << "a refused datagram left bytes behind";
    EXPECT_FALSE(enc.appendPacket(out, Bytes(kMaxPayload), &dns));
}

TEST(Xudp, ServerFramesAtEveryCut) {
    const Bytes v6 = unhex("20010db8000000000000000000000001");
    // A reply with its IPv6 source, one without an address, a keep-alive carrying data to
    // drop, one whose meta has extra bytes to skip, then the end with the error flag.
    const Bytes wire =
        cat({unhex("0018 0000 02 01 02 0035 03"), v6, unhex("0003 616263"),
             unhex("0004 0000 02 01 0002 6465"), unhex("0004 0000 04 01 0003 787878"),
             unhex("0006 0000 02 01 0000 0001 66"), unhex("0004 0000 03 02")});
    // Both ends are included: a cut at 0 or at the full size makes one of the two parts empty, so
    // feeding nothing must be harmless too.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        Decoder d;
        std::vector<Packet> got;
        for (auto part : {std::span<const uint8_t>(wire).first(cut),
                          std::span<const uint8_t>(wire).subspan(cut)}) {
            d.feed(part);
            // Five frames are expected, so 20 turns are ample, and the bound keeps a decoder that
            // never runs dry from hanging the test.
            for (int i = 0; i < 20; ++i) {
                auto f = d.next();
                ASSERT_TRUE(f.ok()) << f.error().text;
                // An ok result without a value means the decoder needs more bytes, so go on to the
                // next part.
                if (!f.value()) break;
                got.push_back(toClientPacket(std::move(**f)));
            }
        }
        ASSERT_EQ(got.size(), 5u) << cut;
        EXPECT_EQ(got[0].kind, Packet::Kind::Data);
        ASSERT_TRUE(got[0].source);
        EXPECT_TRUE(sameDestination(*got[0].source, Destination{Destination::Kind::Ipv6, v6, 53}));
        EXPECT_EQ(got[0].payload, text("abc"));
        EXPECT_FALSE(got[1].source);
        EXPECT_EQ(got[1].payload, text("de"));
        // The three data bytes of the keep-alive must still be consumed: if they stayed in the
        // stream, the next frame would be read from the wrong offset and the payload "f" below
        // would not appear.
        EXPECT_EQ(got[2].kind, Packet::Kind::KeepAlive);
        EXPECT_EQ(got[3].payload, text("f"));
        EXPECT_FALSE(got[3].source) << "network 0 names no address";
        EXPECT_EQ(got[4].kind, Packet::Kind::End);
        EXPECT_TRUE(got[4].error);
        // Every byte has to be used up, including the extra metadata of the fourth frame.
        EXPECT_EQ(d.buffered(), 0u);
    }
}

TEST(Xudp, ClientFramesDecodeBack) {
    ClientEncoder enc(GlobalId{9, 9, 9, 9, 9, 9, 9, 9});
    Bytes out;
    const auto to = name("udp.example", 4000);
    ASSERT_FALSE(enc.appendPacket(out, text("one"), &to));
    Decoder d;
    d.feed(out);
    auto f = d.next();
    // Check the value as well as the status, since an incomplete frame is also ok but holds
    // nothing to dereference.
    ASSERT_TRUE(f.ok() && f.value());
    EXPECT_EQ((*f)->status, FrameStatus::New);
    EXPECT_EQ((*f)->network, kNetworkUdp);
    EXPECT_TRUE(sameDestination(*(*f)->address, to));
    EXPECT_EQ(*(*f)->globalId, (GlobalId{9, 9, 9, 9, 9, 9, 9, 9}));
    EXPECT_EQ((*f)->data, text("one"));
}

TEST(Xudp, MalformedFramesAreErrors) {
    struct Case {
        const char* name;
        Bytes wire;
        const char* error;
    } cases[] = {
        {"meta too short", unhex("0003 000002"),
         "xudp: frame metadata of 3 bytes (must be 4 to 512)"},
        {"meta too long", unhex("0201"), "xudp: frame metadata of 513 bytes (must be 4 to 512)"},
        {"data too long", unhex("0004 0000 02 01 2001"),
         "xudp: frame data of 8193 bytes exceeds 8192"},
        {"unknown status", unhex("0004 0000 05 00"), "xudp: unknown frame status 5"},
        {"zero status", unhex("0004 0000 00 00"), "xudp: unknown frame status 0"},
        {"unknown address type", unhex("0008 0000 02 01 02 0035 07 00"),
         "xudp: unknown address type 7"},
        {"address past its meta", unhex("0008 0000 02 01 02 0035 01 08"),
         "xudp: address block cut short"},
        {"empty domain", unhex("0009 0000 02 01 02 0035 02 00"), "xudp: empty domain"},
    };
    // Lengths are judged as soon as they are known: the 513-byte case supplies only its two-byte
    // prefix, and the 8193-byte case (2001) no data at all. In the cut-short case the metadata
    // ends at the address type, so the 08 after it must not be borrowed as an address byte.
    for (const auto& c : cases) {
        Decoder d;
        d.feed(c.wire);
        auto f = d.next();
        ASSERT_FALSE(f.ok()) << c.name;
        EXPECT_EQ(f.error().text, c.error) << c.name;
    }
    // Incomplete but plausible: wait for more, never an error.
    for (const Bytes& partial :
         {unhex("00"), unhex("000c 0000 01 01"), unhex("0004 0000 02 01 0010 61")}) {
        // The inputs stop inside the length prefix, after 4 of 12 metadata bytes, and after 1 of
        // 16 data bytes.
        Decoder d;
        d.feed(partial);
        auto f = d.next();
        ASSERT_TRUE(f.ok());
        EXPECT_FALSE(f.value());
    }
}

TEST(Xudp, Udp443RefusedUnlessTheFlowAllowsIt) {
    struct Case {
        std::string_view flow;
        uint16_t port;
        bool allowed;
    } cases[] = {
        {vless::kFlowVision, 443, false},
        {vless::kFlowVisionUdp443, 443, true},
        {vless::kFlowVision, 53, true},
        {vless::kFlowVision, 4430, true},
    };
    for (const auto& c : cases) {
        // Port 4430 is in the table to show that the port is compared as a number, not by its
        // leading digits.
        auto err = checkUdpDestination(c.flow, ipv4(192, 0, 2, 1, c.port));
        EXPECT_EQ(!err, c.allowed) << c.flow << " " << c.port;
    }
}

}  // namespace

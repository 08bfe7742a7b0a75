// The downlink reader on our real TLS client against libssl's server: the response header and
// frames, the switch to raw after the record that completes a direct frame (with the stream cut
// at every byte), the server's trailing outer close_notify, and streams that end badly.
#include <gtest/gtest.h>

#include <algorithm>

#include "proxy/tls/client.h"
#include "proxy/vision/downlink_reader.h"
#include "proxy/vision/frame_parser.h"
#include "proxy/vision/uplink_writer.h"
#include "tests/reality/openssl_server.h"
#include "tests/vision/test_bytes.h"

namespace {

using namespace tarvik;
using namespace tarvik::vision;
using testkit::cat;
using testkit::text;
using testkit::unhex;

const Uuid kUuid = vless::parseUserId("01234567-89ab-cdef-0123-456789abcdef").value();

// libssl signs only with what the hello lists: trade the hello's last signature algorithm for
// Ed25519, as the TLS client tests do.
tls::ClientHello testHello() {
    auto hello = tls::buildChromeHello("test.local");
    EXPECT_TRUE(hello.ok());
    auto& m = hello->message;
    const uint8_t sigalgs[] = {0x00, 0x0d, 0x00, 0x12, 0x00, 0x10};
    auto at = std::search(m.begin(), m.end(), std::begin(sigalgs), std::end(sigalgs));
    EXPECT_NE(at, m.end());
    at += sizeof(sigalgs) + 14;
    at[0] = 0x08;
    at[1] = 0x07;
    std::fill(hello->sessionId().begin(), hello->sessionId().end(), 0x5a);
    return std::move(hello.value());
}

struct Session {
    testkit::OpensslServer server{"TLS_AES_128_GCM_SHA256"};
    tls::ClientConnection client{testHello(),
                                 [](const tls::ServerEvidence&) -> Status { return std::nullopt; }};
    ClientConnectionOuter outer{client};
    TrafficState state;
    DownlinkReader reader{kUuid, state, outer};

    Session() {
        for (int round = 0; round < 8 && !client.handshakeDone(); ++round) {
            server.receive(client.takeOutput());
            server.handshake();
            client.feed(server.send());
            auto err = client.advance();
            EXPECT_FALSE(err) << err->text;
        }
        EXPECT_TRUE(client.handshakeDone());
        server.receive(client.takeOutput());
        EXPECT_TRUE(server.handshake());
    }
};

// An inner TLS 1.3 ServerHello, as the destination would send it.
const Bytes kInnerServerHello =
    cat({unhex("16 0303 005a 02 000056 0303"), Bytes(32, 1), unhex("20"), Bytes(32, 2),
         unhex("1301 00 000e 002b 0002 0304 0033 0004 001d 0000")});
// The destination's records after the switch: data, then a record shaped like an encrypted
// alert (its own close_notify), which must reach the application.
const Bytes kInnerRecords =
    cat({unhex("17 0303 0005"), text("hello"), unhex("17 0303 0013"), Bytes(19, 0xab)});

Bytes frame(const Uuid* uuid, Command c, const Bytes& content, uint16_t padding) {
    Bytes out;
    appendFrame(out, uuid, c, content, padding);
    return out;
}

// What the server puts on the wire: the response header and a continue frame in one record,
// the closing frame in the next, then the raw bytes and, optionally, its outer close_notify.
Bytes serverWire(Session& s, Command last, const Bytes& after, bool outerClose) {
    s.server.write(cat({unhex("0000"), frame(&kUuid, Command::Continue, kInnerServerHello, 37)}));
    s.server.write(frame(nullptr, last, text("reply"), 11));
    Bytes wire = s.server.send();
    if (last == Command::Direct) {
        wire = cat({wire, after});
    } else {
        s.server.write(after);
        wire = cat({wire, s.server.send()});
    }
    if (outerClose) {
        s.server.closeNotify();
        wire = cat({wire, s.server.send()});
    }
    return wire;
}

struct Outcome {
    Bytes data;
    std::string error;
    bool eof = false;
};

// Reads until the reader wants more; bounded.
void drain(DownlinkReader& r, Outcome& o) {
    for (int i = 0; i < 1000 && o.error.empty() && !o.eof; ++i) {
        auto ev = r.read(o.data);
        if (!ev)
            o.error = ev.error().text;
        else if (*ev == DownlinkReader::Event::Eof)
            o.eof = true;
        else if (*ev == DownlinkReader::Event::NeedMore)
            return;
    }
}

Outcome run(Session& s, const Bytes& wire, std::size_t cut) {
    Outcome o;
    s.reader.feed(std::span<const uint8_t>(wire).first(cut));
    drain(s.reader, o);
    s.reader.feed(std::span<const uint8_t>(wire).subspan(cut));
    drain(s.reader, o);
    s.reader.endOfStream();
    drain(s.reader, o);
    return o;
}

TEST(VisionDownlink, DirectSwitchAtEveryCut) {
    const Bytes expected = cat({kInnerServerHello, text("reply"), kInnerRecords});
    std::size_t size = 1;
    for (std::size_t cut = 0; cut <= size; ++cut) {
        Session s;
        const Bytes wire = serverWire(s, Command::Direct, kInnerRecords, true);
        // Sessions can differ by a few bytes on the wire: cut within this one.
        size = wire.size();
        auto o = run(s, wire, std::min(cut, size));
        ASSERT_EQ(o.error, "") << cut;
        ASSERT_TRUE(o.eof) << cut;
        ASSERT_TRUE(s.reader.raw());
        ASSERT_EQ(o.data, expected) << "cut at " << cut << " of " << size;
        ASSERT_TRUE(s.state.enableDirect);  // the reader classified the inner ServerHello
        ASSERT_TRUE(s.reader.droppedOuterClose());
    }
}

TEST(VisionDownlink, TrailingRecordThatIsNotTheOuterAlertIsDelivered) {
    Session s;
    const Bytes wire = serverWire(s, Command::Direct, kInnerRecords, false);
    auto o = run(s, wire, wire.size());
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.eof);
    EXPECT_EQ(o.data, cat({kInnerServerHello, text("reply"), kInnerRecords}));
}

TEST(VisionDownlink, HeldRecordGoesOutOnFlush) {
    Session s;
    const Bytes wire = serverWire(s, Command::Direct, kInnerRecords, false);
    Outcome o;
    s.reader.feed(wire);
    drain(s.reader, o);
    EXPECT_TRUE(s.reader.holdingTail());
    EXPECT_EQ(o.data,
              cat({kInnerServerHello, text("reply"), unhex("17 0303 0005"), text("hello")}));
    s.reader.flushTail();
    EXPECT_FALSE(s.reader.holdingTail());
    drain(s.reader, o);
    EXPECT_EQ(o.data, cat({kInnerServerHello, text("reply"), kInnerRecords}));
}

TEST(VisionDownlink, EndKeepsEverythingInsideTls) {
    for (std::size_t part : {0, 1, 2}) {
        Session fresh;
        const Bytes w = serverWire(fresh, Command::End, text("plain after end"), true);
        auto o = run(fresh, w, w.size() * part / 2);
        EXPECT_EQ(o.error, "");
        EXPECT_TRUE(o.eof);
        EXPECT_FALSE(fresh.reader.raw());
        EXPECT_EQ(o.data, cat({kInnerServerHello, text("reply"), text("plain after end")}));
    }
}

TEST(VisionDownlink, BadStreamsAreErrors) {
    struct Case {
        const char* name;
        Bytes firstRecord;
        bool cutLastByte;
        const char* error;
    } cases[] = {
        {"unknown command",
         cat({unhex("0000"), Bytes(kUuid.begin(), kUuid.end()), unhex("07 0000 0000")}), false,
         "vision: unknown frame command 7"},
        {"response version", unhex("0100"), false, "vision downlink: vless: response version 1"},
        {"ends inside a record",
         cat({unhex("0000"), frame(&kUuid, Command::Continue, text("x"), 0)}), true,
         "vision downlink: stream ended inside an outer TLS record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.server.write(c.firstRecord);
        Bytes wire = s.server.send();
        if (c.cutLastByte) wire.pop_back();
        auto o = run(s, wire, wire.size());
        EXPECT_EQ(o.error, c.error);
    }
}

TEST(VisionUplink, HeaderAndFirstFrameInOneRecordDirectLast) {
    // The uplink half of the switch over real TLS: the request header and the first frame
    // leave in one record, the direct frame ends the last record; libssl's side reads the
    // frames back.
    Session s;
    UplinkWriter w(kUuid, s.state);
    const auto header = vless::encodeRequest(kUuid, vless::kFlowVision, vless::Command::Tcp,
                                             {vless::Destination::Kind::Ipv4, {192, 0, 2, 1}, 443});
    ASSERT_TRUE(header.ok());
    const Bytes hello = unhex("16 0301 0005 01 000001 00");
    auto first = w.write(hello);
    ASSERT_FALSE(s.client.write(cat({header.value(), first.tls})));
    const auto firstRecords = s.client.takeOutput();
    EXPECT_EQ(std::size_t{firstRecords[3]} << 8 | firstRecords[4], firstRecords.size() - 5)
        << "one record";

    inspect(s.state, kInnerServerHello, Direction::Downlink);
    const Bytes request = cat({unhex("17 0303 0004"), text("GET!")});
    auto last = w.write(request);
    ASSERT_TRUE(last.switchToRaw);
    ASSERT_FALSE(s.client.write(last.tls));
    s.server.receive(cat({firstRecords, s.client.takeOutput()}));
    const Bytes got = s.server.readAll();
    ASSERT_GT(got.size(), header->size());
    FrameParser p(kUuid);
    Bytes payload;
    auto step = p.parse(std::span<const uint8_t>(got).subspan(header->size()), payload);
    ASSERT_TRUE(step.ok());
    EXPECT_TRUE(step->directDone);
    EXPECT_EQ(step->consumed, got.size() - header->size()) << "the direct frame ends the stream";
    EXPECT_EQ(payload, cat({hello, request}));
}

}  // namespace

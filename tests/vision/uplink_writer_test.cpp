// The uplink writer over the life of a connection: camouflage frame, an inner TLS 1.3 exchange
// ending in direct (also when reads join the handshake's end and the first request), suites
// that stay in TLS, non-TLS traffic ending in end, and big writes.
// Every output is read back through the frame parser.
#include <gtest/gtest.h>

#include "proxy/vision/frame_parser.h"
#include "proxy/vision/uplink_writer.h"
#include "tests/vision/test_bytes.h"

namespace {

using namespace tarvik;
using namespace tarvik::vision;
using testkit::cat;
using testkit::text;
using testkit::unhex;

const Uuid kUuid = vless::parseUserId("01234567-89ab-cdef-0123-456789abcdef").value();

std::vector<uint8_t> serverHello13(uint16_t suite) {
    auto body = cat({unhex("0303"),
                     Bytes(32, 1),
                     unhex("20"),
                     Bytes(32, 2),
                     {static_cast<uint8_t>(suite >> 8), static_cast<uint8_t>(suite)},
                     unhex("00 002e 002b 0002 0304 0033 0024 001d 0020"),
                     Bytes(32, 3)});
    auto msg = cat({{0x02, 0x00, 0x00, static_cast<uint8_t>(body.size())}, body});
    return cat({{0x16, 0x03, 0x03, 0x00, static_cast<uint8_t>(msg.size())}, msg});
}
const Bytes kClientHello = cat({unhex("16 0301 0044 01 000040 0303"), Bytes(62, 0x44)});
const Bytes kCcsAndFinished = cat({unhex("14 0303 0001 01 17 0303 0035"), Bytes(0x35, 0x55)});
const Bytes kRequest =
    cat({unhex("17 0303 0020"), Bytes(0x20, 0x66), unhex("17 0303 0010"), Bytes(0x10, 0x67)});

struct Frame {
    Command command;
    std::size_t content, padding;
    bool uuid;
};

// Splits writer output into frames (the first after the uuid, if any) and the unframed tail.
std::vector<Frame> frames(const Bytes& out, bool first, Bytes* tail = nullptr) {
    std::vector<Frame> fs;
    std::size_t pos = 0;
    if (first) {
        EXPECT_TRUE(std::equal(kUuid.begin(), kUuid.end(), out.begin()));
        pos = 16;
    }
    while (pos + 5 <= out.size()) {
        Frame f{static_cast<Command>(out[pos]), std::size_t{out[pos + 1]} << 8 | out[pos + 2],
                std::size_t{out[pos + 3]} << 8 | out[pos + 4], fs.empty() && first};
        pos += 5 + f.content + f.padding;
        fs.push_back(f);
        if (f.command != Command::Continue) break;
    }
    if (tail)
        tail->assign(out.begin() + static_cast<std::ptrdiff_t>(std::min(pos, out.size())),
                     out.end());
    return fs;
}

Bytes decode(const Bytes& wire) {
    FrameParser p(kUuid);
    Bytes out;
    auto step = p.parse(wire, out);
    EXPECT_TRUE(step.ok());
    return out;
}

TEST(VisionUplink, InnerTls13EndsWithDirect) {
    TrafficState state;
    UplinkWriter w(kUuid, state);
    Bytes all;

    auto camouflage = w.write({});
    auto fs = frames(camouflage.tls, true);
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].command, Command::Continue);
    EXPECT_EQ(fs[0].content, 0u);
    EXPECT_GE(fs[0].padding, 900u);
    EXPECT_LE(fs[0].padding, 1399u);
    all = cat({all, camouflage.tls});

    // The uuid went out once; every later frame is long-padded while the stream is TLS.
    auto hello = w.write(kClientHello);
    EXPECT_TRUE(state.isTls);
    fs = frames(hello.tls, false);
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].command, Command::Continue);
    EXPECT_EQ(fs[0].content + fs[0].padding >= 900, true);
    all = cat({all, hello.tls});

    inspect(state, serverHello13(0x1301), Direction::Downlink);  // what the reader sees coming back
    ASSERT_TRUE(state.enableDirect);

    // CCS + Finished is not application data only: still a continue frame.
    auto finished = w.write(kCcsAndFinished);
    EXPECT_EQ(frames(finished.tls, false).at(0).command, Command::Continue);
    EXPECT_FALSE(finished.switchToRaw);
    all = cat({all, finished.tls});

    auto request = w.write(kRequest);
    fs = frames(request.tls, false);
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].command, Command::Direct);
    EXPECT_TRUE(request.switchToRaw);
    EXPECT_EQ(w.mode(), UplinkWriter::Mode::Raw);
    all = cat({all, request.tls});

    EXPECT_EQ(decode(all), cat({kClientHello, kCcsAndFinished, kRequest}));
    // Afterwards the bytes are not framed at all.
    EXPECT_EQ(w.write(text("raw")).tls, text("raw"));
}

// The client's last handshake records and its first request, as the reads may bring them:
// the request always goes in the frame that ends padding, the handshake records before it.
TEST(VisionUplink, JoinedReadsStillEndAtTheRequest) {
    const Bytes ccs = unhex("14 0303 0001 01");
    const Bytes tls12Finished = cat({unhex("16 0303 0028"), Bytes(0x28, 0x77)});
    struct Case {
        const char* name;
        std::vector<Bytes> writes;  // after the ClientHello; the last one carries kRequest
        bool tls13;
    } cases[] = {
        {"handshake end, then the request", {kCcsAndFinished, kRequest}, true},
        {"one read for both", {cat({kCcsAndFinished, kRequest})}, true},
        {"TLS 1.2: one read for both", {cat({ccs, tls12Finished, kRequest})}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrafficState state;
        UplinkWriter w(kUuid, state);
        auto hello = w.write(kClientHello);
        if (c.tls13)
            inspect(state, serverHello13(0x1301), Direction::Downlink);
        else
            state.isTls12OrAbove = true;  // a TLS 1.2 server
        Bytes all = hello.tls, sent = kClientHello;
        UplinkWriter::Output last;
        for (const auto& write : c.writes) {
            last = w.write(write);
            all = cat({all, last.tls});
            sent = cat({sent, write});
        }
        auto fs = frames(last.tls, false);
        ASSERT_FALSE(fs.empty());
        EXPECT_EQ(fs.back().command, c.tls13 ? Command::Direct : Command::End);
        EXPECT_EQ(fs.back().content, kRequest.size());
        EXPECT_EQ(last.switchToRaw, c.tls13);
        EXPECT_EQ(w.mode(), c.tls13 ? UplinkWriter::Mode::Raw : UplinkWriter::Mode::Plain);
        EXPECT_EQ(decode(all), sent);
    }
}

TEST(VisionUplink, SuitesThatStayInTlsEndWithEnd) {
    for (uint16_t suite : {0x1305, 0x0000}) {
        TrafficState state;
        UplinkWriter w(kUuid, state);
        auto a = w.write(kClientHello);
        if (suite)
            inspect(state, serverHello13(suite), Direction::Downlink);
        else
            state.isTls12OrAbove = true;  // a TLS 1.2 server
        auto b = w.write(kRequest);
        EXPECT_EQ(frames(b.tls, false).at(0).command, Command::End) << suite;
        EXPECT_FALSE(b.switchToRaw);
        EXPECT_EQ(w.mode(), UplinkWriter::Mode::Plain);
        auto c = w.write(text("after"));
        EXPECT_EQ(decode(cat({a.tls, b.tls, c.tls})), cat({kClientHello, kRequest, text("after")}));
    }
}

TEST(VisionUplink, NonTlsEndsWhenTheCounterRunsOut) {
    TrafficState state;
    UplinkWriter w(kUuid, state);
    Bytes all, expected;
    std::vector<Command> commands;
    for (int i = 0; i < 9; ++i) {
        const auto data = text("datagram " + std::to_string(i));
        auto out = w.write(data);
        if (i < 7) {
            auto fs = frames(out.tls, i == 0);
            ASSERT_EQ(fs.size(), 1u);
            commands.push_back(fs[0].command);
            EXPECT_LT(fs[0].padding, 256u);  // short padding for non-TLS
        }
        all = cat({all, out.tls});
        expected = cat({expected, data});
    }
    // Counter at 8: writes 1..6 leave it above 1, the 7th brings it to 1 and ends padding.
    std::vector<Command> want(6, Command::Continue);
    want.push_back(Command::End);
    EXPECT_EQ(commands, want);
    EXPECT_EQ(w.mode(), UplinkWriter::Mode::Plain);
    EXPECT_EQ(decode(all), expected);
}

TEST(VisionUplink, BigWritesSplitIntoFramesThatFit) {
    // Records of 5000 bytes: cuts land on record starts; a 30000-byte blob: anywhere.
    Bytes records;
    for (int i = 0; i < 5; ++i)
        records = cat({records, unhex("17 0303 1383"), Bytes(0x1383, static_cast<uint8_t>(i))});
    const Bytes blob(30000, 0x42);
    for (const Bytes* data : {static_cast<const Bytes*>(&records), &blob}) {
        TrafficState state;
        state.isTls = true;
        UplinkWriter w(kUuid, state);
        auto out = w.write(*data);
        std::size_t total = 0;
        for (const auto& f : frames(out.tls, true)) {
            EXPECT_LE(16 + 5 + f.content + f.padding, kMaxFrame);
            total += f.content;
        }
        EXPECT_EQ(total, data->size());
        EXPECT_EQ(decode(out.tls), *data);
    }
    for (auto piece : splitForFrames(records)) EXPECT_EQ(piece[0], 0x17);
}

}  // namespace

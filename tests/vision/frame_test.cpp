// Vision frames: the layout byte for byte, padding bounds, and the downlink frame parser over
// every way the stream can be cut.
#include <gtest/gtest.h>

#include "proxy/vision/frame.h"
#include "proxy/vision/frame_parser.h"
#include "tests/vision/test_bytes.h"

namespace {

using namespace tarvik;
using namespace tarvik::vision;
using testkit::cat;
using testkit::text;
using testkit::unhex;

const Uuid kUuid = vless::parseUserId("01234567-89ab-cdef-0123-456789abcdef").value();

TEST(VisionFrame, LayoutByteForByte) {
    Bytes out;
    appendFrame(out, &kUuid, Command::Continue, text("abc"), 4);
    appendFrame(out, nullptr, Command::Direct, {}, 0);
    appendFrame(out, nullptr, Command::End, text("Z"), 1);
    EXPECT_EQ(out, unhex("0123456789abcdef0123456789abcdef 00 0003 0004 616263 00000000"
                         "02 0000 0000"
                         "01 0001 0001 5a 00"));
}

TEST(VisionFrame, PaddingBounds) {
    const PaddingSeed def;
    const PaddingSeed custom{100, 10, 200, 5};
    struct Case {
        const char* name;
        const PaddingSeed& seed;
        std::size_t content;
        bool longPadding;
        uint16_t low, high;  // with the rng at its lowest and highest value
    } cases[] = {
        {"long, empty: body 900..1399", def, 0, true, 900, 1399},
        {"long, 100 bytes", def, 100, true, 800, 1299},
        {"long, just below the threshold", def, 899, true, 1, 500},
        {"long at the threshold falls to short", def, 900, true, 0, 255},
        {"short", def, 10, false, 0, 255},
        {"clamped to the frame", def, 8000, false, 0, 171},
        {"full frame, no room", def, kMaxFrameBody, true, 0, 0},
        {"custom seed, long", custom, 50, true, 150, 159},
        {"custom seed, short", custom, 150, true, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Rng lowest = [](uint32_t) { return 0u; };
        const Rng highest = [](uint32_t bound) { return bound - 1; };
        EXPECT_EQ(paddingLength(c.content, c.longPadding, c.seed, lowest), c.low);
        EXPECT_EQ(paddingLength(c.content, c.longPadding, c.seed, highest), c.high);
    }
    // The real generator stays within the same bounds.
    const Rng rng = defaultRng();
    for (int i = 0; i < 2000; ++i) {
        const uint16_t p = paddingLength(0, true, def, rng);
        ASSERT_GE(p, 900);
        ASSERT_LE(p, 1399);
    }
}

// Feeds `wire` to a fresh parser in two parts cut at `cut`; returns the payload and where
// a direct frame ended (SIZE_MAX if none).
struct Parsed {
    Bytes payload;
    std::size_t directAt = SIZE_MAX;
    std::string error;
};
Parsed parseCut(const Bytes& wire, std::size_t cut) {
    FrameParser p(kUuid);
    Parsed r;
    std::size_t offset = 0;
    for (auto part :
         {std::span<const uint8_t>(wire).first(cut), std::span<const uint8_t>(wire).subspan(cut)}) {
        while (!part.empty() && r.directAt == SIZE_MAX) {
            auto step = p.parse(part, r.payload);
            if (!step) {
                r.error = step.error().text;
                return r;
            }
            offset += step->consumed;
            part = part.subspan(step->consumed);
            if (step->directDone) r.directAt = offset;
        }
        offset += part.size();
    }
    return r;
}

TEST(VisionFrameParser, EveryCutGivesTheSamePayload) {
    // continue (with uuid), an empty continue, end, then plain bytes.
    Bytes endWire;
    appendFrame(endWire, &kUuid, Command::Continue, text("hello "), 7);
    appendFrame(endWire, nullptr, Command::Continue, {}, 0);
    appendFrame(endWire, nullptr, Command::End, text("world"), 3);
    endWire = cat({endWire, text(" and plain")});
    // continue then direct; the bytes after it are not the parser's.
    Bytes directWire;
    appendFrame(directWire, &kUuid, Command::Continue, text("abc"), 2);
    appendFrame(directWire, nullptr, Command::Direct, text("def"), 5);
    const std::size_t directEnd = directWire.size();
    directWire = cat({directWire, text("RAW")});

    for (std::size_t cut = 0; cut <= endWire.size(); ++cut) {
        auto r = parseCut(endWire, cut);
        ASSERT_EQ(r.error, "") << cut;
        ASSERT_EQ(r.payload, text("hello world and plain")) << cut;
        ASSERT_EQ(r.directAt, SIZE_MAX);
    }
    for (std::size_t cut = 0; cut <= directWire.size(); ++cut) {
        auto r = parseCut(directWire, cut);
        ASSERT_EQ(r.error, "") << cut;
        ASSERT_EQ(r.payload, text("abcdef")) << cut;
        ASSERT_EQ(r.directAt, directEnd) << cut;
    }
}

TEST(VisionFrameParser, StreamsWithoutOurUuidPassThrough) {
    Bytes other = text("0123456789abcdef-not-our-uuid");
    auto r = parseCut(other, 0);
    EXPECT_EQ(r.payload, other);
    // The first bytes match and then differ: nothing is lost.
    Bytes close(kUuid.begin(), kUuid.begin() + 10);
    close.push_back(0xff);
    for (std::size_t cut = 0; cut <= close.size(); ++cut)
        EXPECT_EQ(parseCut(close, cut).payload, close) << cut;
}

TEST(VisionFrameParser, UnknownCommandIsAnError) {
    Bytes wire(kUuid.begin(), kUuid.end());
    wire = cat({wire, unhex("03 0001 0000 41")});
    EXPECT_EQ(parseCut(wire, 3).error, "vision: unknown frame command 3");
}

}  // namespace

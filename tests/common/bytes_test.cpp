#include "common/bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tarvik {
namespace {

// One field read from a fresh reader over `input`: the value (zero when it failed), whether the
// reader is still good, and how much is left.
struct FieldCase {
    std::string name;
    Bytes input;
    std::function<uint64_t(ByteReader&)> read;
    uint64_t value;
    bool ok;
    size_t left;
};

TEST(ByteReader, FieldsAtTheEdges) {
    auto u8 = [](ByteReader& r) -> uint64_t { return r.u8(); };
    auto u16 = [](ByteReader& r) -> uint64_t { return r.u16(); };
    auto u24 = [](ByteReader& r) -> uint64_t { return r.u24(); };
    auto u32 = [](ByteReader& r) -> uint64_t { return r.u32(); };
    auto size = [](std::span<const uint8_t> s) -> uint64_t { return s.size(); };
    const Bytes four = {0xde, 0xad, 0xbe, 0xef};
    for (const auto& c : std::vector<FieldCase>{
             {"u8 exact", {0xff}, u8, 0xff, true, 0},
             {"u16 exact", {0x12, 0x34}, u16, 0x1234, true, 0},
             {"u16 high bit", {0xff, 0xfe, 0x00}, u16, 0xfffe, true, 1},
             {"u24 exact", {0x01, 0x02, 0x03}, u24, 0x010203, true, 0},
             {"u24 high bit", {0xff, 0xff, 0xff, 0x00}, u24, 0xffffff, true, 1},
             {"u32 exact", four, u32, 0xdeadbeef, true, 0},
             {"u8 empty", {}, u8, 0, false, 0},
             {"u16 short", {0x12}, u16, 0, false, 1},
             {"u24 short", {0x01, 0x02}, u24, 0, false, 2},
             {"u32 short", {0xde, 0xad, 0xbe}, u32, 0, false, 3},
             {"bytes exact", four, [&](ByteReader& r) { return size(r.bytes(4)); }, 4, true, 0},
             {"bytes zero of none",
              {},
              [&](ByteReader& r) { return size(r.bytes(0)); },
              0,
              true,
              0},
             {"bytes short", four, [&](ByteReader& r) { return size(r.bytes(5)); }, 0, false, 4},
             {"prefixed8 exact",
              {0x02, 0xaa, 0xbb},
              [&](ByteReader& r) { return size(r.prefixed8()); },
              2,
              true,
              0},
             {"prefixed16 short",
              {0x00, 0x03, 0xaa, 0xbb},
              [&](ByteReader& r) { return size(r.prefixed16()); },
              0,
              false,
              2},
             {"prefixed24 exact",
              {0x00, 0x00, 0x01, 0xaa},
              [&](ByteReader& r) { return size(r.prefixed24()); },
              1,
              true,
              0},
             {"rest", four, [&](ByteReader& r) { return size(r.rest()); }, 4, true, 0},
         }) {
        ByteReader r(c.input);
        EXPECT_EQ(c.read(r), c.value) << c.name;
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        EXPECT_EQ(r.remaining(), c.left) << c.name;
    }
}

// A failed read fails every later one, even one that would fit, so that a parser checks ok()
// once after a group of reads.
TEST(ByteReader, FailureSticks) {
    const Bytes in = {0x01, 0x02, 0x03};
    ByteReader r(in);
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_EQ(r.u16(), 0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(), 0);
    EXPECT_TRUE(r.bytes(0).empty());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.position(), 2u);
}

TEST(BigEndian, LoadsAndStoresAgreeWithTheWriter) {
    Bytes written;
    ByteWriter w(written);
    w.u8(0x01);
    w.u16(0xa1b2);
    w.u24(0xc3d4e5);
    w.u32(0xf6071829);
    ASSERT_EQ(written, (Bytes{0x01, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18, 0x29}));
    EXPECT_EQ(loadBe16(&written[1]), 0xa1b2);
    EXPECT_EQ(loadBe24(&written[3]), 0xc3d4e5u);
    EXPECT_EQ(loadBe32(&written[6]), 0xf6071829u);

    Bytes stored(10, 0);
    stored[0] = 0x01;
    storeBe16(&stored[1], 0xa1b2);
    storeBe24(&stored[3], 0xc3d4e5);
    storeBe32(&stored[6], 0xf6071829);
    EXPECT_EQ(stored, written);
}

TEST(ByteWriter, LengthPrefixCountsWhatFollows) {
    Bytes out = {0xee};
    ByteWriter w(out);
    const size_t outer = w.begin(3);
    const size_t inner = w.begin(2);
    w.text("abc");
    w.finish(inner, 2);
    w.u8(0x09);
    w.finish(outer, 3);
    EXPECT_EQ(out, (Bytes{0xee, 0x00, 0x00, 0x06, 0x00, 0x03, 'a', 'b', 'c', 0x09}));

    ByteReader r(out);
    r.u8();
    ByteReader body(r.prefixed24());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.prefixed16().data()), 3), "abc");
    EXPECT_EQ(body.u8(), 0x09);
    EXPECT_TRUE(body.ok() && body.empty() && r.empty());
}

}  // namespace
}  // namespace tarvik

// The record layer on its own: a writer and a reader keyed from one secret, the reader fed
// through the space the socket reads into, split at every byte of a stream of records.
#include <gtest/gtest.h>

#include <numeric>

#include "proxy/tls/record.h"

namespace {

using namespace tarvik;
using tls::ContentType;

std::vector<uint8_t> pattern(std::size_t n, uint8_t from) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

void sealOnto(tls::RecordWriter& w, ContentType type, std::span<const uint8_t> data,
              std::vector<uint8_t>& wire) {
    const std::size_t at = wire.size();
    wire.resize(at + tls::sealedSize(data.size()));
    ASSERT_FALSE(w.seal(type, data, std::span<uint8_t>(wire).subspan(at)));
}

// The bytes given to the reader through receiveSpace()/received(), as a socket read would.
void receive(tls::RecordReader& r, std::span<const uint8_t> bytes) {
    auto room = r.receiveSpace(bytes.size());
    ASSERT_GE(room.size(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    r.received(bytes.size());
}

struct Taken {
    std::vector<uint8_t> appData;
    std::vector<uint8_t> handshake;
};

// Every whole record so far: application data onto appData, the rest copied aside.
void takeAll(tls::RecordReader& r, Taken& t) {
    for (int i = 0; i < 100; ++i) {
        auto rec = r.next(&t.appData);
        ASSERT_TRUE(rec.ok()) << rec.error().text;
        if (!*rec) return;
        if ((*rec)->type == ContentType::Handshake)
            t.handshake.insert(t.handshake.end(), (*rec)->payload.begin(), (*rec)->payload.end());
        else
            EXPECT_EQ((*rec)->type, ContentType::ApplicationData);
    }
}

TEST(RecordLayer, RecordsSplitAcrossReadsAtEveryByte) {
    const std::vector<uint8_t> secret(32, 0x42);
    tls::RecordWriter writer;
    ASSERT_FALSE(writer.setKey(tls::kAes128GcmSha256, secret));
    // A full record and one of a single byte (16385 bytes), a handshake message, then a short
    // record.
    const auto first = pattern(16385, 1);
    const auto hs = pattern(5, 9);
    const auto last = pattern(300, 7);
    std::vector<uint8_t> wire;
    sealOnto(writer, ContentType::ApplicationData, first, wire);
    sealOnto(writer, ContentType::Handshake, hs, wire);
    sealOnto(writer, ContentType::ApplicationData, last, wire);
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), last.begin(), last.end());

    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        tls::RecordReader reader;
        ASSERT_FALSE(reader.setKey(tls::kAes128GcmSha256, secret));
        Taken t;
        receive(reader, std::span<const uint8_t>(wire).first(cut));
        takeAll(reader, t);
        receive(reader, std::span<const uint8_t>(wire).subspan(cut));
        takeAll(reader, t);
        if (HasFatalFailure() || t.appData != expected || t.handshake != hs) {
            ADD_FAILURE() << "wrong bytes with the stream cut at " << cut;
            return;
        }
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

// A read smaller than a record, repeated: the partial record moves to the front of the
// buffer rather than the buffer growing without end.
TEST(RecordLayer, SmallReadsKeepTheBufferSmall) {
    const std::vector<uint8_t> secret(32, 7);
    tls::RecordWriter writer;
    tls::RecordReader reader;
    ASSERT_FALSE(writer.setKey(tls::kChaCha20Poly1305Sha256, secret));
    ASSERT_FALSE(reader.setKey(tls::kChaCha20Poly1305Sha256, secret));
    std::vector<uint8_t> wire;
    const auto data = pattern(64 * 16384, 3);
    sealOnto(writer, ContentType::ApplicationData, data, wire);
    Taken t;
    std::size_t largest = 0;
    for (std::size_t at = 0; at < wire.size(); at += 5000) {
        auto room = reader.receiveSpace(5000);
        largest = std::max(largest, room.size() + reader.buffered());
        const std::size_t n = std::min<std::size_t>(5000, wire.size() - at);
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        reader.received(n);
        takeAll(reader, t);
    }
    EXPECT_EQ(t.appData, data);
    EXPECT_LE(largest, 16384u + 22 + 5000) << "the buffer grew past a record and a read";
}

TEST(RecordLayer, SealRefusesTheWrongBuffer) {
    tls::RecordWriter writer;
    std::vector<uint8_t> wire(tls::sealedSize(10));
    const auto data = pattern(10, 0);
    EXPECT_TRUE(writer.seal(ContentType::ApplicationData, data, wire)) << "sealed without a key";
    ASSERT_FALSE(writer.setKey(tls::kAes256GcmSha384, std::vector<uint8_t>(48, 1)));
    EXPECT_TRUE(writer.seal(ContentType::ApplicationData, data,
                            std::span<uint8_t>(wire).first(wire.size() - 1)));
    EXPECT_FALSE(writer.seal(ContentType::ApplicationData, data, wire));
}

}  // namespace

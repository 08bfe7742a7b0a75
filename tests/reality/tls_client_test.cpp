// Our TLS 1.3 client against libssl's server in memory: every suite, fragmentation, records
// decrypted one at a time with the rest handed over, records sealed into the caller's buffer and
// opened onto the reader's, KeyUpdate, close_notify, tampering, limits and a verifier that
// refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "proxy/tls/client.h"
#include "tests/reality/openssl_server.h"

namespace {

using namespace tarvik;
using tarvik::testkit::OpensslServer;

// An empty Status means success, so this verifier accepts whatever evidence it is shown. A
// verifier that returns an error ends the handshake instead, as
// RefusedCertificateStopsBeforeFinished shows.
tls::ServerVerifier acceptAll() {
    return [](const tls::ServerEvidence&) -> tarvik::Status { return std::nullopt; };
}

struct Pair {
    OpensslServer server;
    tls::ClientConnection client;

    Pair(const std::string& suite, tls::ServerVerifier v = acceptAll())
        : server(suite), client(testkit::helloForOpenssl(), std::move(v)) {}

    // Runs both sides until the handshake is done; feeds the server's bytes `chunk` at a time.
    void connect(std::size_t chunk = SIZE_MAX) {
        ASSERT_TRUE(testkit::connectInMemory(server, client, chunk));
    }

    // Everything the client can read from what the server sent so far.
    std::vector<uint8_t> clientReadAll() {
        // Takes the server's pending bytes once, then reads until a result is not Data: NeedMore,
        // Eof or an error. The error also fails the test. The bound of 10000 reads keeps a client
        // that returns Data without end from hanging the run.
        client.feed(server.send());
        std::vector<uint8_t> got;
        for (int i = 0; i < 10000; ++i) {
            auto r = client.read();
            EXPECT_TRUE(r.ok()) << r.error().text;
            if (!r.ok() || r->kind != tls::ReadResult::Kind::Data) break;
            got.insert(got.end(), r->data.begin(), r->data.end());
        }
        return got;
    }
};

// Bytes that count up from n modulo 256 and wrap after 255, so payloads of different lengths
// usually start differently too: pattern(10) starts at 10, pattern(20) at 20, pattern(40000) at
// 64. Mixed up or shifted data then shows in a plain comparison.
std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), static_cast<uint8_t>(n));
    return v;
}

TEST(TlsClient, EverySuiteBothDirections) {
    const std::pair<const char*, uint16_t> suites[] = {{"TLS_AES_128_GCM_SHA256", 0x1301},
                                                       {"TLS_AES_256_GCM_SHA384", 0x1302},
                                                       {"TLS_CHACHA20_POLY1305_SHA256", 0x1303}};
    for (const auto& [name, id] : suites) {
        SCOPED_TRACE(name);
        Pair p(name);
        p.connect();
        EXPECT_EQ(p.client.cipherSuite(), id);
        EXPECT_EQ(p.client.group(), tls::kGroupX25519);

        // A record carries at most 16384 bytes of plaintext, so 40000 bytes split as 16384 + 16384
        // + 7232. The 50001 bytes on the way down need at least four records.
        const auto up = pattern(40000);  // three records
        ASSERT_FALSE(p.client.write(up));
        p.server.receive(p.client.takeOutput());
        EXPECT_EQ(p.server.readAll(), up);

        const auto down = pattern(50001);
        p.server.write(down);
        EXPECT_EQ(p.clientReadAll(), down);  // the session tickets in front are skipped
    }
}

// Only the handshake is cut into single bytes. The data afterwards arrives in one piece and shows
// that the keys came out right.
TEST(TlsClient, ServerBytesOneAtATime) {
    Pair p("TLS_AES_128_GCM_SHA256");
    p.connect(1);
    p.server.write(pattern(100));
    EXPECT_EQ(p.clientReadAll(), pattern(100));
}

TEST(TlsClient, DecryptsOneRecordAndHandsOverTheRest) {
    Pair p("TLS_AES_256_GCM_SHA384");
    p.connect();
    p.clientReadAll();  // session tickets
    p.server.write(pattern(10));
    // Taking the output between the writes cuts the stream exactly at a record boundary: the first
    // buffer holds the record of 10 bytes, the second the records of 20 and 30.
    const auto first = p.server.send();
    p.server.write(pattern(20));
    p.server.write(pattern(30));
    const auto rest = p.server.send();

    p.client.feed(first);
    p.client.feed(rest);
    auto r = p.client.read();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::vector<uint8_t>(r->data.begin(), r->data.end()), pattern(10));
    // What comes back must be the untouched ciphertext, byte for byte. A client that decrypted
    // ahead would have used up these records and could not hand them over. With its buffer
    // emptied, the next read has nothing to work on and asks for more.
    EXPECT_EQ(p.client.takeUndecrypted(), rest);
    EXPECT_EQ(p.client.read()->kind, tls::ReadResult::Kind::NeedMore);
}

TEST(TlsClient, KeyUpdateBothWays) {
    Pair p("TLS_CHACHA20_POLY1305_SHA256");
    p.connect();
    p.server.keyUpdate(true);
    // Written after the key update, so this record is already under the server's new sending key
    // and decrypts only if the client has switched its receiving key.
    p.server.write(pattern(64));
    EXPECT_EQ(p.clientReadAll(), pattern(64));
    // Our answer is one record (a 5-byte KeyUpdate under the old key); data after it uses the new
    // one.
    EXPECT_EQ(p.client.output().size(), 5u + 5 + 1 + 16);
    // The waiting KeyUpdate answer is not taken out first, so it leaves in front of this data. The
    // server needs that order: it must see the update before a record under the new key.
    ASSERT_FALSE(p.client.write(pattern(33)));
    p.server.receive(p.client.takeOutput());
    EXPECT_EQ(p.server.readAll(), pattern(33));
    p.server.write(pattern(5));
    EXPECT_EQ(p.clientReadAll(), pattern(5));
}

TEST(TlsClient, CloseNotifyIsEndOfStream) {
    Pair p("TLS_AES_128_GCM_SHA256");
    p.connect();
    p.server.closeNotify();
    p.clientReadAll();
    // clientReadAll() has already stopped at the first result that is not data. Reading once more
    // shows that the end of the stream stays the end.
    auto r = p.client.read();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, tls::ReadResult::Kind::Eof);
}

// A close_notify injected in the clear would cut the stream short and look like a clean end:
// after the handshake it is a protocol error, and so is a plaintext change_cipher_spec.
TEST(TlsClient, PlaintextRecordsAfterTheHandshakeFail) {
    // Each record is type, version, two length bytes and body. The two alerts differ in level and
    // code, a close_notify and a fatal one, and must give the same error, so the kind of alert
    // makes no difference here.
    const std::pair<std::vector<uint8_t>, const char*> cases[] = {
        {{21, 3, 3, 0, 2, 1, 0}, "tls: plaintext alert after the handshake"},
        {{21, 3, 3, 0, 2, 2, 40}, "tls: plaintext alert after the handshake"},
        {{20, 3, 3, 0, 1, 1}, "tls: unexpected record after the handshake"},
    };
    for (const auto& [record, error] : cases) {
        SCOPED_TRACE(error);
        Pair p("TLS_AES_128_GCM_SHA256");
        p.connect();
        p.clientReadAll();
        p.client.feed(record);
        auto r = p.client.read();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, error);
    }
}

TEST(TlsClient, TamperedRecordFails) {
    Pair p("TLS_AES_128_GCM_SHA256");
    p.connect();
    p.clientReadAll();
    p.server.write(pattern(100));
    auto bytes = p.server.send();
    // The record is 5 + 100 + 1 + 16 = 122 bytes, so the flipped bit is in byte 61. That lies
    // within the encrypted text, which leaves the header readable and makes authentication the
    // step that fails.
    bytes[bytes.size() / 2] ^= 1;
    p.client.feed(bytes);
    auto r = p.client.read();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "tls: record failed authentication (bad record mac)");
}

TEST(TlsClient, RefusedCertificateStopsBeforeFinished) {
    int calls = 0;
    Pair p("TLS_AES_128_GCM_SHA256", [&](const tls::ServerEvidence& ev) -> tarvik::Status {
        ++calls;
        EXPECT_EQ(ev.kind, tls::ServerEvidence::Kind::Certificate);
        EXPECT_EQ(ev.chain.size(), 1u);
        return tarvik::makeError("not the server we want");
    });
    // One round by hand, because connect() asserts that advance() gives no error and here the
    // error is the expected result. Taking the output also removes the hello, so anything found in
    // it later was produced after the refusal.
    p.server.receive(p.client.takeOutput());
    p.server.handshake();
    p.client.feed(p.server.send());
    auto err = p.client.advance();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "not the server we want");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(p.client.failed());
    EXPECT_TRUE(p.client.output().empty()) << "something was sent after the hello";
    EXPECT_FALSE(p.client.write(pattern(1)) == std::nullopt);
}

TEST(TlsClient, BoundsAndOddServerHellos) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"record over the limit",
         {0x16, 0x03, 0x03, 0x41, 0x01},
         "tls: record of 16641 bytes is over the limit"},
        {"unknown record type",
         {0x18, 0x03, 0x03, 0x00, 0x01, 0x00},
         "tls: unknown record type 24"},
        {"handshake message over the limit",
         {0x16, 0x03, 0x03, 0x00, 0x04, 0x02, 0x01, 0x00, 0x01},
         "tls: handshake message of 65537 bytes is over the limit"},
        {"application data in the clear",
         {0x17, 0x03, 0x03, 0x00, 0x01, 0x00},
         "tls: application data before the keys"},
        {"alert",
         {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28},
         "tls: server sent alert handshake_failure"},
    };
    for (auto& c : cases) {
        tls::ClientConnection client(testkit::helloForOpenssl(), acceptAll());
        client.feed(c.bytes);
        auto err = client.advance();
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err->text, c.error) << c.name;
    }
}

TEST(TlsClient, HelloRetryGoesToTheVerifier) {
    std::vector<tls::ServerEvidence::Kind> seen;
    tls::ClientConnection client(testkit::helloForOpenssl(),
                                 [&](const tls::ServerEvidence& ev) -> tarvik::Status {
                                     seen.push_back(ev.kind);
                                     return tarvik::makeError("retry refused");
                                 });
    // ServerHello with the retry random, our session id echoed, 0x1301, supported_versions,
    // key_share(group).
    std::vector<uint8_t> sh = {0x03, 0x03, 0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61,
                               0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                               0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07,
                               0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c, 0x20};
    sh.insert(sh.end(), 32, 0x5a);
    const uint8_t tail[] = {0x13, 0x01, 0x00, 0x00, 0x0c, 0x00, 0x2b, 0x00, 0x02,
                            0x03, 0x04, 0x00, 0x33, 0x00, 0x02, 0x00, 0x1d};
    sh.insert(sh.end(), std::begin(tail), std::end(tail));
    std::vector<uint8_t> rec = {0x16,
                                0x03,
                                0x03,
                                0x00,
                                static_cast<uint8_t>(sh.size() + 4),
                                0x02,
                                0x00,
                                0x00,
                                static_cast<uint8_t>(sh.size())};
    rec.insert(rec.end(), sh.begin(), sh.end());
    client.feed(rec);
    auto err = client.advance();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "retry refused");
    EXPECT_EQ(seen,
              std::vector<tls::ServerEvidence::Kind>{tls::ServerEvidence::Kind::HelloRetryRequest});
}

// Records sealed straight into the caller's buffer are what libssl expects, at the content limit
// and one byte past it, in every suite; libssl's records opened onto the end of a buffer keep
// what was there.
TEST(TlsClient, SealedBatchesAndRecordsOpenedOntoABuffer) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> records;  // body lengths on the wire
    } cases[] = {
        {1, {1 + 17}},
        {16384, {16384 + 17}},
        {16385, {16384 + 17, 1 + 17}},
        {3 * 16384 + 7, {16384 + 17, 16384 + 17, 16384 + 17, 7 + 17}},
    };
    for (const char* suite :
         {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
        Pair p(suite);
        p.connect();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(suite) + " " + std::to_string(c.size));
            const auto data = pattern(c.size);
            std::vector<uint8_t> wire(tls::ClientConnection::sealedSize(c.size));
            ASSERT_FALSE(p.client.seal(data, wire));
            std::vector<std::size_t> bodies;
            for (std::size_t at = 0; at + 5 <= wire.size(); at += 5 + bodies.back()) {
                EXPECT_EQ(wire[at], 0x17);
                EXPECT_EQ(loadBe16(&wire[at + 1]), 0x0303);
                bodies.push_back(loadBe16(&wire[at + 3]));
            }
            EXPECT_EQ(bodies, c.records);
            p.server.receive(wire);
            EXPECT_EQ(p.server.readAll(), data);

            p.server.write(data);
            p.client.feed(p.server.send());
            std::vector<uint8_t> got = {0xaa, 0xbb};
            for (int i = 0; i < 100; ++i) {
                auto r = p.client.readInto(got);
                ASSERT_TRUE(r.ok()) << r.error().text;
                if (r->kind != tls::ReadResult::Kind::Data) break;
            }
            ASSERT_EQ(got.size(), 2 + data.size());
            EXPECT_EQ(got[0], 0xaa);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 2));
        }
    }
}

// A key update read onto a buffer is taken by the connection, not left in the buffer; its answer
// is queued for the caller to send before the next records, which use the new key.
TEST(TlsClient, KeyUpdateReadOntoABuffer) {
    Pair p("TLS_AES_128_GCM_SHA256");
    p.connect();
    p.server.keyUpdate(true);
    p.server.write(pattern(70));
    p.client.feed(p.server.send());
    std::vector<uint8_t> got;
    for (int i = 0; i < 100; ++i) {
        auto r = p.client.readInto(got);
        ASSERT_TRUE(r.ok()) << r.error().text;
        if (r->kind != tls::ReadResult::Kind::Data) break;
    }
    EXPECT_EQ(got, pattern(70));
    const auto answer = p.client.takeOutput();
    EXPECT_EQ(answer.size(), 5u + 5 + 1 + 16);
    std::vector<uint8_t> wire(tls::ClientConnection::sealedSize(40));
    ASSERT_FALSE(p.client.seal(pattern(40), wire));
    p.server.receive(answer);
    p.server.receive(wire);
    EXPECT_EQ(p.server.readAll(), pattern(40));
}

// A record whose tag does not verify is refused, and nothing of it reaches the buffer.
TEST(TlsClient, TamperedTagRefusedBeforeTheBuffer) {
    for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}) {
        SCOPED_TRACE(suite);
        Pair p(suite);
        p.connect();
        p.clientReadAll();
        p.server.write(pattern(16384));
        auto bytes = p.server.send();
        bytes.back() ^= 0x80;  // the last byte of the tag
        p.client.feed(bytes);
        std::vector<uint8_t> got = {1, 2, 3};
        auto r = p.client.readInto(got);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, "tls: record failed authentication (bad record mac)");
        EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
    }
}

// A socket that took only part of the output: what is left to send starts where it stopped.
TEST(TlsClient, PartlyConsumedOutputResumesWhereItStopped) {
    Pair p("TLS_AES_128_GCM_SHA256");
    p.connect();
    ASSERT_FALSE(p.client.write(pattern(20000)));
    const auto o = p.client.output();
    const std::vector<uint8_t> all(o.begin(), o.end());
    for (std::size_t taken : {std::size_t{7}, std::size_t{16000}}) {
        p.client.consumeOutput(taken - (all.size() - p.client.output().size()));
        ASSERT_EQ(p.client.output().size(), all.size() - taken);
        EXPECT_TRUE(std::equal(all.begin() + static_cast<std::ptrdiff_t>(taken), all.end(),
                               p.client.output().begin()));
    }
    p.server.receive(std::span<const uint8_t>(all).first(16000));
    p.server.receive(p.client.takeOutput());
    EXPECT_EQ(p.server.readAll(), pattern(20000));
}

}  // namespace

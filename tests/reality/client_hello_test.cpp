// The "chrome" hello's invariants that a server or a fingerprinting middlebox would check.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/bytes.h"
#include "proxy/tls/client_hello.h"

namespace {

using namespace tarvik::tls;
using tarvik::ByteReader;

// Extensions stay a vector of pairs in wire order, so tests can check which comes first or last.
// An absent extension and one with an empty body both give an empty vector from ext(); has() tells
// them apart.
struct Parsed {
    std::vector<uint16_t> suites;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> exts;
    std::vector<uint8_t> ext(uint16_t t) const {
        for (auto& [type, body] : exts)
            if (type == t) return body;
        return {};
    }
    bool has(uint16_t t) const {
        for (auto& e : exts)
            if (e.first == t) return true;
        return false;
    }
};

// Reads the hello front to back, so the reads must follow the wire order: type, length, version,
// random, session id, suites, compression methods, extensions. A mismatch is recorded as a test
// failure and parsing goes on.
Parsed parse(const ClientHello& h) {
    ByteReader r(h.message);
    EXPECT_EQ(r.u8(), 1);
    // The length field leaves out the 4 header bytes: 1 for the type and 3 for the length itself.
    EXPECT_EQ(r.u24(), h.message.size() - 4);
    EXPECT_EQ(r.u16(), 0x0303);
    r.bytes(32);
    EXPECT_EQ(r.prefixed8().size(), 32u);
    Parsed p;
    ByteReader suites(r.prefixed16());
    while (!suites.empty()) p.suites.push_back(suites.u16());
    r.prefixed8();
    ByteReader exts(r.prefixed16());
    while (!exts.empty()) {
        const uint16_t t = exts.u16();
        auto body = exts.prefixed16();
        p.exts.emplace_back(t, std::vector<uint8_t>(body.begin(), body.end()));
    }
    // r must be used up here: bytes after the extension block would be a malformed hello.
    EXPECT_TRUE(r.ok() && r.empty() && exts.ok());
    return p;
}

TEST(ChromeHello, LayoutAndGrease) {
    auto h = buildChromeHello("www.example.com");
    ASSERT_TRUE(h.ok());
    const Parsed p = parse(h.value());
    EXPECT_TRUE(std::all_of(h->sessionId().begin(), h->sessionId().end(),
                            [](uint8_t b) { return b == 0; }));
    // The random starts at offset 6, after the 4-byte header and the 2-byte version.
    EXPECT_TRUE(std::equal(h->random.begin(), h->random.end(), h->message.begin() + 6));

    ASSERT_EQ(p.suites.size(), 16u);
    EXPECT_TRUE(isGrease(p.suites[0]));
    EXPECT_EQ(p.suites[1], 0x1301);

    ASSERT_EQ(p.exts.size(), 18u);
    EXPECT_TRUE(isGrease(p.exts.front().first));
    EXPECT_TRUE(isGrease(p.exts.back().first));
    // TLS forbids two extensions of the same type in one hello, so the two GREASE values must
    // differ.
    EXPECT_NE(p.exts.front().first, p.exts.back().first);
    EXPECT_TRUE(p.exts.front().second.empty());
    EXPECT_EQ(p.exts.back().second, std::vector<uint8_t>{0});

    // The GREASE group is the same in supported_groups and key_share.
    const auto groups = p.ext(0x000a);
    const auto shares = p.ext(0x0033);
    ASSERT_GE(groups.size(), 4u);
    ASSERT_GE(shares.size(), 4u);
    // Both lists open with a 2-byte length, so the first group sits at offsets 2 and 3.
    EXPECT_TRUE(isGrease(static_cast<uint16_t>(groups[2] << 8 | groups[3])));
    EXPECT_EQ(groups[2], shares[2]);
    EXPECT_EQ(groups[3], shares[3]);

    // Two different X25519 keys: the hybrid's half and the standalone share.
    EXPECT_NE(h->keys->x25519.publicKey(), h->keys->hybridX25519.publicKey());
    // List length 2, the GREASE share 5 (group, length, one byte), the hybrid entry's header 4,
    // then the 1184-byte ML-KEM key: the X25519 half starts at 1195.
    const std::size_t hybridX = 2 + 5 + 4 + 1184;
    ASSERT_EQ(shares.size(), 2 + 5 + 4 + 1216 + 4 + 32u);
    EXPECT_TRUE(std::equal(h->keys->hybridX25519.publicKey().begin(),
                           h->keys->hybridX25519.publicKey().end(), shares.begin() + hybridX));
    EXPECT_TRUE(std::equal(h->keys->x25519.publicKey().begin(), h->keys->x25519.publicKey().end(),
                           shares.end() - 32));

    // Handshake body size: 1557 + SNI + ECH payload.
    const auto ech = p.ext(0xfe0d);
    // In an outer ECH extension 40 bytes precede the payload length: type 1, cipher suite 4,
    // config id 1, and the encapsulated key with its length, 2 + 32.
    const std::size_t echPayload = static_cast<std::size_t>(ech[40] << 8 | ech[41]);
    EXPECT_EQ(h->message.size() - 4, 1557 + std::string("www.example.com").size() + echPayload);
}

TEST(ChromeHello, ServerNameOnlyForNames) {
    for (const char* name : {"", "127.0.0.1", "2001:db8::1"})
        EXPECT_FALSE(parse(buildChromeHello(name).value()).has(0x0000)) << name;
    const auto sni = parse(buildChromeHello("a.example").value()).ext(0x0000);
    // For the 9-letter name the list length is 12: 1 byte of name type, 2 of name length and 9 of
    // name.
    const std::vector<uint8_t> want = {0, 12, 0, 0, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'};
    EXPECT_EQ(sni, want);
}

TEST(ChromeHello, ExtensionOrderChangesPerConnection) {
    std::set<std::vector<uint16_t>> orders;
    std::set<uint16_t> types;
    for (int i = 0; i < 6; ++i) {
        std::vector<uint16_t> order;
        for (auto& e : parse(buildChromeHello("a.example").value()).exts) {
            order.push_back(e.first);
            // GREASE types vary between hellos, so counting them would break the fixed total of 16
            // below.
            if (!isGrease(e.first)) types.insert(e.first);
        }
        orders.insert(order);
    }
    EXPECT_GT(orders.size(), 1u);
    EXPECT_EQ(types.size(), 16u);  // the same set every time
}

}  // namespace

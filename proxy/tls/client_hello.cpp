/*
 * Builds the bytes of a ClientHello together with the private keys behind its key shares. Keys are
 * generated first, with an early return on failure; then GREASE values are drawn, and the
 * extensions are collected as pairs of type and body writer, shuffled, and written into one
 * message. The random draws share one Rng that remembers its first failure, so a single check
 * before returning covers them. The body writers refer to locals of the builder, so they must run
 * before it returns.
 */
#include "proxy/tls/client_hello.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <functional>
#include <utility>

namespace tarvik::tls {
namespace {

constexpr uint16_t kExtServerName = 0x0000;
constexpr uint16_t kExtStatusRequest = 0x0005;
constexpr uint16_t kExtSupportedGroups = 0x000a;
constexpr uint16_t kExtEcPointFormats = 0x000b;
constexpr uint16_t kExtSignatureAlgorithms = 0x000d;
constexpr uint16_t kExtAlpn = 0x0010;
constexpr uint16_t kExtSct = 0x0012;
constexpr uint16_t kExtExtendedMasterSecret = 0x0017;
constexpr uint16_t kExtCompressCertificate = 0x001b;
constexpr uint16_t kExtSessionTicket = 0x0023;
constexpr uint16_t kExtSupportedVersions = 0x002b;
constexpr uint16_t kExtPskModes = 0x002d;
constexpr uint16_t kExtKeyShare = 0x0033;
constexpr uint16_t kExtAlps = 0x44cd;
constexpr uint16_t kExtEch = 0xfe0d;
constexpr uint16_t kExtRenegotiationInfo = 0xff01;

constexpr uint16_t kChromeSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                      0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                                      0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
constexpr uint16_t kChromeSigAlgs[] = {0x0403, 0x0804, 0x0401, 0x0503,
                                       0x0805, 0x0501, 0x0806, 0x0601};
constexpr uint16_t kEchPayloadSizes[] = {144, 176, 208, 240};

// Random bytes for the hello; libcrypto's generator only fails when it cannot be seeded.
struct Rng {
    // Empty while the draws succeed. The first failure is kept, and later fill() calls then leave
    // their output untouched.
    Status status;
    void fill(std::span<uint8_t> out) {
        if (!status && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
            status = makeError("tls: no random bytes for the hello");
    }
    uint8_t byte() {
        // Starts at zero so that a failed draw yields a defined value; the failure itself is
        // reported through status.
        uint8_t b = 0;
        fill({&b, 1});
        return b;
    }
    uint16_t grease() {
        // Keeps the random high nibble, forces the low one to 0xa and doubles the byte: a draw of
        // 0x37 becomes 0x3a, then 0x3a3a.
        const uint8_t b = static_cast<uint8_t>((byte() & 0xf0) | 0x0a);
        return static_cast<uint16_t>((b << 8) | b);
    }
    // Uniform in [0, n) for n ≤ 256 by rejection.
    std::size_t below(std::size_t n) {
        // Largest multiple of n that fits in 256. For n = 10 it is 250, and bytes 250 to 255 are
        // redrawn because they would favour the results 0 to 5; for n = 4 it is 256 and nothing is
        // redrawn. n must not be zero.
        const std::size_t limit = 256 - 256 % n;
        // For n up to 256 more than half of the byte values are accepted, so running out of tries
        // is practically impossible; the bound just guarantees an end.
        for (int tries = 0; tries < 64; ++tries) {
            const uint8_t b = byte();
            if (b < limit) return b % n;
        }
        return 0;
    }
};

bool isIpLiteral(const std::string& s) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

using ExtBody = std::function<void(ByteWriter&)>;

}  // namespace

Result<ClientHello> buildChromeHello(const std::string& serverName) {
    // Checked before any key is generated. The limit also keeps the 16-bit length casts below
    // exact.
    if (serverName.size() > 255) return makeError("tls: server name longer than 255 bytes");
    Rng rng;
    auto x = X25519Key::generate();
    if (!x) return x.error();
    auto hx = X25519Key::generate();
    if (!hx) return hx.error();
    auto kem = mlkem::DecapsulationKey768::generate();
    if (!kem) return kem.error();
    // Only the public half is used, as the key field of the ECH extension; the private half is
    // gone when this function returns.
    auto echKey = X25519Key::generate();
    if (!echKey) return echKey.error();

    ClientHello hello;
    // The keys must be in place before the key share writer runs, since it reads the public halves
    // through hello.keys.
    hello.keys.emplace(
        HelloKeys{std::move(x.value()), std::move(hx.value()), std::move(kem.value())});
    rng.fill(hello.random);

    const uint16_t greaseSuite = rng.grease();
    const uint16_t greaseGroup = rng.grease();
    const uint16_t greaseVersion = rng.grease();
    const uint16_t greaseExtA = rng.grease();
    uint16_t greaseExtB = rng.grease();
    // An extension type may appear only once in a hello. Flipping one bit in both high nibbles
    // keeps the GREASE form: 0x3a3a becomes 0x2a2a.
    if (greaseExtB == greaseExtA) greaseExtB ^= 0x1010;

    hello.cipherSuites.push_back(greaseSuite);
    hello.cipherSuites.insert(hello.cipherSuites.end(), std::begin(kChromeSuites),
                              std::end(kChromeSuites));

    // The extensions between the two GREASE ones, in the order Chrome lists them before shuffling.
    std::vector<std::pair<uint16_t, ExtBody>> exts;
    if (!serverName.empty() && !isIpLiteral(serverName)) {
        exts.emplace_back(kExtServerName, [&](ByteWriter& w) {
            auto list = w.begin(2);
            // The list length covers type, name length and name: an 11-byte name gives 14, and 16
            // for the whole extension body.
            w.u8(0);  // host_name
            w.u16(static_cast<uint16_t>(serverName.size()));
            w.text(serverName);
            w.finish(list, 2);
        });
    }
    exts.emplace_back(kExtExtendedMasterSecret, [](ByteWriter&) {});
    exts.emplace_back(kExtRenegotiationInfo, [](ByteWriter& w) { w.u8(0); });
    exts.emplace_back(kExtSupportedGroups, [&](ByteWriter& w) {
        // Length in bytes: five groups of two. The GREASE group here is the one reused in the key
        // share, so that share belongs to an offered group.
        w.u16(10);
        for (uint16_t g :
             {greaseGroup, kGroupX25519MlKem768, kGroupX25519, uint16_t{0x0017}, uint16_t{0x0018}})
            w.u16(g);
    });
    exts.emplace_back(kExtEcPointFormats, [](ByteWriter& w) {
        w.u8(1);
        w.u8(0);
    });
    exts.emplace_back(kExtSessionTicket, [](ByteWriter&) {});
    exts.emplace_back(kExtAlpn, [](ByteWriter& w) {
        auto list = w.begin(2);
        w.u8(2);
        w.text("h2");
        w.u8(8);
        w.text("http/1.1");
        w.finish(list, 2);
    });
    exts.emplace_back(kExtStatusRequest, [](ByteWriter& w) {
        w.u8(1);  // ocsp
        w.u16(0);
        w.u16(0);
    });
    exts.emplace_back(kExtSignatureAlgorithms, [](ByteWriter& w) {
        // sizeof counts bytes, as the field requires: eight algorithms give 16.
        w.u16(sizeof(kChromeSigAlgs));
        for (uint16_t s : kChromeSigAlgs) w.u16(s);
    });
    exts.emplace_back(kExtSct, [](ByteWriter&) {});
    exts.emplace_back(kExtKeyShare, [&](ByteWriter& w) {
        auto list = w.begin(2);
        w.u16(greaseGroup);
        w.u16(1);
        w.u8(0);
        w.u16(kGroupX25519MlKem768);
        // The hybrid share is both public keys back to back, ML-KEM first, 1184 + 32 = 1216 bytes.
        // The order matters because the receiver splits them by position.
        w.u16(mlkem::kEncapsulationKeySize + 32);
        w.bytes(hello.keys->mlkem.encapsulationKey());
        w.bytes(hello.keys->hybridX25519.publicKey());
        w.u16(kGroupX25519);
        w.u16(32);
        w.bytes(hello.keys->x25519.publicKey());
        w.finish(list, 2);
    });
    exts.emplace_back(kExtPskModes, [](ByteWriter& w) {
        w.u8(1);
        w.u8(1);  // psk_dhe_ke
    });
    exts.emplace_back(kExtSupportedVersions, [&](ByteWriter& w) {
        w.u8(6);
        w.u16(greaseVersion);
        w.u16(0x0304);
        w.u16(0x0303);
    });
    exts.emplace_back(kExtCompressCertificate, [](ByteWriter& w) {
        w.u8(2);
        w.u16(2);  // brotli
    });
    exts.emplace_back(kExtAlps, [](ByteWriter& w) {
        w.u16(3);
        w.u8(2);
        w.text("h2");
    });
    const uint8_t echConfigId = rng.byte();
    // Four sizes divide 256 evenly, so each is equally likely. The payload is plain random bytes;
    // nothing is encrypted here.
    const uint16_t echPayload = kEchPayloadSizes[rng.below(std::size(kEchPayloadSizes))];
    Bytes echRandom(echPayload);
    rng.fill(echRandom);
    exts.emplace_back(kExtEch, [&](ByteWriter& w) {
        w.u8(0);        // outer
        w.u16(0x0001);  // HKDF-SHA256
        w.u16(0x0001);  // AES-128-GCM
        w.u8(echConfigId);
        w.u16(32);
        w.bytes(echKey->publicKey());
        w.u16(echPayload);
        w.bytes(echRandom);
    });

    // Fisher-Yates with uniform draws: a new order for every connection.
    for (std::size_t i = exts.size() - 1; i > 0; --i) std::swap(exts[i], exts[rng.below(i + 1)]);

    ByteWriter w(hello.message);
    w.u8(kHandshakeClientHello);
    auto body = w.begin(3);
    w.u16(0x0303);
    w.bytes(hello.random);
    // The 32 zero bytes reserve the session id that the caller fills through sessionId(). Adding
    // or removing a field before them would make kSessionIdOffset wrong.
    w.u8(32);
    w.bytes(std::array<uint8_t, 32>{});
    // Bytes, not entries: 15 fixed suites plus the GREASE one give 32.
    w.u16(static_cast<uint16_t>(2 * hello.cipherSuites.size()));
    for (uint16_t s : hello.cipherSuites) w.u16(s);
    w.u8(1);
    w.u8(0);  // null compression
    auto extensions = w.begin(2);
    // The two GREASE extensions stay outside the shuffle, so they are first and last in every
    // hello: this one empty, the other with a single zero byte.
    w.u16(greaseExtA);
    w.u16(0);
    // Type and length are written here for every entry, so a body writer emits only its contents,
    // and an empty writer yields a zero length.
    for (auto& [type, write] : exts) {
        w.u16(type);
        auto len = w.begin(2);
        write(w);
        w.finish(len, 2);
    }
    w.u16(greaseExtB);
    w.u16(1);
    w.u8(0);
    w.finish(extensions, 2);
    w.finish(body, 3);

    // A failed draw discards the finished message and its keys, so no hello with unfilled random
    // fields is returned.
    if (rng.status) return *rng.status;
    return hello;
}

}  // namespace tarvik::tls

// Fuzz target for everything our client parses from a server before trusting it. The first
// byte picks the mode:
//   0  the bytes go straight to a fresh client (record layer, ServerHello parser);
//   1  the harness plays a server: a valid ServerHello and CCS, then the rest of the input as
//      encrypted handshake records under the real handshake key (EncryptedExtensions,
//      Certificate, CertificateVerify and Finished parsers, DER parser);
//   2  the bytes are a certificate for the DER parser and the REALITY proof check.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proxy/reality/auth.h"
#include "proxy/tls/certificate.h"
#include "proxy/tls/client.h"
#include "proxy/tls/x25519.h"

using namespace tarvik;

namespace {

tls::ClientConnection freshClient() {
    auto hello = tls::buildChromeHello("fuzz.example");
    // Accept every certificate so that the parsers behind the check are reached too.
    return tls::ClientConnection(std::move(hello.value()),
                                 [](const tls::ServerEvidence&) -> Status { return std::nullopt; });
}

void playServer(std::span<const uint8_t> in) {
    if (in.empty()) return;
    static const std::array<uint8_t, 32> kServerPrivate = {
        1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    auto server = tls::X25519Key::fromPrivate(kServerPrivate);
    if (!server) return;
    const tls::CipherSuite suites[] = {tls::kAes128GcmSha256, tls::kAes256GcmSha384,
                                       tls::kChaCha20Poly1305Sha256};
    const tls::CipherSuite suite = suites[in[0] % 3];
    in = in.subspan(1);

    tls::ClientConnection client = freshClient();
    auto shared = server->agree(client.hello().keys->x25519.publicKey());
    if (!shared) return;

    Bytes sh;
    ByteWriter w(sh);
    w.u8(2);
    auto body = w.begin(3);
    w.u16(0x0303);
    w.bytes(std::array<uint8_t, 32>{});
    w.u8(32);
    w.bytes(client.hello().sessionId());
    w.u16(suite.id);
    w.u8(0);
    auto exts = w.begin(2);
    w.u16(0x002b);
    w.u16(2);
    w.u16(0x0304);
    w.u16(0x0033);
    w.u16(36);
    w.u16(tls::kGroupX25519);
    w.u16(32);
    w.bytes(server->publicKey());
    w.finish(exts, 2);
    w.finish(body, 3);

    Bytes transcript = client.hello().message;
    transcript.insert(transcript.end(), sh.begin(), sh.end());
    tls::KeySchedule ks(suite);
    ks.handshake(shared.value(), tls::digest(suite.hash, transcript));

    Bytes wire;
    tls::RecordWriter plain;
    (void)plain.write(tls::ContentType::Handshake, sh, wire);
    static const uint8_t kCcs = 1;
    (void)plain.write(tls::ContentType::ChangeCipherSpec, {&kCcs, 1}, wire);
    tls::RecordWriter enc;
    if (enc.setKey(suite, ks.serverHandshake())) return;
    // The input in records: each chunk is led by its length byte.
    while (!in.empty()) {
        const std::size_t n = std::min<std::size_t>(in[0] + 1, in.size() - 1);
        (void)enc.write(tls::ContentType::Handshake, in.subspan(1, n), wire);
        in = in.subspan(1 + n);
    }
    client.feed(wire);
    (void)client.advance();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            tls::ClientConnection client = freshClient();
            client.feed(in);
            (void)client.advance();
            break;
        }
        case 1:
            playServer(in);
            break;
        default: {
            static const uint8_t key[32] = {};
            (void)tls::parseCertificate(in);
            (void)reality::provesReality(in, key);
            break;
        }
    }
    return 0;
}

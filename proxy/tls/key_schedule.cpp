#include "proxy/tls/key_schedule.h"

#include "common/bytes.h"

namespace tarvik::tls {

std::optional<CipherSuite> tls13Suite(uint16_t id) {
    for (const auto& s : {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256})
        if (s.id == id) return s;
    return std::nullopt;
}

SecretBytes expandLabel(Hash h, std::span<const uint8_t> secret, std::string_view label,
                        std::span<const uint8_t> context, std::size_t length) {
    Bytes info;
    ByteWriter w(info);
    // For label "key", no context and length 16 this gives 00 10, 09, "tls13 key", 00: 13 bytes.
    // Label and context lengths must each fit one byte, prefix included.
    w.u16(static_cast<uint16_t>(length));
    w.u8(static_cast<uint8_t>(6 + label.size()));
    w.text("tls13 ");
    w.text(label);
    w.u8(static_cast<uint8_t>(context.size()));
    w.bytes(context);
    return hkdfExpand(h, secret, info, length);
}

SecretBytes deriveSecret(Hash h, std::span<const uint8_t> secret, std::string_view label,
                         std::span<const uint8_t> transcriptHash) {
    return expandLabel(h, secret, label, transcriptHash, hashSize(h));
}

TrafficKeys trafficKeys(const CipherSuite& suite, std::span<const uint8_t> secret) {
    return TrafficKeys{expandLabel(suite.hash, secret, "key", {}, aeadKeySize(suite.aead)),
                       expandLabel(suite.hash, secret, "iv", {}, kAeadNonceSize)};
}

KeySchedule::KeySchedule(const CipherSuite& suite) : suite_(suite) {}

void KeySchedule::handshake(std::span<const uint8_t> shared, std::span<const uint8_t> helloHash) {
    const Hash h = suite_.hash;
    const Bytes zeros(hashSize(h), 0);
    const Bytes emptyHash = digest(h, {});
    // No pre-shared key is used, so zeros of the hash length take its place.
    SecretBytes early = hkdfExtract(h, {}, zeros);
    // This step between stages is bound to the hash of empty input, not to the transcript.
    SecretBytes derived = deriveSecret(h, early, "derived", emptyHash);
    handshakeSecret_ = hkdfExtract(h, derived, shared);
    cHs_ = deriveSecret(h, handshakeSecret_, "c hs traffic", helloHash);
    sHs_ = deriveSecret(h, handshakeSecret_, "s hs traffic", helloHash);
}

void KeySchedule::application(std::span<const uint8_t> serverFinishedHash) {
    const Hash h = suite_.hash;
    const Bytes zeros(hashSize(h), 0);
    SecretBytes derived = deriveSecret(h, handshakeSecret_, "derived", digest(h, {}));
    SecretBytes master = hkdfExtract(h, derived, zeros);
    cAp_ = deriveSecret(h, master, "c ap traffic", serverFinishedHash);
    sAp_ = deriveSecret(h, master, "s ap traffic", serverFinishedHash);
    // Nothing later needs this secret. application() can therefore run only once per handshake().
    handshakeSecret_.wipe();
}

SecretBytes KeySchedule::finishedMac(std::span<const uint8_t> base,
                                     std::span<const uint8_t> transcriptHash) const {
    // base is the traffic secret of the side whose Finished is computed or checked.
    SecretBytes key = expandLabel(suite_.hash, base, "finished", {}, hashSize(suite_.hash));
    return hmac(suite_.hash, key, transcriptHash);
}

SecretBytes KeySchedule::nextTraffic(std::span<const uint8_t> current) const {
    return expandLabel(suite_.hash, current, "traffic upd", {}, hashSize(suite_.hash));
}

}  // namespace tarvik::tls

/*
 * Both halves of the REALITY proof rest on one key. Sealing derives it from an X25519 agreement
 * and the hello's random, hides version, time and short id in the session id with it, and returns
 * it. The caller keeps that key until the server's certificate arrives, whose signature field must
 * then be an HMAC made with the same key.
 */
#include "proxy/reality/auth.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "proxy/tls/aead.h"
#include "proxy/tls/certificate.h"
#include "proxy/tls/hkdf.h"
#include "proxy/tls/x25519.h"

namespace tarvik::reality {

Result<tls::SecretBytes> sealSessionId(tls::ClientHello& hello,
                                       std::span<const uint8_t, 32> serverPublicKey,
                                       std::span<const uint8_t, 8> shortId, uint32_t unixTime) {
    if (!hello.keys) return makeError("reality: hello has no key shares");
    auto sid = hello.sessionId();
    if (std::any_of(sid.begin(), sid.end(), [](uint8_t b) { return b != 0; }))
        return makeError("reality: session id already filled");

    auto shared = hello.keys->x25519.agree(serverPublicKey);
    if (!shared) return wrap("reality: publicKey", shared.error());
    static const uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
    const auto random = std::span<const uint8_t>(hello.random);
    // The 32-byte random is split in two: the first 20 bytes salt the key derivation, the last 12
    // are the AES-GCM nonce below.
    tls::SecretBytes prk = tls::hkdfExtract(tls::Hash::Sha256, random.first(20), shared.value());
    tls::SecretBytes authKey = tls::hkdfExpand(tls::Hash::Sha256, prk, kInfo, 32);

    std::array<uint8_t, 16 + tls::kAeadTagSize> sealed{};
    sealed[0] = kClientVersion[0];
    sealed[1] = kClientVersion[1];
    sealed[2] = kClientVersion[2];
    sealed[3] = 0;
    // Big-endian: a time of 0x01020304 puts 1, 2, 3, 4 into bytes 4 to 7.
    for (int i = 0; i < 4; ++i) sealed[4 + i] = static_cast<uint8_t>(unixTime >> (24 - 8 * i));
    std::copy(shortId.begin(), shortId.end(), sealed.begin() + 8);

    auto aead = tls::Aead::create(tls::AeadKind::Aes256Gcm, authKey);
    if (!aead) return wrap("reality", aead.error());
    // The whole hello, its session id still zero, is the associated data.
    if (auto err = aead->seal(random.last<12>(), hello.message,
                              std::span<const uint8_t>(sealed.data(), 16), sealed.data()))
        return wrap("reality", *err);
    // Copied in only after sealing, because the associated data had to be read with a zero session
    // id.
    std::copy(sealed.begin(), sealed.end(), sid.begin());
    return authKey;
}

bool provesReality(std::span<const uint8_t> leafDer, std::span<const uint8_t> authKey) {
    auto leaf = tls::parseCertificate(leafDer);
    // The size checks come first because the comparison below reads a fixed 64 bytes, the length
    // of an HMAC-SHA512.
    if (!leaf || !leaf->ed25519() || leaf->publicKey.size() != 32 || leaf->signature.size() != 64)
        return false;
    const tls::SecretBytes mac = tls::hmac(tls::Hash::Sha512, authKey, leaf->publicKey);
    return CRYPTO_memcmp(mac.data(), leaf->signature.data(), 64) == 0;
}

}  // namespace tarvik::reality

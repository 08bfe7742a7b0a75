// The REALITY pieces checked from the server's side: the sealed session id opened with the
// server's private key, the certificate proof, and the configuration values.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "proxy/reality/auth.h"
#include "proxy/reality/config.h"
#include "proxy/tls/aead.h"
#include "proxy/tls/hkdf.h"
#include "proxy/tls/x25519.h"

namespace {

using namespace tarvik;

// Plays both ends in memory: the client seals its hello against a freshly generated server key,
// then the server's steps are repeated by hand with lower-level primitives, so the sealing code is
// not checked against itself.
TEST(RealitySessionId, OpensWithTheServerKey) {
    auto server = tls::X25519Key::generate();
    ASSERT_TRUE(server.ok());
    auto hello = tls::buildChromeHello("test.local");
    ASSERT_TRUE(hello.ok());
    // Copied before sealing, because sealSessionId writes into the hello it is given; the copy is
    // what the message is compared with afterwards.
    const Bytes unsealed = hello->message;
    const std::array<uint8_t, 8> shortId = {0xab, 0xcd, 0, 0, 0, 0, 0, 0};
    auto authKey = reality::sealSessionId(hello.value(), server->publicKey(), shortId, 0x01020304);
    ASSERT_TRUE(authKey.ok()) << authKey.error().text;

    // What the server does: X25519 with the standalone share, HKDF, open with the zeroed hello.
    auto shared = server->agree(hello->keys->x25519.publicKey());
    ASSERT_TRUE(shared.ok());
    static const uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
    // The 32-byte hello random is used in two parts: the first 20 bytes are the HKDF salt here and
    // the last 12 are the AEAD nonce below.
    auto prk = tls::hkdfExtract(tls::Hash::Sha256,
                                std::span<const uint8_t>(hello->random).first(20), shared.value());
    auto key = tls::hkdfExpand(tls::Hash::Sha256, prk, kInfo, 32);
    ASSERT_EQ(std::vector<uint8_t>(key.span().begin(), key.span().end()),
              std::vector<uint8_t>(authKey->span().begin(), authKey->span().end()));

    Bytes aad = hello->message;
    // The session id cannot authenticate itself, so the associated data is the whole message with
    // those 32 bytes zeroed. Equality with the earlier copy also shows that the field held zeros
    // before sealing.
    std::fill(aad.begin() + tls::kSessionIdOffset, aad.begin() + tls::kSessionIdOffset + 32, 0);
    EXPECT_EQ(aad, unsealed) << "sealing changed more than the session id";
    auto aead = tls::Aead::create(tls::AeadKind::Aes256Gcm, key);
    ASSERT_TRUE(aead.ok());
    // The 32-byte session id is 16 bytes of ciphertext followed by the 16-byte GCM tag, so 16
    // bytes of plaintext come out.
    std::array<uint8_t, 16> plain{};
    ASSERT_TRUE(aead->open(std::span<const uint8_t>(hello->random).last<12>(), aad,
                           hello->sessionId(), plain.data()));
    // Bytes 4 to 7 are the 0x01020304 argument in big-endian order, and the last eight are the
    // short id with its zero padding.
    const std::array<uint8_t, 16> want = {26, 7, 28, 0, 1, 2, 3, 4, 0xab, 0xcd, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(plain, want);

    // The hybrid share's X25519 half must not be what the auth key comes from.
    auto other = server->agree(hello->keys->hybridX25519.publicKey());
    ASSERT_TRUE(other.ok());
    EXPECT_NE(std::vector<uint8_t>(other->span().begin(), other->span().end()),
              std::vector<uint8_t>(shared->span().begin(), shared->span().end()));
}

// A self-signed certificate; for Ed25519 the signature is then replaced as the REALITY server does.
std::vector<uint8_t> makeCertificate(int type, const std::vector<uint8_t>* authKey) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(type, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    // The curve has to be set between keygen_init and keygen, as EC key generation needs its
    // parameters; Ed25519 has none.
    if (type == EVP_PKEY_EC)
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    // Ed25519 hashes internally, so OpenSSL requires a null digest for it.
    X509_sign(cert.get(), key.get(), type == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
    // Starting from null makes i2d_X509 allocate the buffer, which therefore has to be released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    // Pass authKey only with an Ed25519 type: the code below relies on a 32-byte raw public key
    // and a 64-byte signature.
    if (authKey) {
        uint8_t pub[32];
        std::size_t n = 32;
        EVP_PKEY_get_raw_public_key(key.get(), pub, &n);
        auto mac = tls::hmac(tls::Hash::Sha512, *authKey, pub);
        // The signature is the last field of the certificate's DER, and HMAC-SHA512 yields exactly
        // 64 bytes, so overwriting the tail leaves every DER length valid.
        std::copy(mac.data(), mac.data() + 64, out.end() - 64);
    }
    return out;
}

TEST(RealityCertificate, AcceptsOnlyTheProof) {
    const std::vector<uint8_t> key(32, 7), otherKey(32, 8);
    const auto proof = makeCertificate(EVP_PKEY_ED25519, &key);
    EXPECT_TRUE(reality::provesReality(proof, key));
    EXPECT_FALSE(reality::provesReality(proof, otherKey));
    EXPECT_FALSE(reality::provesReality(makeCertificate(EVP_PKEY_ED25519, nullptr),
                                        key));  // a real signature
    EXPECT_FALSE(reality::provesReality(makeCertificate(EVP_PKEY_EC, nullptr), key));
    auto truncated = proof;
    // One byte short, the outer DER length no longer matches the data.
    truncated.resize(truncated.size() - 1);
    EXPECT_FALSE(reality::provesReality(truncated, key));
}

TEST(RealityConfig, ChecksEveryValue) {
    // 43 base64url characters carry 258 bits: 32 bytes and two spare bits. The 42-character case
    // below holds only 31 whole bytes.
    const std::string key = "lgE1YzLq4_m8Z3pLJx_QPjuzGJuVSfM4aLeSxBguIno";
    const auto badKey = [](const std::string& k) {
        return "reality: publicKey \"" + k + "\" is not 32 bytes of unpadded base64url";
    };
    const auto badShortId = [](const std::string& s) {
        return "reality: shortId \"" + s + "\" must be an even number of hex digits, at most 16";
    };
    // Settings are listed as server name, public key, short id, fingerprint and spiderX. Among the
    // short ids, "abc" has an odd length and the 18-digit one would need nine bytes, while "zz"
    // passes the length rule and fails as non-hex, hence its different message.
    struct Case {
        reality::Settings s;
        std::string error;  // empty: accepted
    } cases[] = {
        {{"a.example", key, "0123456789abcdef", "chrome", "/"}, ""},
        {{"", key, "", "", ""}, ""},
        {{"a", key, "AB", "", "/x?p=1"}, ""},
        {{"a", key, "", "firefox", ""},
         "reality: fingerprint \"firefox\" is not supported (only \"chrome\")"},
        {{"a", key + "=", "", "", ""}, badKey(key + "=")},
        {{"a", key.substr(0, 42), "", "", ""}, badKey(key.substr(0, 42))},
        {{"a", "lgE1YzLq4+m8Z3pLJx/QPjuzGJuVSfM4aLeSxBguIno", "", "", ""},
         badKey("lgE1YzLq4+m8Z3pLJx/QPjuzGJuVSfM4aLeSxBguIno")},
        {{"a", key, "abc", "", ""}, badShortId("abc")},
        {{"a", key, "0123456789abcdef00", "", ""}, badShortId("0123456789abcdef00")},
        {{"a", key, "zz", "", ""}, "reality: shortId \"zz\" is not hex"},
        {{"a", key, "", "", "x"}, "reality: spiderX \"x\" must start with /"},
    };
    for (auto& c : cases) {
        auto got = reality::parseConfig(c.s);
        if (c.error.empty()) {
            EXPECT_TRUE(got.ok()) << got.error().text;
        } else {
            // ASSERT rather than EXPECT, so that error() is not read from a successful result.
            ASSERT_FALSE(got.ok()) << c.error;
            EXPECT_EQ(got.error().text, c.error);
        }
    }
    auto c = reality::parseConfig({"a", key, "AB", "", ""});
    ASSERT_TRUE(c.ok());
    // One byte of hex fills the front of the array and the rest stays zero.
    EXPECT_EQ(c->shortId, (std::array<uint8_t, 8>{0xab, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(c->spiderX, "/");
    // The key starts with "lg", base64 values 37 and 32, or 100101 100000; the first eight bits
    // are 0x96.
    EXPECT_EQ(c->publicKey[0], 0x96);
}

}  // namespace

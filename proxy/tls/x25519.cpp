/*
 * Wraps libcrypto's X25519 and Ed25519 calls. A key object comes from generate() or fromPrivate(),
 * both of which store the private key handle and a raw copy of its public key; agree() then
 * combines that handle with a peer's public key. libcrypto objects sit in owning pointers, so
 * early error returns free them.
 */
#include "proxy/tls/x25519.h"

#include <openssl/evp.h>

namespace tarvik::tls {
namespace {

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Defined here because the header only forward-declares the key type and does not include the
// OpenSSL headers.
void PkeyFree::operator()(evp_pkey_st* k) const {
    EVP_PKEY_free(k);
}

Result<X25519Key> X25519Key::generate() {
    // One prepared context per thread: making and initialising one looks the algorithm up by
    // name under a lock, for every handshake.
    thread_local std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx;
    if (!ctx) {
        ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
        // A context that fails to initialise is dropped, so the thread's next call tries again
        // instead of using a half-prepared one.
        if (ctx && EVP_PKEY_keygen_init(ctx.get()) != 1) ctx.reset();
    }
    // A null pointer makes keygen allocate a new key, which the caller then owns.
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return makeError("x25519: key generation failed");
    X25519Key k;
    // Ownership is taken before the next call that can fail, so the error return below frees the
    // key.
    k.key_.reset(raw);
    std::size_t n = k.pub_.size();
    if (EVP_PKEY_get_raw_public_key(raw, k.pub_.data(), &n) != 1 || n != 32)
        return makeError("x25519: no public key");
    return k;
}

Result<X25519Key> X25519Key::fromPrivate(std::span<const uint8_t, 32> priv) {
    X25519Key k;
    // Only the private half is given; libcrypto computes the public half, which is read back
    // below.
    k.key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    std::size_t n = k.pub_.size();
    if (!k.key_ || EVP_PKEY_get_raw_public_key(k.key_.get(), k.pub_.data(), &n) != 1)
        return makeError("x25519: bad private key");
    return k;
}

Result<SecretBytes> X25519Key::agree(std::span<const uint8_t> peer) const {
    if (peer.size() != 32) return makeError("x25519: peer key is not 32 bytes");
    PkeyPtr peerKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    // This context is bound to this object's private key, so unlike the one in generate() it is
    // made for each agreement.
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    // On a failure below, the destructor wipes whatever was already written here.
    SecretBytes out(32);
    std::size_t n = out.size();
    // libcrypto refuses an all-zero shared secret itself.
    if (!peerKey || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32)
        return makeError("x25519: key agreement failed");
    return out;
}

bool ed25519Verify(std::span<const uint8_t, 32> pub, std::span<const uint8_t> message,
                   std::span<const uint8_t> sig) {
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || sig.size() != 64) return false;
    // Ed25519 does its own hashing, so the digest argument must be null, and the message has to be
    // passed in a single call.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only 1 means a valid signature; 0 and negative results both count as a refusal.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace tarvik::tls

#include "proxy/tls/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>

namespace tarvik::tls {
namespace {

const EVP_CIPHER* cipher(AeadKind k) {
    switch (k) {
        case AeadKind::Aes128Gcm:
            return EVP_aes_128_gcm();
        case AeadKind::Aes256Gcm:
            return EVP_aes_256_gcm();
        case AeadKind::ChaCha20Poly1305:
            return EVP_chacha20_poly1305();
    }
    // Reached only with a value outside the enum.
    std::abort();
}

}  // namespace

std::size_t aeadKeySize(AeadKind k) {
    return k == AeadKind::Aes128Gcm ? 16 : 32;
}

void Aead::CtxFree::operator()(evp_cipher_ctx_st* c) const {
    EVP_CIPHER_CTX_free(c);
}

Result<Aead> Aead::create(AeadKind kind, std::span<const uint8_t> key) {
    // The EVP calls take the key as a bare pointer, so a short span would be read past its end.
    if (key.size() != aeadKeySize(kind)) return makeError("aead: wrong key size");
    Aead a;
    a.enc_.reset(EVP_CIPHER_CTX_new());
    a.dec_.reset(EVP_CIPHER_CTX_new());
    if (!a.enc_ || !a.dec_) return makeError("aead: out of memory");
    // The key schedule is expanded once here; each record then sets only its nonce.
    if (EVP_EncryptInit_ex(a.enc_.get(), cipher(kind), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(a.enc_.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(a.enc_.get(), nullptr, nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(a.dec_.get(), cipher(kind), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(a.dec_.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(a.dec_.get(), nullptr, nullptr, key.data(), nullptr) != 1)
        return makeError("aead: cipher set-up failed");
    return a;
}

Status Aead::seal(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> plaintext, uint8_t* out,
                  std::span<const uint8_t> trailer) const {
    EVP_CIPHER_CTX* c = enc_.get();
    if (plaintext.size() > INT_MAX / 2 || trailer.size() > INT_MAX / 2)
        return makeError("aead: input too large");
    const std::size_t total = plaintext.size() + trailer.size();
    int n = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        (!aad.empty() &&
         EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
        EVP_EncryptUpdate(c, out, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        (!trailer.empty() && EVP_EncryptUpdate(c, out + plaintext.size(), &n, trailer.data(),
                                               static_cast<int>(trailer.size())) != 1) ||
        EVP_EncryptFinal_ex(c, out + total, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + total) != 1)
        return makeError("aead: encryption failed");
    return std::nullopt;
}

bool Aead::open(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> ciphertext, uint8_t* out) const {
    // Below 16 bytes the subtraction for len would wrap; exactly 16 is an empty plaintext with its
    // tag.
    if (ciphertext.size() < kAeadTagSize || ciphertext.size() > INT_MAX / 2) return false;
    EVP_CIPHER_CTX* c = dec_.get();
    const std::size_t len = ciphertext.size() - kAeadTagSize;
    // The tag is copied first because out may overwrite the ciphertext in place.
    uint8_t tag[kAeadTagSize];
    std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(len), ciphertext.end(), tag);
    int n = 0;
    // The tag must be set before the final call, which compares it. By then the plaintext is
    // already in out, so the caller must discard it on false.
    return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           (aad.empty() ||
            EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
           EVP_DecryptUpdate(c, out, &n, ciphertext.data(), static_cast<int>(len)) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) == 1 &&
           EVP_DecryptFinal_ex(c, out + n, &n) == 1;
}

}  // namespace tarvik::tls

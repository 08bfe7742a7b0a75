// The AEADs of the TLS 1.3 cipher suites, with the key set once and a nonce per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

struct evp_cipher_ctx_st;

namespace tarvik::tls {

enum class AeadKind { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;

std::size_t aeadKeySize(AeadKind k);

class Aead {
  public:
    static Result<Aead> create(AeadKind kind, std::span<const uint8_t> key);

    // Seals plaintext ‖ trailer: out must hold both plus 16 bytes; out may equal plaintext (in
    // place) or be another buffer. The trailer (a record's content type) saves the caller from
    // copying the plaintext just to put one byte behind it.
    Status seal(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> plaintext, uint8_t* out,
                std::span<const uint8_t> trailer = {}) const;
    // ciphertext includes the tag; out must hold ciphertext.size() − 16 bytes and may equal it
    // or be another buffer.
    bool open(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> ciphertext, uint8_t* out) const;

  private:
    struct CtxFree {
        void operator()(evp_cipher_ctx_st* c) const;
    };
    std::unique_ptr<evp_cipher_ctx_st, CtxFree> enc_;
    std::unique_ptr<evp_cipher_ctx_st, CtxFree> dec_;
};

}  // namespace tarvik::tls

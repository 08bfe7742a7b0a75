// X25519 key pairs and Ed25519 signature checks on libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "proxy/tls/secret.h"

struct evp_pkey_st;

namespace tarvik::tls {

struct PkeyFree {
    void operator()(evp_pkey_st* k) const;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;

class X25519Key {
  public:
    static Result<X25519Key> generate();
    static Result<X25519Key> fromPrivate(std::span<const uint8_t, 32> priv);

    const std::array<uint8_t, 32>& publicKey() const { return pub_; }
    // The shared secret with a peer's public key; fails on an all-zero result (a low-order point).
    Result<SecretBytes> agree(std::span<const uint8_t> peer) const;

  private:
    PkeyPtr key_;
    std::array<uint8_t, 32> pub_{};
};

bool ed25519Verify(std::span<const uint8_t, 32> pub, std::span<const uint8_t> message,
                   std::span<const uint8_t> sig);

}  // namespace tarvik::tls

// Hashes, HMAC and HKDF for the TLS 1.3 key schedule and the REALITY key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "proxy/tls/secret.h"

namespace tarvik::tls {

enum class Hash { Sha256, Sha384, Sha512 };

std::size_t hashSize(Hash h);
Bytes digest(Hash h, std::span<const uint8_t> data);
SecretBytes hmac(Hash h, std::span<const uint8_t> key, std::span<const uint8_t> data);
SecretBytes hkdfExtract(Hash h, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
SecretBytes hkdfExpand(Hash h, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                       std::size_t length);

}  // namespace tarvik::tls

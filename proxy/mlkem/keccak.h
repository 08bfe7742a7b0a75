// The SHA-3 family functions ML-KEM is built on, over libcrypto's EVP interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvik::mlkem::detail {

// One-shot SHA3-256 / SHA3-512 of the concatenation of up to three inputs.
void sha3_256(std::span<uint8_t, 32> out, std::span<const uint8_t> a,
              std::span<const uint8_t> b = {});
void sha3_512(std::span<uint8_t, 64> out, std::span<const uint8_t> a,
              std::span<const uint8_t> b = {});
// SHAKE128 / SHAKE256 of a ‖ b, squeezed to out.size() bytes.
void shake128(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b = {});
void shake256(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b = {});

}  // namespace tarvik::mlkem::detail

// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation. The client only needs
// key generation and decapsulation; encapsulation is here for the round-trip tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace tarvik::mlkem {

inline constexpr std::size_t kSeedSize = 64;  // d ‖ z
inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedKeySize = 32;

using SharedKey = std::array<uint8_t, kSharedKeySize>;

// A decapsulation key; its bytes are wiped when it goes away.
class DecapsulationKey768 {
  public:
    // Derived from a 64-byte seed d ‖ z, as Go's NewDecapsulationKey768 does.
    static DecapsulationKey768 fromSeed(std::span<const uint8_t, kSeedSize> seed);
    // From fresh random bytes.
    static Result<DecapsulationKey768> generate();

    DecapsulationKey768(const DecapsulationKey768&) = delete;
    DecapsulationKey768& operator=(const DecapsulationKey768&) = delete;
    DecapsulationKey768(DecapsulationKey768&& other) noexcept;
    DecapsulationKey768& operator=(DecapsulationKey768&& other) noexcept;
    ~DecapsulationKey768();

    std::span<const uint8_t, kEncapsulationKeySize> encapsulationKey() const;

    // The shared key; a ciphertext that does not decrypt consistently gives the implicit-rejection
    // key instead, without telling (and in the same time).
    SharedKey decapsulate(std::span<const uint8_t, kCiphertextSize> ciphertext) const;

  private:
    DecapsulationKey768() = default;
    std::array<uint8_t, kDecapsulationKeySize> dk_{};
};

struct Encapsulation {
    std::array<uint8_t, kCiphertextSize> ciphertext;
    SharedKey key;
};

// Encapsulation with caller-chosen randomness m; fails on an encapsulation key whose
// coefficients are not reduced.
Result<Encapsulation> encapsulate(std::span<const uint8_t, kEncapsulationKeySize> ek,
                                  std::span<const uint8_t, 32> m);

}  // namespace tarvik::mlkem

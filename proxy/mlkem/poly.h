// Polynomials of ML-KEM over Z_q[X]/(X^256+1), q = 3329: arithmetic, NTT, sampling, compression
// and byte encoding. Every function that can see secret coefficients runs without branches or
// table look-ups on their values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvik::mlkem::detail {

inline constexpr uint16_t kQ = 3329;
inline constexpr std::size_t kN = 256;

// Coefficients always held reduced, in [0, q).
using Poly = std::array<uint16_t, kN>;

void polyAdd(Poly& r, const Poly& a);  // r += a
void polySub(Poly& r, const Poly& a);  // r -= a
void ntt(Poly& f);
void invNtt(Poly& f);
// r += a ∘ b in the NTT domain.
void nttMulAcc(Poly& r, const Poly& a, const Poly& b);

// Rejection sampling from SHAKE128(rho ‖ j ‖ i) (public input).
void sampleNtt(Poly& a, std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i);
// Centred binomial distribution with eta = 2 from SHAKE256(seed ‖ n).
void sampleCbd2(Poly& f, std::span<const uint8_t, 32> seed, uint8_t n);

// round(2^d / q · x) mod 2^d and its inverse, d ≤ 11.
uint16_t compress(uint16_t x, unsigned d);
uint16_t decompress(uint16_t y, unsigned d);
void compressPoly(Poly& f, unsigned d);
void decompressPoly(Poly& f, unsigned d);

// Little-endian packing of d-bit values: 32·d bytes per polynomial.
void encodePoly(std::span<uint8_t> out, const Poly& f, unsigned d);
// Unpacking; for d = 12 returns false when a value is not below q (left unreduced in f).
bool decodePoly(Poly& f, std::span<const uint8_t> in, unsigned d);

}  // namespace tarvik::mlkem::detail

#include "proxy/mlkem/poly.h"

#include <openssl/crypto.h>

#include <vector>

#include "proxy/mlkem/keccak.h"

namespace tarvik::mlkem::detail {
namespace {

// Subtracts q when a ≥ q, for a < 2q, with a mask instead of a branch.
inline uint16_t reduceOnce(uint16_t a) {
    auto t = static_cast<int16_t>(a - kQ);
    t = static_cast<int16_t>(t + ((t >> 15) & kQ));
    return static_cast<uint16_t>(t);
}

// x mod q for x < 2^24 (Barrett: 5039 = floor(2^24 / q)).
inline uint16_t reduce(uint32_t x) {
    const uint32_t quotient = static_cast<uint32_t>((static_cast<uint64_t>(x) * 5039) >> 24);
    return reduceOnce(static_cast<uint16_t>(x - quotient * kQ));
}

inline uint16_t mul(uint16_t a, uint16_t b) {
    return reduce(static_cast<uint32_t>(a) * b);
}

constexpr uint32_t bitRev7(uint32_t i) {
    uint32_t r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

constexpr uint32_t powMod(uint32_t base, uint32_t e) {
    uint32_t r = 1;
    for (uint32_t k = 0; k < e; ++k) r = r * base % kQ;
    return r;
}

// zeta^BitRev7(i) and zeta^(2·BitRev7(i)+1) for zeta = 17, the primitive 256th root of unity.
constexpr std::array<uint16_t, 128> kZetas = [] {
    std::array<uint16_t, 128> z{};
    for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(powMod(17, bitRev7(i)));
    return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
    std::array<uint16_t, 128> g{};
    for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(powMod(17, 2 * bitRev7(i) + 1));
    return g;
}();
constexpr uint16_t kInv128 = 3303;  // 128^-1 mod q

}  // namespace

void polyAdd(Poly& r, const Poly& a) {
    for (std::size_t i = 0; i < kN; ++i) r[i] = reduceOnce(static_cast<uint16_t>(r[i] + a[i]));
}

void polySub(Poly& r, const Poly& a) {
    for (std::size_t i = 0; i < kN; ++i) r[i] = reduceOnce(static_cast<uint16_t>(r[i] + kQ - a[i]));
}

void ntt(Poly& f) {
    std::size_t k = 1;
    for (std::size_t len = 128; len >= 2; len /= 2) {
        for (std::size_t start = 0; start < kN; start += 2 * len) {
            const uint16_t zeta = kZetas[k++];
            for (std::size_t j = start; j < start + len; ++j) {
                const uint16_t t = mul(zeta, f[j + len]);
                f[j + len] = reduceOnce(static_cast<uint16_t>(f[j] + kQ - t));
                f[j] = reduceOnce(static_cast<uint16_t>(f[j] + t));
            }
        }
    }
}

void invNtt(Poly& f) {
    std::size_t k = 127;
    for (std::size_t len = 2; len <= 128; len *= 2) {
        for (std::size_t start = 0; start < kN; start += 2 * len) {
            const uint16_t zeta = kZetas[k--];
            for (std::size_t j = start; j < start + len; ++j) {
                const uint16_t t = f[j];
                f[j] = reduceOnce(static_cast<uint16_t>(t + f[j + len]));
                f[j + len] = mul(zeta, reduceOnce(static_cast<uint16_t>(f[j + len] + kQ - t)));
            }
        }
    }
    for (auto& c : f) c = mul(c, kInv128);
}

void nttMulAcc(Poly& r, const Poly& a, const Poly& b) {
    for (std::size_t i = 0; i < 128; ++i) {
        const uint16_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
        const uint16_t c0 =
            reduceOnce(static_cast<uint16_t>(mul(a0, b0) + mul(mul(a1, b1), kGammas[i])));
        const uint16_t c1 = reduceOnce(static_cast<uint16_t>(mul(a0, b1) + mul(a1, b0)));
        r[2 * i] = reduceOnce(static_cast<uint16_t>(r[2 * i] + c0));
        r[2 * i + 1] = reduceOnce(static_cast<uint16_t>(r[2 * i + 1] + c1));
    }
}

void sampleNtt(Poly& a, std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
    const uint8_t ji[2] = {j, i};
    // OpenSSL 3.0 cannot squeeze incrementally, so take a prefix that almost always suffices
    // (about 480 bytes are needed on average) and start over with a longer one otherwise; the
    // XOF output of the longer call begins with the shorter one.
    std::size_t have = 0;
    std::size_t pos = 0;
    std::vector<uint8_t> stream;
    for (std::size_t len = 168 * 5; have < kN; len *= 2) {
        stream.resize(len);
        shake128(stream, rho, ji);
        while (have < kN && pos + 3 <= stream.size()) {
            const uint16_t d1 =
                static_cast<uint16_t>(stream[pos] | ((stream[pos + 1] & 0x0f) << 8));
            const uint16_t d2 =
                static_cast<uint16_t>((stream[pos + 1] >> 4) | (stream[pos + 2] << 4));
            pos += 3;
            if (d1 < kQ) a[have++] = d1;
            if (d2 < kQ && have < kN) a[have++] = d2;
        }
    }
}

void sampleCbd2(Poly& f, std::span<const uint8_t, 32> seed, uint8_t n) {
    std::array<uint8_t, 128> buf;
    shake256(buf, seed, std::span<const uint8_t>(&n, 1));
    for (std::size_t i = 0; i < kN / 2; ++i) {
        // One byte gives two coefficients, each from four bits: (b0 + b1) - (b2 + b3).
        const uint8_t b = buf[i];
        for (std::size_t half = 0; half < 2; ++half) {
            const unsigned nib = (b >> (4 * half)) & 0x0f;
            const unsigned x = (nib & 1) + ((nib >> 1) & 1);
            const unsigned y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
            f[2 * i + half] = reduceOnce(static_cast<uint16_t>(x + kQ - y));
        }
    }
    OPENSSL_cleanse(buf.data(), buf.size());
}

uint16_t compress(uint16_t x, unsigned d) {
    // floor(((x << d) + q/2) / q) with the division done as a multiply and shift
    // (2^36 / q rounded up; exact for every input below 2^23).
    const uint64_t v = (static_cast<uint64_t>(x) << d) + kQ / 2;
    const uint64_t quotient = (v * 20642679) >> 36;
    return static_cast<uint16_t>(quotient & ((1u << d) - 1));
}

uint16_t decompress(uint16_t y, unsigned d) {
    return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

void compressPoly(Poly& f, unsigned d) {
    for (auto& c : f) c = compress(c, d);
}

void decompressPoly(Poly& f, unsigned d) {
    for (auto& c : f) c = decompress(c, d);
}

void encodePoly(std::span<uint8_t> out, const Poly& f, unsigned d) {
    uint32_t acc = 0;
    unsigned bits = 0;
    std::size_t o = 0;
    for (std::size_t i = 0; i < kN; ++i) {
        acc |= static_cast<uint32_t>(f[i]) << bits;
        bits += d;
        while (bits >= 8) {
            out[o++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

bool decodePoly(Poly& f, std::span<const uint8_t> in, unsigned d) {
    uint32_t acc = 0;
    unsigned bits = 0;
    std::size_t o = 0;
    uint16_t bad = 0;
    const uint32_t mask = (1u << d) - 1;
    for (std::size_t i = 0; i < kN; ++i) {
        while (bits < d) {
            acc |= static_cast<uint32_t>(in[o++]) << bits;
            bits += 8;
        }
        const auto v = static_cast<uint16_t>(acc & mask);
        acc >>= d;
        bits -= d;
        // For d = 12 a value must be below q; collect the verdict without branching on it.
        if (d == 12) bad |= static_cast<uint16_t>((static_cast<uint32_t>(kQ - 1) - v) >> 31);
        f[i] = v;
    }
    return bad == 0;
}

}  // namespace tarvik::mlkem::detail

/*
 * Builds the key encapsulation scheme from the polynomial and hash helpers. A 64-byte seed expands
 * into one flat key buffer that also contains the public key; encapsulate() turns a public key and
 * 32 bytes m into a ciphertext and a shared key. decapsulate() recovers m, repeats the encryption
 * with coins derived from it and compares the result with what it received. That works because
 * pkeEncrypt() is deterministic in its inputs. Products are computed in the NTT domain, so
 * operands must be transformed before nttMulAcc() and results brought back before noise or message
 * is added during encryption.
 */
#include "proxy/mlkem/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <utility>

#include "proxy/mlkem/keccak.h"
#include "proxy/mlkem/poly.h"

namespace tarvik::mlkem {
namespace {

using detail::Poly;

constexpr std::size_t kK = 3;
// Bits kept per coefficient of u and v. A polynomial takes 32 · d bytes, so the ciphertext is 3 ·
// 320 + 128 = 1088 bytes.
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;
constexpr std::size_t kPolyBytes = 384;                  // 256 · 12 bits
constexpr std::size_t kPkeSecretSize = kK * kPolyBytes;  // 1152
constexpr std::size_t kU = kK * 32 * kDu;                // 960 bytes of compressed u
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;  // [row i][column j] = Â[i][j]

// Wipes a secret-holding object when the scope ends.
template <class T>
struct Wipe {
    // Declare the Wipe after its object: locals are destroyed in reverse order, so the object
    // still exists when it is cleared. Just sizeof(obj) bytes are cleared, so T must hold its data
    // inline.
    T& obj;
    ~Wipe() { OPENSSL_cleanse(&obj, sizeof(obj)); }
};

// The column index goes into the hash before the row index; swapping them would give the
// transposed matrix and keys that no peer agrees with.
void expandMatrix(Matrix& a, std::span<const uint8_t, 32> rho) {
    for (std::size_t i = 0; i < kK; ++i)
        for (std::size_t j = 0; j < kK; ++j)
            detail::sampleNtt(a[i][j], rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
}

// K-PKE.Encrypt: ct from the encoded t̂ ‖ rho, the message m and the coins r.
void pkeEncrypt(std::span<uint8_t, kCiphertextSize> ct, const Vec& tHat,
                std::span<const uint8_t, 32> rho, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r) {
    Matrix a;
    expandMatrix(a, rho);
    Vec y{}, e1{};
    Poly e2{};
    Wipe<Vec> wy{y};
    Wipe<Vec> we1{e1};
    Wipe<Poly> we2{e2};
    // Each polynomial needs its own counter value, or noise would repeat: 0-2 for y, 3-5 for e1
    // and 6 for e2.
    uint8_t n = 0;
    for (auto& p : y) detail::sampleCbd2(p, r, n++);
    for (auto& p : e1) detail::sampleCbd2(p, r, n++);
    detail::sampleCbd2(e2, r, n);
    for (auto& p : y) detail::ntt(p);

    for (std::size_t i = 0; i < kK; ++i) {
        Poly u{};
        // The indices are swapped against key generation, which uses a[i][j]; this is the
        // transpose.
        for (std::size_t j = 0; j < kK; ++j) detail::nttMulAcc(u, a[j][i], y[j]);  // Âᵀ ∘ ŷ
        detail::invNtt(u);
        detail::polyAdd(u, e1[i]);
        detail::compressPoly(u, kDu);
        detail::encodePoly(ct.subspan(i * 32 * kDu, 32 * kDu), u, kDu);
    }

    Poly v{};
    Wipe<Poly> wv{v};
    for (std::size_t j = 0; j < kK; ++j) detail::nttMulAcc(v, tHat[j], y[j]);
    detail::invNtt(v);
    detail::polyAdd(v, e2);
    Poly mu{};
    Wipe<Poly> wmu{mu};
    // Each message bit becomes a coefficient: 0 stays 0, and 1 becomes (3329 + 1) >> 1 = 1665,
    // about half of q, the farthest from 0.
    detail::decodePoly(mu, m, 1);
    detail::decompressPoly(mu, 1);
    detail::polyAdd(v, mu);
    detail::compressPoly(v, kDv);
    detail::encodePoly(ct.subspan(kU, 32 * kDv), v, kDv);
}

// False when a 12-bit value is not below q. All three polynomials are decoded regardless, so the
// work does not depend on where a bad value sits.
bool decodeVector(Vec& v, std::span<const uint8_t> in) {
    bool ok = true;
    for (std::size_t i = 0; i < kK; ++i)
        ok &= detail::decodePoly(v[i], in.subspan(i * kPolyBytes, kPolyBytes), 12);
    return ok;
}

}  // namespace

DecapsulationKey768 DecapsulationKey768::fromSeed(std::span<const uint8_t, kSeedSize> seed) {
    DecapsulationKey768 key;
    auto d = seed.first<32>();
    auto z = seed.last<32>();

    // (rho, sigma) = G(d ‖ k)
    std::array<uint8_t, 64> g;
    Wipe<std::array<uint8_t, 64>> wg{g};
    const uint8_t k = kK;
    // The single byte k = 3 is part of the hashed input. The first half of g is public and ends up
    // in the key, the second half seeds the secret noise.
    detail::sha3_512(g, d, std::span<const uint8_t>(&k, 1));
    std::span<const uint8_t, 32> rho(g.data(), 32);
    std::span<const uint8_t, 32> sigma(g.data() + 32, 32);

    Matrix a;
    expandMatrix(a, rho);
    Vec s{}, e{};
    Wipe<Vec> ws{s};
    Wipe<Vec> we{e};
    uint8_t n = 0;
    for (auto& p : s) detail::sampleCbd2(p, sigma, n++);
    for (auto& p : e) detail::sampleCbd2(p, sigma, n++);
    for (auto& p : s) detail::ntt(p);
    // The noise is transformed as well, because t is summed and stored in the NTT domain.
    for (auto& p : e) detail::ntt(p);

    // dk = ByteEncode12(ŝ) ‖ ek ‖ H(ek) ‖ z, with ek = ByteEncode12(Â ∘ ŝ + ê) ‖ rho.
    std::span<uint8_t> dk(key.dk_);
    // Offsets in dk: secret vector at 0, ek at 1152, its hash at 2336 and z at 2368, for 2400
    // bytes in all.
    auto ek = dk.subspan(kPkeSecretSize, kEncapsulationKeySize);
    for (std::size_t i = 0; i < kK; ++i) {
        detail::encodePoly(dk.subspan(i * kPolyBytes, kPolyBytes), s[i], 12);
        Poly t = e[i];
        for (std::size_t j = 0; j < kK; ++j) detail::nttMulAcc(t, a[i][j], s[j]);
        detail::encodePoly(ek.subspan(i * kPolyBytes, kPolyBytes), t, 12);
    }
    // rho must be in place before the hash below, which covers the whole of ek.
    std::copy(rho.begin(), rho.end(), ek.begin() + kK * kPolyBytes);
    detail::sha3_256(std::span<uint8_t, 32>(dk.data() + kPkeSecretSize + kEncapsulationKeySize, 32),
                     ek);
    std::copy(z.begin(), z.end(), dk.end() - 32);
    return key;
}

Result<DecapsulationKey768> DecapsulationKey768::generate() {
    std::array<uint8_t, kSeedSize> seed;
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
        return makeError("ml-kem: no random bytes for a key");
    auto key = fromSeed(seed);
    // The seed alone can rebuild the key, so it is cleared once the key exists.
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

// Moving an array copies its bytes, so the source is cleared to leave one copy of the secret.
DecapsulationKey768::DecapsulationKey768(DecapsulationKey768&& other) noexcept : dk_(other.dk_) {
    OPENSSL_cleanse(other.dk_.data(), other.dk_.size());
}

DecapsulationKey768& DecapsulationKey768::operator=(DecapsulationKey768&& other) noexcept {
    // Without this test a self-move would wipe the key.
    if (this != &other) {
        dk_ = other.dk_;
        OPENSSL_cleanse(other.dk_.data(), other.dk_.size());
    }
    return *this;
}

DecapsulationKey768::~DecapsulationKey768() {
    OPENSSL_cleanse(dk_.data(), dk_.size());
}

// A view into dk_, not a copy: it must not outlive this object, and a move out of the object
// leaves it showing zeros.
std::span<const uint8_t, kEncapsulationKeySize> DecapsulationKey768::encapsulationKey() const {
    return std::span<const uint8_t, kEncapsulationKeySize>(dk_.data() + kPkeSecretSize,
                                                           kEncapsulationKeySize);
}

SharedKey DecapsulationKey768::decapsulate(std::span<const uint8_t, kCiphertextSize> ct) const {
    std::span<const uint8_t> dk(dk_);
    auto ek = dk.subspan(kPkeSecretSize, kEncapsulationKeySize);
    auto h = dk.subspan(kPkeSecretSize + kEncapsulationKeySize, 32);
    auto z = dk.last(32);

    // K-PKE.Decrypt: m' = Compress1(v' − NTT⁻¹(ŝᵀ ∘ NTT(u'))).
    Vec sHat{}, u{};
    Wipe<Vec> ws{sHat};
    Wipe<Vec> wu{u};
    // The verdict is not needed: fromSeed() encoded these coefficients already reduced.
    decodeVector(sHat, dk.first(kPkeSecretSize));
    Poly w{};
    Wipe<Poly> ww{w};
    for (std::size_t i = 0; i < kK; ++i) {
        detail::decodePoly(u[i], ct.subspan(i * 32 * kDu, 32 * kDu), kDu);
        detail::decompressPoly(u[i], kDu);
        detail::ntt(u[i]);
        detail::nttMulAcc(w, sHat[i], u[i]);
    }
    detail::invNtt(w);
    Poly v{};
    Wipe<Poly> wv{v};
    detail::decodePoly(v, ct.subspan(kU, 32 * kDv), kDv);
    detail::decompressPoly(v, kDv);
    detail::polySub(v, w);
    // Rounds each coefficient to the nearer of 0 and q/2, which removes the noise: 833 to 2496
    // give 1, the rest give 0.
    detail::compressPoly(v, 1);
    std::array<uint8_t, 32> m;
    Wipe<std::array<uint8_t, 32>> wm{m};
    detail::encodePoly(m, v, 1);

    // (K', r') = G(m' ‖ h); re-encrypt and compare.
    std::array<uint8_t, 64> g;
    Wipe<std::array<uint8_t, 64>> wg{g};
    // The first half of g is the candidate shared key, the second half the coins for encrypting
    // again.
    detail::sha3_512(g, m, h);
    Vec tHat{};
    decodeVector(tHat, ek.first(kK * kPolyBytes));
    std::array<uint8_t, kCiphertextSize> again;
    pkeEncrypt(again, tHat, std::span<const uint8_t, 32>(ek.data() + kK * kPolyBytes, 32), m,
               std::span<const uint8_t, 32>(g.data() + 32, 32));

    SharedKey rejected;
    // Computed even when the ciphertext matches, so both outcomes do the same work. The same key
    // and ciphertext give the same rejection key each time.
    detail::shake256(rejected, z, ct);  // J(z ‖ c)
    const int differ = CRYPTO_memcmp(again.data(), ct.data(), ct.size()) != 0;
    const auto mask = static_cast<uint8_t>(-differ);  // 0xff when the ciphertext is rejected
    SharedKey out;
    // Picks by mask instead of a branch: differ = 0 gives mask 0 and keeps g, differ = 1 gives
    // 0xff and takes the rejection key.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>((g[i] & ~mask) | (rejected[i] & mask));
    OPENSSL_cleanse(rejected.data(), rejected.size());
    return out;
}

Result<Encapsulation> encapsulate(std::span<const uint8_t, kEncapsulationKeySize> ek,
                                  std::span<const uint8_t, 32> m) {
    Vec tHat{};
    if (!decodeVector(tHat, ek.first(kK * kPolyBytes)))
        return makeError("ml-kem: encapsulation key is not reduced modulo q");
    std::array<uint8_t, 32> h;
    // The same hash that fromSeed() stores in the key, so both sides derive equal g from equal m.
    detail::sha3_256(h, ek);
    std::array<uint8_t, 64> g;
    Wipe<std::array<uint8_t, 64>> wg{g};
    detail::sha3_512(g, m, h);
    Encapsulation out;
    pkeEncrypt(out.ciphertext, tHat, std::span<const uint8_t, 32>(ek.data() + kK * kPolyBytes, 32),
               m, std::span<const uint8_t, 32>(g.data() + 32, 32));
    // g's first half is the shared key; its second half served as the coins above.
    std::copy(g.begin(), g.begin() + 32, out.key.begin());
    return out;
}

}  // namespace tarvik::mlkem

// ML-KEM-768 against Go's crypto/mlkem (vectors printed by oracle/mlkem-vectors) and the
// properties the client relies on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/mlkem/mlkem768.h"
#include "proxy/mlkem/poly.h"
#include "tests/support/needs.h"

namespace {

using namespace tarvik::mlkem;

// Two digits make one byte, and an odd last digit is dropped. std::stoi throws when a pair does
// not start with a hex digit.
std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Gives a view into v without copying, so v must outlive every use of the span.
template <std::size_t N>
std::span<const uint8_t, N> fixed(const std::vector<uint8_t>& v) {
    EXPECT_EQ(v.size(), N);
    return std::span<const uint8_t, N>(v.data(), N);
}

// Each line: seed, encapsulation key, ciphertext, key, altered ciphertext, rejection key.
int checkVectors(const std::string& text) {
    std::istringstream lines(text);
    std::string seed, ek, ct, key, bad, rej;
    int cases = 0;
    // Extraction stops at the first incomplete group of six, so a cut-off text yields fewer cases
    // rather than an error. Callers therefore compare the returned count.
    while (lines >> seed >> ek >> ct >> key >> bad >> rej) {
        SCOPED_TRACE("case " + std::to_string(cases));
        // The temporary vector from unhex lives until the end of this statement, which covers the
        // whole fromSeed call.
        auto dk = DecapsulationKey768::fromSeed(fixed<kSeedSize>(unhex(seed)));
        const auto ekBytes = unhex(ek);
        EXPECT_TRUE(std::equal(ekBytes.begin(), ekBytes.end(), dk.encapsulationKey().begin(),
                               dk.encapsulationKey().end()));
        const auto ctBytes = unhex(ct), badBytes = unhex(bad);
        auto k = dk.decapsulate(fixed<kCiphertextSize>(ctBytes));
        EXPECT_EQ(std::vector<uint8_t>(k.begin(), k.end()), unhex(key));
        // ML-KEM rejects implicitly: an altered ciphertext gives no error but a different key,
        // derived from the secret seed and the ciphertext. That key is deterministic, so it can be
        // compared with a stored one.
        auto r = dk.decapsulate(fixed<kCiphertextSize>(badBytes));
        EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.end()), unhex(rej));
        ++cases;
    }
    return cases;
}

std::string slurp(FILE* f) {
    std::string text;
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
}

// Two cases kept from a run of the oracle, so the check does not depend on Go being present.
TEST(MlKem, MatchesStoredGoVectors) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(TARVIK_MLKEM_VECTORS, "r"), fclose);
    ASSERT_TRUE(f) << TARVIK_MLKEM_VECTORS;
    // Without the exact count an empty file would pass, having compared nothing.
    EXPECT_EQ(checkVectors(slurp(f.get())), 2);
}

// Fresh cases from Go's crypto/mlkem (new encapsulation randomness on every run).
TEST(MlKem, MatchesGoVectors) {
    const std::string oracle = std::string(TARVIK_PEERS_BIN) + "/mlkem-vectors";
    if (!std::filesystem::exists(oracle)) TARVIK_MISSING(oracle << " (run scripts/fetch-peers)");
    // The deleter must be pclose, because a stream from popen also has a child process to wait
    // for.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((oracle + " -n 24").c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(checkVectors(slurp(pipe.get())), 24);
}

TEST(MlKem, RoundTripAndRejection) {
    for (int round = 0; round < 8; ++round) {
        auto dk = DecapsulationKey768::generate();
        ASSERT_TRUE(dk.ok());
        std::array<uint8_t, 32> m{};
        // Gives each round its own message, so the eight rounds do not repeat one encapsulation
        // input.
        m[0] = static_cast<uint8_t>(round);
        auto enc = encapsulate(dk->encapsulationKey(), m);
        ASSERT_TRUE(enc.ok());
        EXPECT_EQ(dk->decapsulate(enc->ciphertext), enc->key);
        auto tampered = enc->ciphertext;
        // The flipped byte moves through the ciphertext, from offset 0 to 7 * 131 = 917, which is
        // inside its 1088 bytes.
        tampered[round * 131] ^= 0x80;
        EXPECT_NE(dk->decapsulate(tampered), enc->key);
    }
}

TEST(MlKem, RejectsUnreducedEncapsulationKey) {
    auto dk = DecapsulationKey768::fromSeed(std::array<uint8_t, kSeedSize>{});
    std::array<uint8_t, kEncapsulationKeySize> ek;
    std::copy(dk.encapsulationKey().begin(), dk.encapsulationKey().end(), ek.begin());
    ek[0] = 0xff;  // first coefficient becomes 0x?ff | ... ≥ q
    // Coefficients are packed in 12 bits: ek[0] holds the low 8 and the low nibble of ek[1] the
    // high 4. The first one becomes 0xfff = 4095, above the largest reduced value, 3328.
    ek[1] |= 0x0f;
    EXPECT_FALSE(encapsulate(ek, std::array<uint8_t, 32>{}).ok());
}

// The multiply-and-shift division must agree with plain rounding for every input.
TEST(MlKem, CompressIsExactRounding) {
    using namespace tarvik::mlkem::detail;
    for (unsigned d : {1u, 4u, 10u, 11u}) {
        for (uint32_t x = 0; x < kQ; ++x) {
            // Adding kQ / 2 rounds to nearest, and the mask wraps a result of 2^d to 0. For d = 1,
            // x = 832 gives 3328 / 3329 = 0, x = 833 gives 3330 / 3329 = 1, and x = 2497 gives
            // 6658 / 3329 = 2, masked to 0.
            const uint32_t want = (((x << d) + kQ / 2) / kQ) & ((1u << d) - 1);
            ASSERT_EQ(compress(static_cast<uint16_t>(x), d), want) << "x=" << x << " d=" << d;
        }
    }
}

}  // namespace

/*
 * Runs one or two byte strings through an OpenSSL digest in a single call and writes the result to
 * the caller's span. The public functions differ in the algorithm and in whether the output length
 * is fixed or set by out.size(). Each call uses a fresh context, so nothing carries over to the
 * next.
 */
#include "proxy/mlkem/keccak.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace tarvik::mlkem::detail {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digests are fixed algorithms of the default provider: a failure here means a broken
// libcrypto, which no caller could recover from.
[[noreturn]] void broken() {
    std::abort();
}

void digest(const EVP_MD* md, std::span<uint8_t> out, bool xof, std::span<const uint8_t> a,
            std::span<const uint8_t> b) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) broken();
    // An empty span may have a null data pointer, so it is skipped; the digest is the same.
    if (!a.empty() && EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1) broken();
    if (!b.empty() && EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1) broken();
    if (xof) {
        if (EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) broken();
    } else {
        unsigned int n = 0;
        // A fixed digest has one length, 32 or 64 bytes here, which must equal the span's.
        if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size()) broken();
    }
}

}  // namespace

void sha3_256(std::span<uint8_t, 32> out, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    digest(EVP_sha3_256(), out, false, a, b);
}
void sha3_512(std::span<uint8_t, 64> out, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    digest(EVP_sha3_512(), out, false, a, b);
}
void shake128(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    digest(EVP_shake128(), out, true, a, b);
}
void shake256(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    digest(EVP_shake256(), out, true, a, b);
}

}  // namespace tarvik::mlkem::detail

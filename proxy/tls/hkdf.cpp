#include "proxy/tls/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

namespace tarvik::tls {
namespace {

const char* mdName(Hash h) {
    switch (h) {
        case Hash::Sha256:
            return "SHA256";
        case Hash::Sha384:
            return "SHA384";
        case Hash::Sha512:
            return "SHA512";
    }
    std::abort();
}

// Fetched once: the implicit fetch behind EVP_sha256() and the one-shot HMAC() looks the
// algorithm up by name under a lock on every call, which was a good part of a handshake's CPU.
const EVP_MD* md(Hash h) {
    static EVP_MD* const fetched[] = {EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                      EVP_MD_fetch(nullptr, "SHA384", nullptr),
                                      EVP_MD_fetch(nullptr, "SHA512", nullptr)};
    const EVP_MD* m = fetched[static_cast<int>(h)];
    if (!m) std::abort();  // SHA-2 missing from the default provider: a broken libcrypto
    return m;
}

struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// An HMAC context with its digest set, per thread and hash, to be copied for each use.
const EVP_MAC_CTX* hmacTemplate(Hash h) {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    thread_local MacCtx templates[3];
    MacCtx& t = templates[static_cast<int>(h)];
    if (!t) {
        if (!mac) std::abort();
        t.reset(EVP_MAC_CTX_new(mac));
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(mdName(h)), 0),
            OSSL_PARAM_construct_end()};
        if (!t || EVP_MAC_CTX_set_params(t.get(), params) != 1) std::abort();
    }
    return t.get();
}

}  // namespace

std::size_t hashSize(Hash h) {
    switch (h) {
        case Hash::Sha256:
            return 32;
        case Hash::Sha384:
            return 48;
        case Hash::Sha512:
            return 64;
    }
    std::abort();
}

Bytes digest(Hash h, std::span<const uint8_t> data) {
    Bytes out(hashSize(h));
    unsigned int n = 0;
    // SHA-2 from the default provider cannot fail short of a broken libcrypto.
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md(h), nullptr) != 1) std::abort();
    return out;
}

SecretBytes hmac(Hash h, std::span<const uint8_t> key, std::span<const uint8_t> data) {
    SecretBytes out(hashSize(h));
    MacCtx ctx(EVP_MAC_CTX_dup(hmacTemplate(h)));
    static const uint8_t kEmpty = 0;
    std::size_t n = 0;
    if (!ctx ||
        EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx.get(), data.empty() ? &kEmpty : data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size())
        std::abort();
    return out;
}

SecretBytes hkdfExtract(Hash h, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
    if (salt.empty()) {
        const Bytes zeros(hashSize(h), 0);
        return hmac(h, zeros, ikm);
    }
    return hmac(h, salt, ikm);
}

SecretBytes hkdfExpand(Hash h, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                       std::size_t length) {
    SecretBytes out;
    SecretBytes block;
    SecretBytes input;
    for (uint8_t counter = 1; out.size() < length; ++counter) {
        input.wipe();
        input.append(block);
        input.append(info);
        input.append(std::span<const uint8_t>(&counter, 1));
        block = hmac(h, prk, input);
        const std::size_t take = std::min(block.size(), length - out.size());
        out.append(block.span().first(take));
    }
    return out;
}

}  // namespace tarvik::tls

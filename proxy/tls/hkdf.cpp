#include "proxy/tls/hkdf.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace tarvik::tls {
namespace {

const EVP_MD* md(Hash h) {
    switch (h) {
        case Hash::Sha256:
            return EVP_sha256();
        case Hash::Sha384:
            return EVP_sha384();
        case Hash::Sha512:
            return EVP_sha512();
    }
    std::abort();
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
    unsigned int n = 0;
    static const uint8_t kEmpty = 0;
    if (!HMAC(md(h), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
              data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &n))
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

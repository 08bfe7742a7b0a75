// Just enough X.509 DER to find a certificate's public key and its signature bytes.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"

namespace tarvik::tls {

struct CertificateParts {
    std::span<const uint8_t> keyAlgorithm;  // OID contents of the subject public key's algorithm
    std::span<const uint8_t> publicKey;     // contents of the subjectPublicKey BIT STRING
    std::span<const uint8_t> signature;     // contents of the signatureValue BIT STRING
    bool ed25519() const;
};

// Views into der; nothing is copied or checked beyond the structure.
Result<CertificateParts> parseCertificate(std::span<const uint8_t> der);

}  // namespace tarvik::tls

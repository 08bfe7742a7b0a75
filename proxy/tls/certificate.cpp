/*
 * Walks a certificate's DER by peeling elements off the front of spans until it reaches the key's
 * algorithm, the key and the signature. take() reads one element and shrinks its input; calling it
 * on an element's body goes one level deeper. The parts found point into the caller's buffer and
 * are valid only while that lives.
 */
#include "proxy/tls/certificate.h"

#include <algorithm>
#include <optional>

namespace tarvik::tls {
namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kExplicitVersion = 0xa0;
constexpr uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};  // 1.3.101.112

struct Tlv {
    uint8_t tag;
    std::span<const uint8_t> body;
};

// One DER element from the front of `in`, which is advanced past it.
std::optional<Tlv> take(std::span<const uint8_t>& in) {
    if (in.size() < 2) return std::nullopt;
    const uint8_t tag = in[0];
    std::size_t len = in[1];
    std::size_t at = 2;
    // The high bit marks the long form, whose low seven bits count the length bytes: 82 01 2c
    // gives n = 2 and len = 300. A count of zero is the indefinite form, which DER forbids.
    if (len & 0x80) {
        const std::size_t n = len & 0x7f;
        if (n == 0 || n > 3 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
        at += n;
    }
    if (in.size() - at < len) return std::nullopt;
    Tlv t{tag, in.subspan(at, len)};
    in = in.subspan(at + len);
    return t;
}

std::optional<std::span<const uint8_t>> bitString(const std::optional<Tlv>& t) {
    // The first body byte counts the unused bits at the end. Only whole-byte strings are accepted,
    // so it must be 0 and is cut off.
    if (!t || t->tag != kBitString || t->body.empty() || t->body[0] != 0) return std::nullopt;
    return t->body.subspan(1);
}

}  // namespace

bool CertificateParts::ed25519() const {
    return std::equal(keyAlgorithm.begin(), keyAlgorithm.end(), std::begin(kEd25519Oid),
                      std::end(kEd25519Oid));
}

Result<CertificateParts> parseCertificate(std::span<const uint8_t> der) {
    const auto bad = [](const char* what) {
        return makeError(std::string("certificate: ") + what);
    };
    auto cert = take(der);
    if (!cert || cert->tag != kSequence) return bad("not a DER sequence");
    auto top = cert->body;
    auto tbs = take(top);
    auto sigAlg = take(top);
    auto sig = bitString(take(top));
    if (!tbs || tbs->tag != kSequence || !sigAlg || !sig) return bad("malformed outer structure");

    auto fields = tbs->body;
    // The version is left out of v1 certificates, so it is skipped only if its tag is there.
    if (!fields.empty() && fields[0] == kExplicitVersion && !take(fields))
        return bad("malformed version");
    // serialNumber, signature, issuer, validity, subject
    for (int i = 0; i < 5; ++i)
        if (!take(fields)) return bad("malformed to-be-signed part");
    auto spki = take(fields);
    if (!spki || spki->tag != kSequence) return bad("no subject public key info");
    auto spkiBody = spki->body;
    auto alg = take(spkiBody);
    if (!alg || alg->tag != kSequence) return bad("no key algorithm");
    auto algBody = alg->body;
    auto oid = take(algBody);
    auto key = bitString(take(spkiBody));
    if (!oid || oid->tag != kOid || !key) return bad("malformed subject public key");
    return CertificateParts{oid->body, *key, *sig};
}

}  // namespace tarvik::tls

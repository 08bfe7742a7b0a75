#include "proxy/tls/server_hello.h"

#include <algorithm>
#include <string>

#include "common/bytes.h"

namespace tarvik::tls {
namespace {

// SHA-256("HelloRetryRequest"), the random of a HelloRetryRequest.
constexpr uint8_t kHelloRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

constexpr uint16_t kExtSupportedVersions = 0x002b;
constexpr uint16_t kExtKeyShare = 0x0033;

Error bad(const std::string& what) {
    return makeError("tls: malformed server hello (" + what + ")");
}

}  // namespace

Result<ServerHello> parseServerHello(std::span<const uint8_t> body) {
    ByteReader r(body);
    ServerHello sh;
    const uint16_t legacyVersion = r.u16();
    const auto random = r.bytes(32);
    sh.sessionId = r.prefixed8();
    sh.cipherSuite = r.u16();
    const uint8_t compression = r.u8();
    // One check covers all the reads above, before any of their values is judged.
    if (!r.ok()) return bad("truncated");
    if (legacyVersion != 0x0303) return bad("legacy version " + std::to_string(legacyVersion));
    if (compression != 0) return bad("compression");
    // This must be settled before the extensions, because a retry's key_share has a different
    // shape.
    sh.helloRetry = std::equal(random.begin(), random.end(), std::begin(kHelloRetryRandom));
    if (r.empty()) return sh;  // a TLS 1.2 hello may carry no extensions

    ByteReader exts(r.prefixed16());
    // The extensions block has to fill the rest of the body exactly; trailing bytes are an error.
    if (!r.ok() || !r.empty()) return bad("extensions block");
    uint32_t seen = 0;
    while (!exts.empty()) {
        const uint16_t type = exts.u16();
        ByteReader ext(exts.prefixed16());
        if (!exts.ok()) return bad("extension framing");
        // A second key_share finds bit 2 already in seen and is refused. Other types map to 0, so
        // they are skipped and may repeat.
        const uint32_t bit = type == kExtSupportedVersions ? 1 : type == kExtKeyShare ? 2 : 0;
        if (bit && (seen & bit)) return bad("duplicate extension");
        seen |= bit;
        if (type == kExtSupportedVersions) {
            const uint16_t v = ext.u16();
            if (!ext.ok() || !ext.empty()) return bad("supported_versions");
            sh.tls13 = v == 0x0304;
            // A hello without this extension still succeeds with tls13 false, but one that names
            // another version, such as 0x0303, fails here.
            if (!sh.tls13) return bad("selected version " + std::to_string(v));
        } else if (type == kExtKeyShare) {
            sh.group = ext.u16();
            // A retry names only the group, so reading a key here would fail; the emptiness check
            // below then rejects one that was sent.
            if (!sh.helloRetry) sh.keyShare = ext.prefixed16();
            if (!ext.ok() || !ext.empty()) return bad("key_share");
        }
    }
    return sh;
}

}  // namespace tarvik::tls

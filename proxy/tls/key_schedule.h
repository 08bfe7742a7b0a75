// The TLS 1.3 cipher suites and key schedule (RFC 8446 section 7).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "proxy/tls/aead.h"
#include "proxy/tls/hkdf.h"

namespace tarvik::tls {

struct CipherSuite {
    uint16_t id;
    AeadKind aead;
    Hash hash;
};

inline constexpr CipherSuite kAes128GcmSha256{0x1301, AeadKind::Aes128Gcm, Hash::Sha256};
inline constexpr CipherSuite kAes256GcmSha384{0x1302, AeadKind::Aes256Gcm, Hash::Sha384};
inline constexpr CipherSuite kChaCha20Poly1305Sha256{0x1303, AeadKind::ChaCha20Poly1305,
                                                     Hash::Sha256};

std::optional<CipherSuite> tls13Suite(uint16_t id);

SecretBytes expandLabel(Hash h, std::span<const uint8_t> secret, std::string_view label,
                        std::span<const uint8_t> context, std::size_t length);
SecretBytes deriveSecret(Hash h, std::span<const uint8_t> secret, std::string_view label,
                         std::span<const uint8_t> transcriptHash);

// Key and IV of one direction, derived from a traffic secret.
struct TrafficKeys {
    SecretBytes key;
    SecretBytes iv;
};
TrafficKeys trafficKeys(const CipherSuite& suite, std::span<const uint8_t> secret);

// The secrets of one connection, advanced stage by stage.
class KeySchedule {
  public:
    explicit KeySchedule(const CipherSuite& suite);

    // After ServerHello: the handshake traffic secrets from the shared secret and H(CH‥SH).
    void handshake(std::span<const uint8_t> shared, std::span<const uint8_t> helloHash);
    // After the server Finished: the application traffic secrets from H(CH‥server Finished).
    void application(std::span<const uint8_t> serverFinishedHash);

    const SecretBytes& clientHandshake() const { return cHs_; }
    const SecretBytes& serverHandshake() const { return sHs_; }
    const SecretBytes& clientApplication() const { return cAp_; }
    const SecretBytes& serverApplication() const { return sAp_; }

    // HMAC(finished_key(base), transcript hash).
    SecretBytes finishedMac(std::span<const uint8_t> base,
                            std::span<const uint8_t> transcriptHash) const;
    // The next generation of an application traffic secret (KeyUpdate).
    SecretBytes nextTraffic(std::span<const uint8_t> current) const;

    const CipherSuite& suite() const { return suite_; }

  private:
    CipherSuite suite_;
    SecretBytes handshakeSecret_;
    SecretBytes cHs_, sHs_, cAp_, sAp_;
};

}  // namespace tarvik::tls

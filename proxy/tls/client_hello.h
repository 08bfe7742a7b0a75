// The ClientHello of the "chrome" fingerprint: GREASE, a per-connection permutation of the
// extensions, X25519MLKEM768 and X25519 key shares with distinct keys, ALPN h2 + http/1.1,
// ALPS, certificate compression and an ECH GREASE extension.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "proxy/mlkem/mlkem768.h"
#include "proxy/tls/x25519.h"

namespace tarvik::tls {

inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupX25519MlKem768 = 0x11ec;
inline constexpr uint16_t kSigEd25519 = 0x0807;

inline constexpr uint8_t kHandshakeClientHello = 1;
// Offset of the 32 session-id bytes inside the ClientHello handshake message:
// type(1) length(3) legacy_version(2) random(32) session_id_length(1).
inline constexpr std::size_t kSessionIdOffset = 39;

// The private halves of the key shares a hello offered.
struct HelloKeys {
    X25519Key x25519;        // the standalone X25519 share
    X25519Key hybridX25519;  // the X25519 half of the hybrid share
    mlkem::DecapsulationKey768 mlkem;
};

struct ClientHello {
    Bytes message;  // the handshake message, header included, as it goes on the wire
    std::array<uint8_t, 32> random{};
    std::vector<uint16_t> cipherSuites;  // offered, GREASE included
    std::optional<HelloKeys> keys;       // dropped once the server's share is used

    std::span<uint8_t, 32> sessionId() {
        return std::span<uint8_t, 32>(message.data() + kSessionIdOffset, 32);
    }
    std::span<const uint8_t, 32> sessionId() const {
        return std::span<const uint8_t, 32>(message.data() + kSessionIdOffset, 32);
    }
};

// serverName goes into SNI unless it is empty or an IP literal. The session id is left zero
// for the caller to fill before sending.
Result<ClientHello> buildChromeHello(const std::string& serverName);

// True for 0x0a0a, 0x1a1a … 0xfafa.
constexpr bool isGrease(uint16_t v) {
    return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

}  // namespace tarvik::tls

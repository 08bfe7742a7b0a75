// The REALITY authentication: a sealed session id in the ClientHello, and the server's proof
// in its certificate.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "proxy/tls/client_hello.h"
#include "proxy/tls/secret.h"

namespace tarvik::reality {

// The client version we claim: the reference client release whose "chrome" hello we send.
// Servers may gate on it (minClientVer/maxClientVer).
inline constexpr std::array<uint8_t, 3> kClientVersion = {26, 7, 28};

// Seals version, time and short id into the hello's session id with a key agreed between our
// standalone X25519 share and the server's public key; returns that key (the auth key).
// The hello must be final apart from its still-zero session id.
Result<tls::SecretBytes> sealSessionId(tls::ClientHello& hello,
                                       std::span<const uint8_t, 32> serverPublicKey,
                                       std::span<const uint8_t, 8> shortId, uint32_t unixTime);

// True when the leaf certificate carries HMAC-SHA512(authKey, its Ed25519 key) as signature.
bool provesReality(std::span<const uint8_t> leafDer, std::span<const uint8_t> authKey);

}  // namespace tarvik::reality

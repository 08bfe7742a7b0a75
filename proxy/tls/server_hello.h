// Parsing of the ServerHello (and recognising a HelloRetryRequest).
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"

namespace tarvik::tls {

struct ServerHello {
    bool helloRetry = false;  // the random was the HelloRetryRequest marker
    bool tls13 = false;       // supported_versions selected 0x0304
    uint16_t cipherSuite = 0;
    uint16_t group = 0;  // key_share group (the selected one, for a retry)
    std::span<const uint8_t> sessionId;
    std::span<const uint8_t> keyShare;  // empty for a retry
};

// body: the handshake message without its 4-byte header.
Result<ServerHello> parseServerHello(std::span<const uint8_t> body);

}  // namespace tarvik::tls

// The REALITY client handshake on our TLS 1.3 client.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"
#include "proxy/reality/config.h"
#include "proxy/tls/client.h"

namespace tarvik::reality {

// A TLS connection whose hello carries our sealed session id and which only completes with a
// server that proves itself a REALITY server for us; anything else (the real site's
// certificate, a retry request, TLS 1.2) fails the handshake before any data can be written.
// unixTime defaults to the system clock.
Result<tls::ClientConnection> startHandshake(const Config& config,
                                             std::optional<uint32_t> unixTime = std::nullopt);

}  // namespace tarvik::reality

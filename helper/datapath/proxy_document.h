// The proxy core's document for a tunnel's settings, made directly from the typed record: the
// same document the desktop program's JSON describes, with the same checks of its free values.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "config/tunnel_document.h"
#include "proxy/config/document.h"

namespace tarvik::helper::datapath {

struct Listeners {
    uint16_t socks = config::kSocksInboundPort;
    uint16_t http = config::kHttpInboundPort;
};

// Errors read "config: <member path>: <what is wrong>", as for the document's text.
Result<proxy::Document> proxyDocument(const config::TunnelSettings& settings,
                                      Listeners listeners = {});

}  // namespace tarvik::helper::datapath

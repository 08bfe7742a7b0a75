// The proxy document as tarvikd hands it to the engine: the outbound that reaches the server
// carries the core's socket mark, which the firewall and the routing rules recognise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik::helper {

struct CoreDocument {
    std::string text;         // the document with the mark in place
    uint16_t serverPort = 0;  // the port of the first outbound's first server
};

// Accepts only the product's own document for a server at serverIP (document_policy.h), sets
// streamSettings.sockopt.mark of its proxy outbound to mark, and reads the server's port.
// Errors read "config: ..." and name the member, never its value.
Result<CoreDocument> prepareCoreDocument(std::string_view document, std::string_view serverIP,
                                         uint32_t mark);

}  // namespace tarvik::helper

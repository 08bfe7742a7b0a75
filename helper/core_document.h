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

// Sets streamSettings.sockopt.mark of the first outbound to mark, and reads the port of its
// first server, which must be there. Errors read "config: ..." and name the member, never its
// value.
Result<CoreDocument> prepareCoreDocument(std::string_view document, uint32_t mark);

}  // namespace tarvik::helper

// The proxy document as tarvikd hands it to the engine, after the checks that keep it the
// product's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik::helper {

struct CoreDocument {
    std::string text;         // the document as the data path gets it
    uint16_t serverPort = 0;  // the port of the first outbound's first server
};

// Accepts only the product's own document for a server at serverIP (document_policy.h) and
// reads the server's port. Errors read "config: ..." and name the member, never its value.
Result<CoreDocument> prepareCoreDocument(std::string_view document, std::string_view serverIP);

}  // namespace tarvik::helper

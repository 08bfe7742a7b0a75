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

// Accepts only a server address the core may go to and the product's own document for a server
// there (document_policy.h), and reads the server's port. Errors read "server_ip: ..." (naming
// the address) or "config: ..." (naming the member, never its value).
Result<CoreDocument> prepareCoreDocument(std::string_view document, std::string_view serverIP);

// The server's port in the text of a document prepareCoreDocument gave; 0 when it names none.
uint16_t coreDocumentServerPort(std::string_view text);

}  // namespace tarvik::helper

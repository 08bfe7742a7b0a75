#include "helper/core_document.h"

#include <nlohmann/json.hpp>

#include "helper/document_policy.h"

namespace tarvik::helper {

using ordered = nlohmann::ordered_json;

Result<CoreDocument> prepareCoreDocument(std::string_view document, std::string_view serverIP) {
    // The values a client chooses freely come first: a refusal must leave a running tunnel alone.
    if (auto err = checkServerAddress(serverIP)) return *err;
    ordered doc = ordered::parse(document, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return makeError("config: not JSON");
    if (auto err = checkProductDocument(doc, serverIP)) return *err;

    // The shape is the product's, so these members are there and hold what they should.
    ordered& first = doc["outbounds"][0];
    CoreDocument out;
    out.serverPort = static_cast<uint16_t>(first["settings"]["vnext"][0]["port"].get<int64_t>());
    out.text = doc.dump(-1, ' ', false, ordered::error_handler_t::replace);
    return out;
}

uint16_t coreDocumentServerPort(std::string_view text) {
    ordered doc = ordered::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return 0;
    const ordered* at = &doc;
    for (const char* key : {"outbounds", "", "settings", "vnext", "", "port"}) {
        if (*key == '\0') {
            if (!at->is_array() || at->empty()) return 0;
            at = &(*at)[0];
        } else {
            if (!at->is_object() || !at->contains(key)) return 0;
            at = &(*at)[key];
        }
    }
    if (!at->is_number_integer()) return 0;
    int64_t port = at->get<int64_t>();
    return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace tarvik::helper

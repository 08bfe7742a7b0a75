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

}  // namespace tarvik::helper

#include "helper/core_document.h"

#include <nlohmann/json.hpp>

namespace tarvik::helper {

using ordered = nlohmann::ordered_json;

Result<CoreDocument> prepareCoreDocument(std::string_view document, uint32_t mark) {
    ordered doc = ordered::parse(document, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return makeError("config: not a JSON object");
    auto outbounds = doc.find("outbounds");
    if (outbounds == doc.end() || !outbounds->is_array() || outbounds->empty() ||
        !(*outbounds)[0].is_object())
        return makeError("config: outbounds[0]: missing or not an object");

    // The firewall lets the core reach exactly this port of the server, so it must be known.
    ordered& first = (*outbounds)[0];
    const ordered* port = nullptr;
    if (auto settings = first.find("settings"); settings != first.end() && settings->is_object())
        if (auto vnext = settings->find("vnext"); vnext != settings->end() && vnext->is_array() &&
                                                  !vnext->empty() && (*vnext)[0].is_object())
            if (auto p = (*vnext)[0].find("port"); p != (*vnext)[0].end()) port = &*p;
    if (!port) return makeError("config: outbounds[0].settings.vnext[0].port: missing");
    if (!port->is_number_integer() || port->get<int64_t>() < 1 || port->get<int64_t>() > 65535)
        return makeError("config: outbounds[0].settings.vnext[0].port: not a port");
    CoreDocument out;
    out.serverPort = static_cast<uint16_t>(port->get<int64_t>());

    ordered& stream = first["streamSettings"];
    if (!stream.is_object()) {
        if (!stream.is_null()) return makeError("config: outbounds[0].streamSettings: not an object");
        stream = ordered::object();
    }
    ordered& sockopt = stream["sockopt"];
    if (!sockopt.is_object()) {
        if (!sockopt.is_null())
            return makeError("config: outbounds[0].streamSettings.sockopt: not an object");
        sockopt = ordered::object();
    }
    sockopt["mark"] = mark;
    out.text = doc.dump(-1, ' ', false, ordered::error_handler_t::replace);
    return out;
}

}  // namespace tarvik::helper

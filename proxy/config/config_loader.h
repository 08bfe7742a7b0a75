// Reads the JSON configuration document into a Document. Unknown members are ignored; a member of
// the wrong type, an unknown protocol or a missing required value is an error naming its path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "proxy/config/document.h"
#include "proxy/config/json_reader.h"

namespace tarvik::proxy {

Result<Document> loadDocument(std::string_view text);

// The VLESS outbound's settings and stream settings (REALITY over TCP).
Status loadVless(const Node& settings, const Node& stream, VlessSettings& out);

// The checks of the VLESS values, for settings read from a document or given typed: what is wrong
// with the value, for the caller to name its member.
std::optional<std::string> checkVlessId(const std::string& id);
std::optional<std::string> checkVlessFlow(const std::string& flow);
std::optional<std::string> checkRealityPublicKey(const std::string& key);
std::optional<std::string> checkRealityShortId(const std::string& shortId);

}  // namespace tarvik::proxy

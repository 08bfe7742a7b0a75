// Reads the JSON configuration document into a Document. Unknown members are ignored; a member of
// the wrong type, an unknown protocol or a missing required value is an error naming its path.
#pragma once

#include <string_view>

#include "common/error.h"
#include "proxy/document.h"
#include "proxy/json_reader.h"

namespace tarvik::proxy {

Result<Document> loadDocument(std::string_view text);

// The VLESS outbound's settings and stream settings (REALITY over TCP).
Status loadVless(const Node& settings, const Node& stream, VlessSettings& out);

}  // namespace tarvik::proxy

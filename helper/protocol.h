// The helper protocol as tarvikd uses it: the shared definition (helperproto/) under the names
// the daemon's code was written with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "helperproto/command.h"
#include "helperproto/escape.h"
#include "helperproto/reply.h"
#include "helperproto/request.h"

namespace tarvik::helper {

inline constexpr std::string_view kHelperVersion = "0.1.0";

using request = helperproto::Request;
using response = helperproto::Reply;

// One request line (without its line feed); see helperproto::decodeRequest.
inline std::optional<request> decodeRequest(std::string_view line) {
    return helperproto::decodeRequest(line);
}

// The reply as one line, line feed included. Empty texts are left out.
inline std::string encodeResponse(const response& r) {
    return helperproto::encodeReply(r);
}

// Appends s as a JSON string literal; <, > and & are escaped, invalid UTF-8 becomes U+FFFD.
inline void appendJSONString(std::string& out, std::string_view s) {
    helperproto::appendJsonString(out, s, helperproto::Escaping::HtmlSafe);
}

}  // namespace tarvik::helper

// The helper protocol's messages: a request decoded from one line, a reply encoded as one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::helper {

inline constexpr std::string_view kHelperVersion = "0.1.0";

struct request {
    std::string cmd;       // "start", "stop", "status" or "version"
    std::string config;    // start: the whole proxy configuration document
    std::string serverIP;  // start: the server's IPv4 address
};

struct response {
    bool ok = false;
    std::string error;
    bool running = false;
    // The machine is held blocked by the firewall with no tunnel; written only when true, so
    // that every other reply keeps its exact bytes.
    bool blocked = false;
    std::string serverIP;
    std::string since;  // RFC 3339, UTC, whole seconds
    int64_t up = 0;
    int64_t down = 0;
    std::string version;
    std::string xray;
};

// One request line (without its line feed). Nothing when the line is not a JSON object with
// string (or null) values for the known keys; a bare JSON null is an empty request.
std::optional<request> decodeRequest(std::string_view line);

// The reply as one line, line feed included. Empty texts are left out.
std::string encodeResponse(const response& r);

// Appends s as a JSON string literal; <, > and & are escaped, invalid UTF-8 becomes U+FFFD.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace tarvik::helper

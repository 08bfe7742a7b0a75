// The request line: one JSON object, {"cmd":...,"config":...,"server_ip":...}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::helperproto {

struct Request {
    std::string cmd;       // "cmd": a wire name (see command.h), or whatever the client sent
    std::string config;    // "config": start: the whole proxy configuration document
    std::string serverIP;  // "server_ip": start: the server's IPv4 address
};

// Compact JSON and one line feed; config and server_ip are left out when empty.
std::string encodeRequest(const Request& r);

// One request line (without its line feed). Nothing when the line is not a JSON object with
// string (or null) values for the known keys; keys match without regard to case; a bare JSON
// null is an empty request; invalid UTF-8 reads as U+FFFD.
std::optional<Request> decodeRequest(std::string_view line);

}  // namespace tarvik::helperproto

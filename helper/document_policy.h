// What tarvikd lets a client run as root: exactly the document the desktop program builds, with
// its server at the address the client names. Anything else could turn the helper into an open
// proxy, or point the core's exception in the firewall somewhere else.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tarvik::helper {

// Errors read "config: not allowed: <member path>" (e.g. "inbounds[0].listen"), for a member
// that is not in the product's document, is missing from it, or has another value.
Status checkProductDocument(const nlohmann::ordered_json& doc, std::string_view serverIP);

// The server a client names must be somewhere the core can really go: a unicast IPv4 address in
// dotted-quad form, not unspecified, loopback, link-local, multicast, reserved or broadcast, and
// not inside the tunnel's own subnet (the core would connect into the tunnel it carries).
// Errors read "server_ip: ..." and name the address when it is one.
Status checkServerAddress(std::string_view serverIP);

}  // namespace tarvik::helper

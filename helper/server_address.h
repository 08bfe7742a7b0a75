// What tarvikd lets a client run as root: exactly the document the desktop program builds
// (config::readDocument), with its server at an address the core may really go to. Anything else
// could turn the helper into an open proxy, or point the core's exception in the firewall
// somewhere else.
#pragma once

#include <string_view>

#include "common/error.h"
#include "config/tunnel_document.h"

namespace tarvik::helper {

// The server a client names must be somewhere the core can really go: a unicast IPv4 address in
// dotted-quad form, not unspecified, loopback, link-local, multicast, reserved or broadcast, and
// not inside the tunnel's own subnet (the core would connect into the tunnel it carries).
// Errors read "server_ip: ..." and name the address when it is one.
Status checkServerAddress(std::string_view serverIP);

// The settings of a "start": the address checked first, then the document read for a server
// there. Errors read "server_ip: ..." or "config: ..." (naming the member, never its value).
Result<config::TunnelSettings> tunnelSettingsFrom(std::string_view document,
                                                  std::string_view serverIP);

}  // namespace tarvik::helper

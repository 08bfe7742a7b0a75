// The reply line: one JSON object with its members in a fixed order. tarvikd writes it and the
// desktop program reads it with this one definition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik::helperproto {

// Members in wire order. Texts are left out when empty; blocked, net_changes and always_require
// only when set,
// so that every reply without them keeps its exact bytes.
struct helperResp {
    bool ok = false;       // "ok"
    std::string error;     // "error"
    bool running = false;  // "running"
    // The machine is held blocked by the firewall with no tunnel.
    bool blocked = false;  // "blocked"
    std::string serverIP;  // "server_ip"
    std::string since;     // "since", RFC 3339, UTC, whole seconds
    int64_t up = 0;        // "up"
    int64_t down = 0;      // "down"
    // Network changes the helper's route watcher saw.
    int64_t netChanges = 0;  // "net_changes"
    std::string version;     // "version"
    std::string xray;        // "xray"
    // Always require VPN is on: with no tunnel up, tarvikd keeps the machine blocked.
    bool alwaysRequire = false;  // "always_require"
};

// The reply as one line, line feed included; strings HTML-safe (see escape.h).
std::string encodeResponse(const helperResp& r);

// Absent and null members keep their zero values and unknown ones are ignored; a line that is
// not a JSON object, or a member of the wrong type, is an error ("helper answer: ...").
Result<helperResp> decodeResponse(std::string_view line);

}  // namespace tarvik::helperproto

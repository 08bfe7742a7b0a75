// The reply line: one JSON object with its members in a fixed order. tarvikd writes it and the
// desktop program reads it with this one definition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvik::helperproto {

// One program on a user's split tunnelling list: "path", and "desktop" when it was chosen from
// the installed applications (left out when empty).
struct SplitApp {
    std::string path;
    std::string desktop;
    bool operator==(const SplitApp&) const = default;
};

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
    // The replies to the split commands: the user's list as it now stands, in the order added
    // (an array of objects), whether it may use the network while blocked, and why this kernel
    // cannot split at all (then the page greys the feature out).
    std::vector<SplitApp> splitApps{};  // "split_apps"
    bool splitWhileBlocked = false;     // "split_while_blocked"
    std::string splitUnavailable{};     // "split_unavailable"
};

// The reply as one line, line feed included; strings HTML-safe (see escape.h).
std::string encodeResponse(const helperResp& r);

// Absent and null members keep their zero values and unknown ones are ignored; a line that is
// not a JSON object, or a member of the wrong type, is an error ("helper answer: ...").
Result<helperResp> decodeResponse(std::string_view line);

}  // namespace tarvik::helperproto

// The desktop side's records of the helper protocol: one JSON object per line each way. The
// encoding itself is the shared one (helperproto/), so both ends agree byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "helperproto/command.h"

namespace tarvik::app {

struct helperReq {
    helperproto::Command Cmd = helperproto::Command::Status;  // "cmd", by its wire name
    std::string Config;                                       // "config", left out when empty
    std::string ServerIP;                                     // "server_ip", left out when empty
};

struct helperResp {
    bool OK = false;         // "ok"
    std::string Error;       // "error"
    bool Running = false;    // "running"
    std::string ServerIP;    // "server_ip"
    std::string Since;       // "since", RFC 3339
    int64_t Up = 0;          // "up"
    int64_t Down = 0;        // "down"
    std::string Version;     // "version"
    bool Blocked = false;    // "blocked": the firewall holds the machine with no tunnel running
    int64_t netChanges = 0;  // "net_changes": network changes the helper's route watcher saw
};

// Compact JSON and one line feed: the whole request line.
std::string encodeRequestLine(const helperReq& r);

// Absent members keep their zero values and unknown ones are ignored; a line that is not a JSON
// object, or a member of the wrong type, is an error.
Result<helperResp> decodeResponse(std::string_view line);

// Milliseconds since the Unix epoch of an RFC 3339 time ("2024-05-01T10:00:00Z",
// "2024-05-01T12:00:00.5+02:00"), or none when the text is not one.
std::optional<int64_t> parseRFC3339Millis(std::string_view s);

}  // namespace tarvik::app

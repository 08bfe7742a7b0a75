// What the desktop side reads out of the helper's answers beyond the shared messages
// (helperproto/): the time its tunnel started.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvik::app {

// Milliseconds since the Unix epoch of an RFC 3339 time ("2024-05-01T10:00:00Z",
// "2024-05-01T12:00:00.5+02:00"), or none when the text is not one.
std::optional<int64_t> parseRFC3339Millis(std::string_view s);

}  // namespace tarvik::app

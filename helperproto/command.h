// The helper's commands and their names on the wire.
#pragma once

#include <optional>
#include <string_view>

namespace tarvik::helperproto {

// Lockdown: turns Always require VPN on or off, with what may leave while blocked.
enum class Command { Start, Stop, Status, Version, Lockdown };

std::string_view wireName(Command c);

// Names are compared exactly: "START" is not a command.
std::optional<Command> parseCommand(std::string_view name);

}  // namespace tarvik::helperproto

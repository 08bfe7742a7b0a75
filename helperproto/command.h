// The helper's commands and their names on the wire.
#pragma once

#include <optional>
#include <string_view>

namespace tarvik::helperproto {

enum class Command { Start, Stop, Status, Version };

std::string_view wireName(Command c);

// Names are compared exactly: "START" is not a command.
std::optional<Command> parseCommand(std::string_view name);

}  // namespace tarvik::helperproto

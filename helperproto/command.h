// The helper's commands and their names on the wire.
#pragma once

#include <optional>
#include <string_view>

namespace tarvik::helperproto {

// Lockdown: turns Always require VPN on or off, with what may leave while blocked.
// Split*: the requesting user's list of programs that bypass the tunnel, and whether they may
// use the network while the machine is blocked. Exclude: places one process of that user (and
// its children) outside the tunnel once, without listing it.
enum class Command {
    Start,
    Stop,
    Status,
    Version,
    Lockdown,
    SplitList,
    SplitAdd,
    SplitRemove,
    SplitWhileBlocked,
    Exclude,
};

std::string_view wireName(Command c);

// Names are compared exactly: "START" is not a command.
std::optional<Command> parseCommand(std::string_view name);

}  // namespace tarvik::helperproto

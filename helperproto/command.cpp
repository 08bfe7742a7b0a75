/*
 * Turns a command into its wire name and back by searching one table, so both directions agree as
 * long as each enumerator has one row there.
 */
#include "helperproto/command.h"

#include <array>
#include <utility>

namespace tarvik::helperproto {
namespace {

// The size must match the rows: a spare slot would hold Command::Start with an empty name, and
// parseCommand would then take empty input for Start.
constexpr std::array<std::pair<Command, std::string_view>, 10> kNames = {{
    {Command::Start, "start"},
    {Command::Stop, "stop"},
    {Command::Status, "status"},
    {Command::Version, "version"},
    {Command::Lockdown, "lockdown"},
    {Command::SplitList, "split_list"},
    {Command::SplitAdd, "split_add"},
    {Command::SplitRemove, "split_remove"},
    {Command::SplitWhileBlocked, "split_while_blocked"},
    {Command::Exclude, "exclude"},
}};

}  // namespace

std::string_view wireName(Command c) {
    for (const auto& [command, name] : kNames)
        if (command == c) return name;
    return {};
}

std::optional<Command> parseCommand(std::string_view name) {
    for (const auto& [command, wire] : kNames)
        if (wire == name) return command;
    return std::nullopt;
}

}  // namespace tarvik::helperproto

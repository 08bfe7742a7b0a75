// The connection's phase and stage, and their names where a person or the page reads them. Kept
// apart from the machine so that the state, the tray and the notes can hold them without it.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tarvik::app::conn {

enum class Phase {
    Disconnected,
    Connecting,
    Connected,
    Reconnecting,
    Disconnecting,
    Blocked,
    Error
};

// How far a connect (or a repair) has got.
enum class Stage { Account, Helper, Exit };

inline constexpr std::array<std::pair<Phase, std::string_view>, 7> kPhaseNames = {{
    {Phase::Disconnected, "down"},
    {Phase::Connecting, "connecting"},
    {Phase::Connected, "up"},
    {Phase::Reconnecting, "reconnecting"},
    {Phase::Disconnecting, "disconnecting"},
    {Phase::Blocked, "blocked"},
    {Phase::Error, "error"},
}};

inline constexpr std::array<std::pair<Stage, std::string_view>, 3> kStageNames = {{
    {Stage::Account, "account"},
    {Stage::Helper, "helper"},
    {Stage::Exit, "exit"},
}};

// The names the page, the command line and the tray's tooltip show.
constexpr std::string_view phaseName(Phase p) {
    for (const auto& [phase, name] : kPhaseNames)
        if (phase == p) return name;
    return "down";
}

constexpr std::string_view stageName(Stage s) {
    for (const auto& [stage, name] : kStageNames)
        if (stage == s) return name;
    return "account";
}

// No stage outside a connect or a repair: written as an empty text.
constexpr std::string_view stageName(const std::optional<Stage>& s) {
    return s ? stageName(*s) : std::string_view();
}

// The phase a page or command-line answer names, read back; nothing for any other text.
constexpr std::optional<Phase> parsePhase(std::string_view name) {
    for (const auto& [phase, text] : kPhaseNames)
        if (text == name) return phase;
    return std::nullopt;
}

// What the one toggle (the page's power button, the tray's first item) does in a phase: end or
// give up the connection, or connect (while disconnecting: once the stop is through).
enum class ToggleMeaning { Disconnect, Connect };

constexpr ToggleMeaning toggleMeaning(Phase p) {
    switch (p) {
        case Phase::Connected:
        case Phase::Connecting:
        case Phase::Reconnecting:
        case Phase::Blocked:
            return ToggleMeaning::Disconnect;
        case Phase::Disconnected:
        case Phase::Disconnecting:
        case Phase::Error:
            return ToggleMeaning::Connect;
    }
    return ToggleMeaning::Connect;
}

}  // namespace tarvik::app::conn

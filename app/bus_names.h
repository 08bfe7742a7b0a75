// Where the running desktop program answers on the session bus.
#pragma once

// The build may name the program otherwise (the demo's window, beside an installed one).
#ifndef TARVIK_APP_ID
#define TARVIK_APP_ID "example.tarvik.VPN"
#endif

namespace tarvik::app::bus {

inline constexpr const char* kAppId = TARVIK_APP_ID;
inline constexpr const char* kControlPath = "/example/tarvik/VPN/Control";
inline constexpr const char* kControlInterface = "example.tarvik.VPN.Control";

}  // namespace tarvik::app::bus

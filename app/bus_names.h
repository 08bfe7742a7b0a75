// Where the running desktop program answers on the session bus.
#pragma once

namespace tarvik::app::bus {

inline constexpr const char* kAppId = "example.tarvik.VPN";
inline constexpr const char* kControlPath = "/example/tarvik/VPN/Control";
inline constexpr const char* kControlInterface = "example.tarvik.VPN.Control";

}  // namespace tarvik::app::bus

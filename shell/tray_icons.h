// The tray's own icons, one per kind of connection state, written as SVG files into a directory
// that the tray host is told to look in.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik::shell {

// The icon name for a connection phase ("down", "connecting", "up", ...).
std::string trayIconName(std::string_view connection);

// The first menu item: "Connect to <place>" or, while a connection is up or on its way,
// "Disconnect from <place>".
std::string trayToggleLabel(std::string_view connection, const std::string& place);

// Writes every icon into dir (created when missing), replacing what is there.
Status writeTrayIcons(const std::string& dir);

}  // namespace tarvik::shell

// The tray's own icons, one per kind of connection state, written as SVG files into a directory
// that the tray host is told to look in.
#pragma once

#include <string>

#include "app/conn_phase.h"
#include "common/error.h"

namespace tarvik::shell {

// The icon name for a connection phase.
std::string trayIconName(app::conn::Phase connection);

// The first menu item: "Connect to <place>" or, where the toggle ends or gives up the
// connection (up, on its way, blocked), "Disconnect from <place>".
std::string trayToggleLabel(app::conn::Phase connection, const std::string& place);

// Writes every icon into dir (created when missing), replacing what is there.
// The menu's status line: what holds the machine while it is not connected; empty when nothing
// is worth a line.
std::string trayStatusLine(app::conn::Phase connection, bool alwaysRequire);

Status writeTrayIcons(const std::string& dir);

}  // namespace tarvik::shell

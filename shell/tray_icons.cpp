/*
 * Turns a connection phase into what the tray shows (an icon name, a toggle label and a status
 * line) and writes the icon files behind those names. A table entry's name plus .svg becomes its
 * file name, so the names in the table and those trayIconName returns must stay the same. The
 * mapping functions keep no state.
 */
#include "shell/tray_icons.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvik::shell {
namespace {

struct Icon {
    const char* name;
    const char* svg;
};

// A shield in the state's colour: grey off, amber on the way, green on, red when blocked.
constexpr Icon kIcons[] = {
    {"tarvik-tray-down",
     R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">)"
     R"(<path d="M11 2 4 5v5c0 4.6 3 8.4 7 10 4-1.6 7-5.4 7-10V5z" fill="none" )"
     R"(stroke="#9a94a6" stroke-width="2" stroke-linejoin="round"/></svg>)"},
    {"tarvik-tray-busy",
     R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">)"
     R"(<path d="M11 2 4 5v5c0 4.6 3 8.4 7 10 4-1.6 7-5.4 7-10V5z" fill="none" )"
     R"(stroke="#f2b134" stroke-width="2" stroke-linejoin="round"/>)"
     R"(<circle cx="8" cy="11" r="1.3" fill="#f2b134"/><circle cx="11" cy="11" r="1.3" )"
     R"(fill="#f2b134"/><circle cx="14" cy="11" r="1.3" fill="#f2b134"/></svg>)"},
    {"tarvik-tray-up",
     R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">)"
     R"(<path d="M11 2 4 5v5c0 4.6 3 8.4 7 10 4-1.6 7-5.4 7-10V5z" fill="#3ccf7a"/>)"
     R"(<path d="m7.5 11 2.5 2.5 4.5-5" fill="none" stroke="#191323" stroke-width="2" )"
     R"(stroke-linecap="round" stroke-linejoin="round"/></svg>)"},
    {"tarvik-tray-blocked",
     R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">)"
     R"(<path d="M11 2 4 5v5c0 4.6 3 8.4 7 10 4-1.6 7-5.4 7-10V5z" fill="#e5484d"/>)"
     R"(<path d="M7.5 11h7" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/></svg>)"},
};

// Writes beside the target and renames over it, so a tray host reading path finds the old file or
// the whole new one, never a half. An empty result means success.
Status writeFile(const std::string& path, std::string_view text) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return makeError("tray: " + tmp + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal came before any byte was written, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close may overwrite errno, so the cause of the failed write is saved first.
            int e = errno;
            ::close(fd);
            return makeError("tray: " + tmp + ": " + std::strerror(e));
        }
        // One write may take only part of the text: with 300 of 500 bytes done, the next starts at
        // 300 and asks for 200.
        done += size_t(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return makeError("tray: " + path + ": " + std::strerror(errno));
    }
    return std::nullopt;
}

}  // namespace

std::string trayIconName(app::conn::Phase connection) {
    using app::conn::Phase;
    switch (connection) {
        case Phase::Connected:
            return "tarvik-tray-up";
        case Phase::Blocked:
            return "tarvik-tray-blocked";
        case Phase::Connecting:
        case Phase::Reconnecting:
        case Phase::Disconnecting:
            return "tarvik-tray-busy";
        case Phase::Disconnected:
        // An error has no icon of its own and looks like being disconnected.
        case Phase::Error:
            break;
    }
    return "tarvik-tray-down";
}

std::string trayToggleLabel(app::conn::Phase connection, const std::string& place) {
    bool on = app::conn::toggleMeaning(connection) == app::conn::ToggleMeaning::Disconnect;
    // With no place chosen the label is the bare verb; with "Germany" it is "Connect to Germany"
    // or "Disconnect from Germany".
    if (place.empty()) return on ? "Disconnect" : "Connect";
    return (on ? "Disconnect from " : "Connect to ") + place;
}

std::string trayStatusLine(app::conn::Phase connection, bool alwaysRequire) {
    using app::conn::Phase;
    if (connection == Phase::Blocked) return "Traffic blocked";
    // Error counts as disconnected here, as it does for the icon. In the busy phases and when
    // connected the result is empty, and the tray hides the line.
    bool disconnected = connection == Phase::Disconnected || connection == Phase::Error;
    return disconnected && alwaysRequire ? "Blocked · Always require VPN" : "";
}

Status writeTrayIcons(const std::string& dir) {
    // Only the last part of the path is created, so the parent must exist. A directory that is
    // already there is fine and keeps its own mode.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return makeError("tray: " + dir + ": " + std::strerror(errno));
    }
    for (const Icon& icon : kIcons) {
        // The first failure ends the loop; icons replaced before it stay replaced.
        if (auto err = writeFile(dir + "/" + icon.name + ".svg", icon.svg)) return err;
    }
    return std::nullopt;
}

}  // namespace tarvik::shell

/*
 * Checks what the tray shows for the connection phases: icon name, toggle label, status line and
 * the icon files themselves. The first two tests compare returned strings with fixed ones. The
 * last writes the icons to a folder named after the process id and opens them by the names
 * trayIconName() gives, so names and files must agree.
 */
#include "shell/tray_icons.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvik::shell {
namespace {

using P = app::conn::Phase;

TEST(TrayIcons, OneIconPerKindOfStateAndTheToggleSaysWhere) {
    struct Case {
        P connection;
        const char* icon;
        const char* label;
    };
    // Disconnecting shares the busy icon with Connecting but offers Connect: the toggle offers the
    // opposite of where the state is heading.
    const Case cases[] = {
        {P::Disconnected, "tarvik-tray-down", "Connect to Germany"},
        {P::Error, "tarvik-tray-down", "Connect to Germany"},
        {P::Connecting, "tarvik-tray-busy", "Disconnect from Germany"},
        {P::Reconnecting, "tarvik-tray-busy", "Disconnect from Germany"},
        {P::Disconnecting, "tarvik-tray-busy", "Connect to Germany"},
        {P::Connected, "tarvik-tray-up", "Disconnect from Germany"},
        {P::Blocked, "tarvik-tray-blocked", "Disconnect from Germany"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trayIconName(c.connection), c.icon) << app::conn::phaseName(c.connection);
        EXPECT_EQ(trayToggleLabel(c.connection, "Germany"), c.label)
            << app::conn::phaseName(c.connection);
    }
    // Without a location name the preposition must go too.
    EXPECT_EQ(trayToggleLabel(P::Disconnected, ""), "Connect");
    EXPECT_EQ(trayToggleLabel(P::Connected, ""), "Disconnect");
}

TEST(TrayIcons, TheStatusLineSaysWhatHoldsTheMachine) {
    using P = app::conn::Phase;
    EXPECT_EQ(trayStatusLine(P::Disconnected, true), "Blocked · Always require VPN");
    EXPECT_EQ(trayStatusLine(P::Error, true), "Blocked · Always require VPN");
    EXPECT_EQ(trayStatusLine(P::Blocked, true), "Traffic blocked");
    EXPECT_EQ(trayStatusLine(P::Blocked, false), "Traffic blocked");
    // Even with the flag set, these phases leave the line empty.
    for (P p : {P::Connected, P::Connecting, P::Reconnecting, P::Disconnecting})
        EXPECT_EQ(trayStatusLine(p, true), "") << app::conn::phaseName(p);
    EXPECT_EQ(trayStatusLine(P::Disconnected, false), "");
}

TEST(TrayIcons, EveryNamedIconIsWritten) {
    auto dir =
        std::filesystem::temp_directory_path() / ("tray-icons-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // A returned value is an error, so false means the icons were written.
    ASSERT_FALSE(writeTrayIcons(dir.string()));
    ASSERT_FALSE(writeTrayIcons(dir.string()));  // again over the old files
    for (P state : {P::Disconnected, P::Connecting, P::Connected, P::Blocked}) {
        std::ifstream f(dir / (trayIconName(state) + ".svg"));
        std::stringstream text;
        text << f.rdbuf();
        // rfind from position 0 matches only at the start; a missing file reads as empty text and
        // fails here.
        EXPECT_EQ(text.str().rfind("<svg", 0), 0u) << app::conn::phaseName(state);
    }
    EXPECT_TRUE(writeTrayIcons("/nonexistent/dir/tray").has_value());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::shell

/*
 * Checks how a connection state becomes a tray icon and a menu label, and that the icon files can
 * be written. The first test fixes the mapping for seven states. The second writes the files into
 * a folder of its own and opens them by the names the mapping gives, so the two sides cannot drift
 * apart unnoticed.
 */
#include "shell/tray_icons.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvik::shell {
namespace {

TEST(TrayIcons, OneIconPerKindOfStateAndTheToggleSaysWhere) {
    struct Case {
        const char* connection;
        const char* icon;
        const char* label;
    };
    // The icon and the label are chosen separately. "disconnecting" shares the busy icon with
    // "connecting" but already offers to connect again, and "blocked" still offers to disconnect.
    const Case cases[] = {
        {"down", "tarvik-tray-down", "Connect to Germany"},
        {"error", "tarvik-tray-down", "Connect to Germany"},
        {"connecting", "tarvik-tray-busy", "Disconnect from Germany"},
        {"reconnecting", "tarvik-tray-busy", "Disconnect from Germany"},
        {"disconnecting", "tarvik-tray-busy", "Connect to Germany"},
        {"up", "tarvik-tray-up", "Disconnect from Germany"},
        {"blocked", "tarvik-tray-blocked", "Disconnect from Germany"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trayIconName(c.connection), c.icon) << c.connection;
        EXPECT_EQ(trayToggleLabel(c.connection, "Germany"), c.label) << c.connection;
    }
    EXPECT_EQ(trayToggleLabel("down", ""), "Connect");
    EXPECT_EQ(trayToggleLabel("up", ""), "Disconnect");
}

TEST(TrayIcons, EveryNamedIconIsWritten) {
    auto dir =
        std::filesystem::temp_directory_path() / ("tray-icons-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(writeTrayIcons(dir.string()));
    ASSERT_FALSE(writeTrayIcons(dir.string()));  // again over the old files
    // These four states cover the four different icon names, since the remaining states of the
    // first test share one of them.
    for (const char* state : {"down", "connecting", "up", "blocked"}) {
        std::ifstream f(dir / (trayIconName(state) + ".svg"));
        std::stringstream text;
        text << f.rdbuf();
        EXPECT_EQ(text.str().rfind("<svg", 0), 0u) << state;
    }
    // A returned value is the error here: the parent folder does not exist, and that must be
    // reported.
    EXPECT_TRUE(writeTrayIcons("/nonexistent/dir/tray").has_value());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::shell

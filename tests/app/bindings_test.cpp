/*
 * Covers the surface through which methods are called by name with JSON arguments. One test pins
 * the complete list of names, and the other sends good and bad calls through a single app. Errors
 * must say which argument or member was wrong, and accepted calls must show up in the state read
 * back at the end.
 */
#include <gtest/gtest.h>

#include "tests/app/fixture.h"

namespace tarvik::app::testing {
namespace {

TEST(Bindings, ExactlyTheExportedMethods) {
    EXPECT_EQ(
        App::exportedMethods(),
        (std::vector<std::string>{
            "Activate", "CheckForUpdates", "Connect", "CopyText", "DeleteAccount", "Disconnect",
            "GetState", "OpenAccountPage", "OpenSite", "OpenSupport", "OpenURL", "Reconnect",
            "RefreshAll", "RefreshPings", "Select", "SetSettings", "Toggle", "ToggleFavorite"}));
}

TEST_F(AppTest, CallsWithJsonArguments) {
    web.route("POST", "/api/v1/register",
              jsonAnswer(400, R"({"detail":"Unknown account number"})"));
    makeApp();
    struct Case {
        std::string method;
        json args;
        // A success is JSON text, not a plain value: "null" when there is nothing to return, and a
        // quoted pair for an empty string.
        std::optional<std::string> result;  // none: an error whose text is `error`
        std::string error;
    };
    std::vector<Case> cases = {
        {"Select", json::array({"de"}), "null", ""},
        {"SetSettings", json::array({{{"autoConnect", true}, {"launchAtLogin", false}}}), "null",
         ""},
        {"Activate", json::array({"1"}), std::nullopt, "Unknown account number"},
        {"CheckForUpdates", json::array(), "\"\"", ""},
        {"Connect", json::array({42}), std::nullopt, "argument 1: expected a string"},
        {"SetSettings", json::array({{{"autoConnect", "yes"}}}), std::nullopt,
         "argument 1: autoConnect: expected a boolean"},
        {"Toggle", json::array({"x"}), std::nullopt, "Toggle: expected 0 argument(s), got 1"},
        {"Quit", json::array(), std::nullopt, "no method Quit"},
    };
    // The cases share one app and run in order. The later SetSettings with "yes" is refused and
    // must leave autoConnect at true from the earlier call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto r = app->call(c.method, c.args);
        if (c.result) {
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text, c.error);
        }
    }
    auto state = app->call("GetState", json::array());
    ASSERT_TRUE(state.ok());
    json s = json::parse(*state);
    EXPECT_EQ(s["selected"], "de");
    // The two members that the call left out read back as true.
    EXPECT_EQ(s["settings"], json({{"autoConnect", true},
                                   {"launchAtLogin", false},
                                   {"notifications", true},
                                   {"keepInTray", true}}));
    ASSERT_TRUE(app->waitIdle(kWait));
}

}  // namespace
}  // namespace tarvik::app::testing

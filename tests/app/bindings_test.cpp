/*
 * Checks the methods that can be called by name: first the list of names, then App::call with JSON
 * arguments and the text it gives back. The call cases share one app and run in order, so the
 * settings accepted early on must survive the refused calls after them. The state read at the end
 * proves both.
 */
#include <gtest/gtest.h>

#include "tests/app/fixture.h"

namespace tarvik::app::testing {
namespace {

// The vectors are compared whole, so order counts as well as content: a newly exported method must
// be added here in its alphabetical place.
TEST(Bindings, ExactlyTheExportedMethods) {
    EXPECT_EQ(App::exportedMethods(), (std::vector<std::string>{"Activate",
                                                                "CheckForUpdates",
                                                                "Connect",
                                                                "CopyText",
                                                                "DeleteAccount",
                                                                "Disconnect",
                                                                "GetState",
                                                                "ListApplications",
                                                                "OpenAccountPage",
                                                                "OpenSite",
                                                                "OpenSupport",
                                                                "OpenURL",
                                                                "Reconnect",
                                                                "RefreshAll",
                                                                "RefreshPings",
                                                                "Select",
                                                                "SetAlwaysRequire",
                                                                "SetSettings",
                                                                "SetSplitWhileBlocked",
                                                                "SplitAdd",
                                                                "SplitRemove",
                                                                "Toggle",
                                                                "ToggleFavorite"}));
}

TEST_F(AppTest, CallsWithJsonArguments) {
    // The server's refusal is set up so that the Activate case can show its detail text coming
    // through as the error of the call.
    web.route("POST", "/api/v1/register",
              jsonAnswer(400, R"({"detail":"Unknown account number"})"));
    makeApp();
    // A result is the JSON text itself: null for a method that returns nothing, and a pair of
    // quotes for an empty string.
    struct Case {
        std::string method;
        json args;
        std::optional<std::string> result;  // none: an error whose text is `error`
        std::string error;
    };
    std::vector<Case> cases = {
        {"Select", json::array({"de"}), "null", ""},
        {"SetSettings", json::array({{{"autoConnect", true}, {"launchAtLogin", false}}}), "null",
         ""},
        // Written canonically; the page's empty fields are no servers.
        {"SetSettings",
         json::array({{{"autoConnect", true},
                       {"shareLocalNetwork", false},
                       {"customDns", {" 2620:FE::FE ", "", "9.9.9.9"}}}}),
         "null", ""},
        {"Activate", json::array({"1"}), std::nullopt, "Unknown account number"},
        {"CheckForUpdates", json::array(), "\"\"", ""},
        {"Connect", json::array({42}), std::nullopt, "argument 1: expected a string"},
        {"SetSettings", json::array({{{"autoConnect", "yes"}}}), std::nullopt,
         "argument 1: autoConnect: expected a boolean"},
        // The user's DNS servers: refused as a whole, with the reason the page shows.
        {"SetSettings", json::array({{{"customDns", {"9.9.9.9", "127.0.0.1"}}}}), std::nullopt,
         "dns: not allowed: 127.0.0.1 (loopback)"},
        {"SetSettings",
         json::array({{{"customDns", {"1.1.1.1", "1.0.0.1", "9.9.9.9", "8.8.8.8"}}}}), std::nullopt,
         "argument 1: customDns: expected at most 3 addresses"},
        {"SetSettings", json::array({{{"customDns", "9.9.9.9"}}}), std::nullopt,
         "argument 1: customDns: expected at most 3 addresses"},
        {"SetSettings", json::array({{{"customDns", {9}}}}), std::nullopt,
         "argument 1: customDns: expected strings"},
        {"SetSettings", json::array({{{"shareLocalNetwork", 0}}}), std::nullopt,
         "argument 1: shareLocalNetwork: expected a boolean"},
        {"Toggle", json::array({"x"}), std::nullopt, "Toggle: expected 0 argument(s), got 1"},
        {"Quit", json::array(), std::nullopt, "no method Quit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto r = app->call(c.method, c.args);
        if (c.result) {
            // ASSERT leaves the test here on failure, so the result is not read from a call that
            // has none.
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(*r, *c.result);
        } else {
            // The text is compared in full, so rewording an error message means changing its case
            // too.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text, c.error);
        }
    }
    auto state = app->call("GetState", json::array());
    ASSERT_TRUE(state.ok());
    json s = json::parse(*state);
    EXPECT_EQ(s["selected"], "de");
    // The whole object is compared, so a missing or extra setting fails as well. No case sends
    // notifications or keepInTray, so their true is what the app starts with. The DNS list shows
    // the canonical form: " 2620:FE::FE " has lost its blanks and capitals, and the empty entry is
    // gone.
    EXPECT_EQ(s["settings"], json({{"autoConnect", true},
                                   {"launchAtLogin", false},
                                   {"notifications", true},
                                   {"keepInTray", true},
                                   {"shareLocalNetwork", false},
                                   {"customDns", {"2620:fe::fe", "9.9.9.9"}}}));
    // Work the calls left running has to finish within the limit, before the fixture is torn down.
    ASSERT_TRUE(app->waitIdle(kWait));
}

}  // namespace
}  // namespace tarvik::app::testing

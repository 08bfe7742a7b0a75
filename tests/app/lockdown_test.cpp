// Always require VPN from the desktop program: what it asks tarvikd for, and what it shows.
#include <gtest/gtest.h>

#include "tests/app/fixture.h"

namespace tarvik::app::testing {
namespace {

constexpr const char* kHeld =
    R"({"ok":true,"running":false,"blocked":true,"up":0,"down":0,"always_require":true})";
constexpr const char* kOpen = R"({"ok":true,"running":false,"up":0,"down":0})";

struct LockdownTest : AppTest {
    void SetUp() override {
        AppTest::SetUp();
        startHelper();
    }
    json lastLockdown() {
        auto lines = helper->lines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            json j = json::parse(*it);
            if (j["cmd"] == "lockdown") return j;
        }
        return nullptr;
    }
};

TEST_F(LockdownTest, TheAllowancesFollowTheLocationsAndTheLocalNetworkSetting) {
    signedInStore();
    appWithLocations({{"a", "A"}, {"c", "C", 0, 8443}}, {});
    std::atomic<bool> refuse{false};
    helper->script([&](const json& req) -> std::optional<std::string> {
        if (req["cmd"] != "lockdown") return "default";
        // As tarvikd words it: the setting it still holds comes with the refusal.
        if (refuse)
            return R"({"ok":false,"error":"always require VPN: disk full","running":false,"blocked":true,"up":0,"down":0,"always_require":true})";
        return req["always_require"] == "on" ? kHeld : kOpen;
    });

    ASSERT_EQ(app->SetAlwaysRequire(true), std::nullopt);
    json on = lastLockdown();
    EXPECT_EQ(on["always_require"], "on");
    // The service of this test listens on loopback, which is never closed.
    EXPECT_EQ(on["allow"], "192.0.2.1 443,192.0.2.2 8443");
    EXPECT_FALSE(on.contains("local_network"));
    EXPECT_TRUE(app->GetState().AlwaysRequireVPN);
    EXPECT_EQ(json::parse(toJson(app->GetState()))["alwaysRequireVpn"], true);

    // A new list and a closed local network reach tarvikd at once.
    web.route("GET", "/api/v1/servers",
              jsonAnswer(200, serversBody({{"d", "D", 0, 0, "198.51.100.4"}})));
    ASSERT_TRUE(app->refreshServers());
    EXPECT_EQ(lastLockdown()["allow"], "198.51.100.4 443");
    Settings s = app->GetState().settings;
    s.ShareLocalNetwork = false;
    app->SetSettings(s);
    EXPECT_EQ(lastLockdown()["local_network"], "off");

    // tarvikd's refusal is the call's error, and what it last said stays shown.
    refuse = true;
    auto err = app->SetAlwaysRequire(false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "always require VPN: disk full");
    EXPECT_TRUE(app->GetState().AlwaysRequireVPN);

    refuse = false;
    ASSERT_EQ(app->SetAlwaysRequire(false), std::nullopt);
    json off = lastLockdown();
    EXPECT_EQ(off["always_require"], "off");
    EXPECT_FALSE(off.contains("allow"));
    EXPECT_FALSE(app->GetState().AlwaysRequireVPN);
    ASSERT_TRUE(app->waitIdle(kWait));
}

// Found held by Always require VPN at start: the machine is disconnected, not a tunnel lost.
TEST_F(LockdownTest, HeldAtStartIsDisconnected) {
    signedInStore();
    helper->script([](const json& req) -> std::optional<std::string> {
        if (req["cmd"] == "status") return kHeld;
        return "default";
    });
    makeApp();
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, conn::Phase::Disconnected);
    EXPECT_TRUE(s.AlwaysRequireVPN);
}

// The service's own name is looked up while it can be, and kept: while held, the program
// reaches the service by those addresses, with no name lookup at all.
TEST_F(LockdownTest, TheServiceIsReachedByTheAddressesFoundBefore) {
    for (auto [base, allow, pin] : {std::tuple{"http://192.0.2.99:8080/api/", "192.0.2.99 8080",
                                               "192.0.2.99:8080:192.0.2.99"},
                                    std::tuple{"https://[2001:db8::9]/api/", "2001:db8::9 443",
                                               "2001:db8::9:443:[2001:db8::9]"}}) {
        SCOPED_TRACE(base);
        Options o = options();
        o.endpoints.apiBase = base;
        auto a = App::NewApp(o);
        auto req = a->lockdownRequest(true);
        EXPECT_EQ(req.allow, allow);
        EXPECT_EQ(a->servicePins({req.allow.substr(0, req.allow.find(' '))}),
                  std::vector<std::string>{pin});
        a->save();
        EXPECT_NE(readStore().find("serviceAddresses"), std::string::npos);
        EXPECT_TRUE(a->lockdownRequest(false).allow.empty());
    }
}

}  // namespace
}  // namespace tarvik::app::testing

#include <gtest/gtest.h>

#include "tests/app/fixture.h"

namespace tarvik::app::testing {
namespace {

struct ConnectTest : AppTest {
    void SetUp() override {
        AppTest::SetUp();
        startHelper();
    }
    bool waitFor(const std::string& connection) {
        return eventually([&] { return app->GetState().Connection == connection; });
    }
    std::vector<json> sessionReports() {
        std::vector<json> out;
        for (auto& r : web.requestsTo("POST", "/api/v1/session"))
            out.push_back(json::parse(r.body));
        return out;
    }
};

TEST_F(ConnectTest, ConnectRecordsUpSavesAndReports) {
    signedInStore(R"(,"recent":["a","b","c","d","e"])");
    appWithLocations({{"a", "A"}, {"c", "C"}, {"f", "F"}}, {{"a", 20}});
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    helper->setCounters(100, 200);

    app->Connect("c");
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, "up");
    EXPECT_EQ(s.ExitIP, "203.0.113.5");
    EXPECT_EQ(s.SessionStart, 1714557600000);
    EXPECT_EQ(s.Selected, "c");
    EXPECT_EQ(s.Recent, (std::vector<std::string>{"c", "a", "b", "d", "e"}));
    EXPECT_EQ(s.VlipID, 1);
    EXPECT_EQ(decodeStore(readStore()).Recent, s.Recent);
    EXPECT_EQ(decodeStore(readStore()).XrayUUID, "uuid-1");

    // The phases reach the page in order, with no session start while connecting.
    std::vector<std::string> phases;
    for (auto& st : shell.states()) {
        std::string p = st["connection"].get<std::string>() + std::to_string(st["step"].get<int>());
        if (st["connection"] == "connecting") {
            EXPECT_EQ(st["sessionStart"], 0);
        }
        if (phases.empty() || phases.back() != p) phases.push_back(p);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"down0", "connecting0", "connecting1",
                                                "connecting2", "up0"}));

    auto cmds = helper->commands();
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()),
              (std::vector<std::string>{"start", "status"}));
    auto start = json::parse(helper->lines()[cmds.size() - 2]);
    EXPECT_EQ(start["server_ip"], "192.0.2.2");
    EXPECT_EQ(json::parse(start["config"].get<std::string>())["outbounds"][0]["settings"]["vnext"]
                                                             [0]["users"][0]["id"],
              "uuid-1");
    EXPECT_EQ(sessionReports().back(),
              json({{"event", "connect"}, {"node_code", "c"}, {"protocol", "reality"}}));

    // A second connect reuses the user id; f goes in front and the list stays at five.
    app->Connect("f");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Recent, (std::vector<std::string>{"f", "c", "a", "b", "d"}));
    EXPECT_EQ(web.requestsTo("GET", "/api/v1/credentials").size(), 1u);

    // So does the first connect after a restart.
    app.reset();
    web.clearRequests();
    appWithLocations({{"a", "A"}, {"c", "C"}, {"f", "F"}}, {});
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Connection, "up");
    EXPECT_TRUE(web.requestsTo("GET", "/api/v1/credentials").empty());
}

TEST_F(ConnectTest, AutoPicksLowestLatencyThenLowerLoad) {
    signedInStore();
    appWithLocations({{"slow", "A", 1}, {"busy", "B", 90}, {"calm", "C", 10}},
                     {{"slow", 80}, {"busy", 15}, {"calm", 15}});
    app->Connect("auto");
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, "up");
    EXPECT_EQ(s.Selected, "calm");
}

TEST_F(ConnectTest, NothingToConnectTo) {
    signedInStore(R"(,"selected":"auto")");
    appWithLocations({{"a", "A"}}, {});
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    size_t helperLines = helper->lines().size();

    // "auto" without latencies: the task reports it.
    app->Toggle();
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Toast, "No location available yet");
    EXPECT_EQ(app->GetState().Connection, "down");

    // Unknown code: nothing but the notice.
    app->Connect("zz");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Toast, "Unknown location");
    EXPECT_EQ(app->GetState().Selected, "auto");
    EXPECT_EQ(helper->lines().size(), helperLines);

    // Nothing selected: the notice comes without a task.
    app->Select("");
    int64_t gen = app->generation();
    app->Toggle();
    EXPECT_EQ(app->GetState().Toast, "No location available yet");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->generation(), gen);
}

TEST_F(ConnectTest, HelperRefusalTakesTheFailurePath) {
    signedInStore();
    appWithLocations({{"a", "A"}}, {});
    std::string error =
        "tun device: " + std::string(47, 'x') + "ééé";  // the 60-byte cut splits an é
    ASSERT_GT(error.size(), 60u);
    helper->setStartError(error);
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, "down");
    EXPECT_EQ(s.Step, 0);
    EXPECT_EQ(s.Toast, "Connection failed: " + error);
    auto cmds = helper->commands();
    EXPECT_EQ(cmds, (std::vector<std::string>{"start", "stop"}));
    auto fail = sessionReports().back();
    EXPECT_EQ(fail["event"], "fail");
    std::string reason = fail["reason"];
    EXPECT_EQ(reason.rfind(error.substr(0, 59), 0), 0u);
    EXPECT_EQ(reason.find("é"), std::string::npos);
}

TEST_F(ConnectTest, UserIdFailureWithoutHelperStillAsksForStop) {
    helper.reset();  // no helper, and no pkexec to start one
    signedInStore();
    web.route("GET", "/api/v1/credentials",
              jsonAnswer(403, R"({"detail":"Subscription expired"})"));
    appWithLocations({{"a", "A"}}, {});
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Toast, "Connection failed: Subscription expired");
    EXPECT_EQ(s.Connection, "down");
    EXPECT_EQ(s.HelperError, "pkexec is not available; install policykit-1");
    EXPECT_EQ(sessionReports().back()["reason"], "Subscription expired");
}

TEST_F(ConnectTest, ExitAddressScheduleThroughTheTunnel) {
    signedInStore();
    appWithLocations({{"a", "A"}}, {});
    std::atomic<int> calls{0};
    web.handler([&](const fakes::RecordedRequest& r) -> std::optional<Answer> {
        if (r.target != tunnelTarget()) return std::nullopt;
        return ++calls < 4 ? jsonAnswer(502, "") : jsonAnswer(200, R"({"ip":"203.0.113.8"})");
    });
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().ExitIP, "203.0.113.8");
    EXPECT_EQ(recordedPauses(), (std::vector<std::chrono::milliseconds>{1s, 2s, 3s}));

    {
        std::lock_guard lock(pauseMu);
        pauses.clear();
    }
    calls = -100;  // fails every time now
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(recordedPauses(), (std::vector<std::chrono::milliseconds>{1s, 2s, 3s, 4s}));
    EXPECT_EQ(app->GetState().Toast, "Connection failed: no answer through the tunnel (HTTP 502)");
    EXPECT_EQ(app->GetState().Connection, "down");
}

TEST_F(ConnectTest, DisconnectStopsReportsAndAsksForHomeAddress) {
    signedInStore();
    appWithLocations({{"a", "A"}}, {});
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));

    // While down: nothing is sent and no snapshot goes out.
    size_t events = shell.eventCount(), lines = helper->lines().size();
    app->Disconnect();
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(shell.eventCount(), events);
    EXPECT_EQ(helper->lines().size(), lines);

    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    ASSERT_EQ(app->GetState().Connection, "up");
    size_t homeAsks = web.requestsTo("GET", "/ip?format=json").size();
    app->Toggle();
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, "down");
    EXPECT_EQ(s.ExitIP, "");
    EXPECT_EQ(s.SessionStart, 0);
    EXPECT_EQ(helper->commands().back(), "stop");
    EXPECT_EQ(sessionReports().back(),
              json({{"event", "disconnect"}, {"node_code", "a"}, {"protocol", "reality"}}));
    EXPECT_EQ(web.requestsTo("GET", "/ip?format=json").size(), homeAsks + 1);
    bool sawDisconnecting = false;
    for (auto& st : shell.states()) sawDisconnecting |= st["connection"] == "disconnecting";
    EXPECT_TRUE(sawDisconnecting);
}

TEST_F(ConnectTest, ReportsNeedADeviceToken) {
    writeStore(R"({"account":{"activated":true}})");
    appWithLocations({{"a", "A"}}, {});
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Connection, "up");
    EXPECT_TRUE(sessionReports().empty());
}

}  // namespace
}  // namespace tarvik::app::testing

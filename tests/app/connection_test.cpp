/*
 * Runs the whole app against a fake helper and a fake web service and checks what the user, the
 * page, the helper and the service each see of a connection. A connect fetches the user id if none
 * is stored, sends the helper a start, asks for the exit address through the tunnel, and then
 * saves and reports the session. This happens in the background, so a test waits with waitIdle()
 * until all work is done, or with waitFor() for a phase while a Gate holds some request open. The
 * repair tests call tick() themselves to set off the health checks.
 */
#include <gtest/gtest.h>

#include "tests/app/fixture.h"

namespace tarvik::app::testing {
namespace {

struct ConnectTest : AppTest {
    void SetUp() override {
        AppTest::SetUp();
        startHelper();
    }
    // Watches the phase alone, which also works while a Gate keeps the app from becoming idle and
    // waitIdle() would have to wait for it.
    bool waitFor(conn::Phase connection) {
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
    // The list is already full at five and holds c in third place, so connecting to c shows a move
    // to the front without a duplicate.
    signedInStore(R"(,"recent":["a","b","c","d","e"])");
    appWithLocations({{"a", "A"}, {"c", "C"}, {"f", "F"}}, {{"a", 20}});
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    helper->setCounters(100, 200);

    app->Connect("c");
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, conn::Phase::Connected);
    EXPECT_EQ(s.ExitIP, "203.0.113.5");
    EXPECT_EQ(s.SessionStart, 1714557600000);
    EXPECT_EQ(s.Selected, "c");
    EXPECT_EQ(s.Recent, (std::vector<std::string>{"c", "a", "b", "d", "e"}));
    EXPECT_EQ(s.VlipID, 1);
    // Reads the file from disk, because what counts after a restart is what was saved and not what
    // the state holds.
    EXPECT_EQ(decodeStore(readStore()).Recent, s.Recent);
    EXPECT_EQ(decodeStore(readStore()).XrayUUID, "uuid-1");

    // The phases reach the page in order, with no session start while connecting.
    std::vector<std::string> phases;
    // Joins phase and stage into one word for each snapshot, such as "connectingaccount", and
    // drops repeats, since several snapshots may go out within the same step.
    for (auto& st : shell.states()) {
        std::string p = st["connection"].get<std::string>() + st["stage"].get<std::string>();
        if (st["connection"] == "connecting") {
            EXPECT_EQ(st["sessionStart"], 0);
        }
        // "up" never shows without its exit address and session.
        if (st["connection"] == "up") {
            EXPECT_EQ(st["exitIp"], "203.0.113.5");
            EXPECT_NE(st["sessionStart"], 0);
        }
        if (phases.empty() || phases.back() != p) phases.push_back(p);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"down", "connectingaccount", "connectinghelper",
                                                "connectingexit", "up"}));

    auto cmds = helper->commands();
    // Only the last two are compared, as startup() may have sent commands of its own before the
    // connect.
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()),
              (std::vector<std::string>{"start", "status"}));
    // The start is the last request but one because a status follows it, hence the index of size
    // minus two.
    auto start = json::parse(helper->lines()[cmds.size() - 2]);
    EXPECT_EQ(start["server_ip"], "192.0.2.2");
    // With the network settings at their defaults the request is what it always was.
    EXPECT_FALSE(start.contains("local_network") || start.contains("dns")) << start.dump();
    // The config travels as JSON text inside the JSON request, so it has to be parsed a second
    // time to reach the user id.
    EXPECT_EQ(json::parse(start["config"].get<std::string>())["outbounds"][0]["settings"]["vnext"]
                                                             [0]["users"][0]["id"],
              "uuid-1");
    EXPECT_EQ(sessionReports().back(),
              json({{"event", "connect"}, {"node_code", "c"}, {"protocol", "reality"}}));

    // A second connect reuses the user id; f goes in front and the list stays at five. It
    // carries the network settings chosen since.
    Settings net = app->GetState().settings;
    net.ShareLocalNetwork = false;
    net.CustomDNS = {"9.9.9.9", "2620:fe::fe"};
    app->SetSettings(net);
    app->Connect("f");
    ASSERT_TRUE(app->waitIdle(kWait));
    auto second = json::parse(helper->lines()[helper->commands().size() - 2]);
    EXPECT_EQ(second["local_network"], "off");
    EXPECT_EQ(second["dns"], "9.9.9.9,2620:fe::fe");
    // The new entry pushes out the oldest: c, a, b, d, e becomes f, c, a, b, d.
    EXPECT_EQ(app->GetState().Recent, (std::vector<std::string>{"f", "c", "a", "b", "d"}));
    EXPECT_EQ(web.requestsTo("GET", "/api/v1/credentials").size(), 1u);

    // So does the first connect after a restart.
    app.reset();
    // Forgets the earlier requests, so that the empty list below shows the user id came from the
    // store and was not asked for again.
    web.clearRequests();
    appWithLocations({{"a", "A"}, {"c", "C"}, {"f", "F"}}, {});
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Connection, conn::Phase::Connected);
    EXPECT_TRUE(web.requestsTo("GET", "/api/v1/credentials").empty());
}

TEST_F(ConnectTest, AutoPicksLowestLatencyThenLowerLoad) {
    signedInStore();
    // busy and calm tie at 15, so the load decides, 10 against 90. slow has the lowest load of
    // all, 1, but its latency of 80 rules it out first.
    appWithLocations({{"slow", "A", 1}, {"busy", "B", 90}, {"calm", "C", 10}},
                     {{"slow", 80}, {"busy", 15}, {"calm", 15}});
    app->Connect("auto");
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, conn::Phase::Connected);
    EXPECT_EQ(s.Selected, "calm");
}

TEST_F(ConnectTest, NothingToConnectTo) {
    signedInStore(R"(,"selected":"auto")");
    appWithLocations({{"a", "A"}}, {});
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    // startup() may already have spoken to the helper, so the later check compares with this count
    // and not with zero.
    size_t helperLines = helper->lines().size();

    // "auto" without latencies: nothing to connect to.
    app->Toggle();
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Toast, "No location available yet");
    EXPECT_EQ(app->GetState().Connection, conn::Phase::Disconnected);

    // Unknown code: nothing but the notice.
    app->Connect("zz");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Toast, "Unknown location");
    // A code that is not in the list must not replace the stored selection.
    EXPECT_EQ(app->GetState().Selected, "auto");
    EXPECT_EQ(helper->lines().size(), helperLines);

    // Nothing selected: the notice comes without a task.
    app->Select("");
    int64_t gen = app->generation();
    app->Toggle();
    // Read before waitIdle() on purpose: the notice has to be set by the time Toggle() returns.
    EXPECT_EQ(app->GetState().Toast, "No location available yet");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->generation(), gen);
}

TEST_F(ConnectTest, HelperRefusalTakesTheFailurePath) {
    signedInStore();
    appWithLocations({{"a", "A"}}, {});
    // The prefix has 12 bytes and the x's make it 59; each é takes two more, 65 in all. A cut
    // after 60 bytes would keep half of the first é and leave invalid UTF-8 in the report.
    std::string error =
        "tun device: " + std::string(47, 'x') + "ééé";  // the 60-byte cut splits an é
    ASSERT_GT(error.size(), 60u);
    helper->setStartError(error);
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, conn::Phase::Error);
    EXPECT_EQ(s.Reason, error);
    EXPECT_EQ(s.Stage, std::nullopt);
    EXPECT_EQ(s.Toast, "Connection failed: " + error);
    auto cmds = helper->commands();
    // The stop is owed although the helper refused, since the start had already been sent.
    EXPECT_EQ(cmds, (std::vector<std::string>{"start", "stop"}));
    auto fail = sessionReports().back();
    EXPECT_EQ(fail["event"], "fail");
    std::string reason = fail["reason"];
    // rfind() from position 0 tests for a prefix: the first 59 bytes must be intact, whatever may
    // follow them.
    EXPECT_EQ(reason.rfind(error.substr(0, 59), 0), 0u);
    EXPECT_EQ(reason.find("é"), std::string::npos);
}

TEST_F(ConnectTest, UserIdFailureLaunchesNoHelper) {
    helper.reset();  // no helper; nothing may try to start one for a connect that never asked
    signedInStore();
    // The service's own detail text has to reach both the notice and the failure report.
    web.route("GET", "/api/v1/credentials",
              jsonAnswer(403, R"({"detail":"Subscription expired"})"));
    appWithLocations({{"a", "A"}}, {});
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Toast, "Connection failed: Subscription expired");
    EXPECT_EQ(s.Connection, conn::Phase::Error);
    EXPECT_EQ(s.HelperError, "");
    EXPECT_EQ(sessionReports().back()["reason"], "Subscription expired");
}

TEST_F(ConnectTest, ExitAddressScheduleThroughTheTunnel) {
    signedInStore();
    appWithLocations({{"a", "A"}}, {});
    std::atomic<int> calls{0};
    web.handler([&](const fakes::RecordedRequest& r) -> std::optional<Answer> {
        if (r.target != tunnelTarget()) return std::nullopt;
        // The first three asks fail and the fourth gets the address, which gives the three pauses
        // of 1, 2 and 3 seconds expected below.
        return ++calls < 4 ? jsonAnswer(502, "") : jsonAnswer(200, R"({"ip":"203.0.113.8"})");
    });
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().ExitIP, "203.0.113.8");
    EXPECT_EQ(recordedPauses(), (std::vector<std::chrono::milliseconds>{1s, 2s, 3s}));

    {
        // The app's threads add to this list while they work, so it is cleared under its lock.
        std::lock_guard lock(pauseMu);
        pauses.clear();
    }
    // Counting up from -100 keeps the result below 4 for the next 103 asks, far more than the
    // schedule makes before it gives up after its fourth pause.
    calls = -100;  // fails every time now
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(recordedPauses(), (std::vector<std::chrono::milliseconds>{1s, 2s, 3s, 4s}));
    EXPECT_EQ(app->GetState().Toast, "Connection failed: no answer through the tunnel (HTTP 502)");
    EXPECT_EQ(app->GetState().Connection, conn::Phase::Error);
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
    ASSERT_EQ(app->GetState().Connection, conn::Phase::Connected);
    // Counted while connected, so the one extra request expected below belongs to the disconnect
    // and not to the startup.
    size_t homeAsks = web.requestsTo("GET", "/ip?format=json").size();
    app->Toggle();
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, conn::Phase::Disconnected);
    EXPECT_EQ(s.ExitIP, "");
    EXPECT_EQ(s.SessionStart, 0);
    EXPECT_EQ(helper->commands().back(), "stop");
    EXPECT_EQ(sessionReports().back(),
              json({{"event", "disconnect"}, {"node_code", "a"}, {"protocol", "reality"}}));
    EXPECT_EQ(web.requestsTo("GET", "/ip?format=json").size(), homeAsks + 1);
    bool sawDisconnecting = false;
    // The phase may be over before a poll could catch it, so it is looked for in the snapshots the
    // page received.
    for (auto& st : shell.states()) sawDisconnecting |= st["connection"] == "disconnecting";
    EXPECT_TRUE(sawDisconnecting);
}

TEST_F(ConnectTest, ReportsNeedADeviceToken) {
    // The account is activated but has no token: connecting still has to work, and only the
    // reports are left out.
    writeStore(R"({"account":{"activated":true}})");
    appWithLocations({{"a", "A"}}, {});
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Connection, conn::Phase::Connected);
    EXPECT_TRUE(sessionReports().empty());
}

// A gate that holds requests or helper answers until the test opens it; bounded so that a
// forgotten gate cannot hang the run.
struct Gate {
    // Both fields are atomic because the test and the thread held in wait() use them at the same
    // time.
    std::atomic<bool> open{false};
    std::atomic<int> waiting{0};
    void wait() {
        // Counted before the wait begins, so a test that sees a number above zero knows that a
        // request has arrived. It is not counted down again.
        ++waiting;
        // 3000 rounds of 10 ms bound the wait at about 30 seconds.
        for (int i = 0; i < 3000 && !open; ++i) std::this_thread::sleep_for(10ms);
    }
};

TEST_F(ConnectTest, DisconnectOvertakesAConnectAtEveryStep) {
    signedInStore();
    appWithLocations({{"a", "A"}}, {});
    app->attach(&shell);

    // Stuck asking for the user id: down at once, and the helper never hears of it.
    Gate account;
    web.handler([&](const fakes::RecordedRequest& r) -> std::optional<Answer> {
        if (r.target == "/api/v1/credentials") account.wait();
        return std::nullopt;
    });
    app->Connect("a");
    ASSERT_TRUE(waitFor(conn::Phase::Connecting));
    // The phase alone is not enough, as it is entered before the request goes out. Only once the
    // gate has counted a visitor is the connect surely stuck at this step.
    ASSERT_TRUE(eventually([&] { return account.waiting > 0; }));
    auto asked = std::chrono::steady_clock::now();
    app->Disconnect();
    ASSERT_TRUE(waitFor(conn::Phase::Disconnected));
    // The gate can hold for 30 seconds, so staying under one second shows that Disconnect did not
    // wait for the request.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    // The late answer is let through now, and it must neither wake the cancelled connect nor reach
    // the helper.
    account.open = true;
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_TRUE(helper->commands().empty());
    EXPECT_EQ(app->GetState().Connection, conn::Phase::Disconnected);

    // Stuck in the helper's start: down at once; the start that lands later is stopped.
    Gate start;
    helper->script([&](const json& req) -> std::optional<std::string> {
        // Only the start is held, so the stop that has to follow it can be answered.
        if (req["cmd"] == "start") start.wait();
        return "default";
    });
    app->Connect("a");
    ASSERT_TRUE(eventually([&] { return start.waiting > 0; }));
    asked = std::chrono::steady_clock::now();
    app->Disconnect();
    ASSERT_TRUE(waitFor(conn::Phase::Disconnected));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    start.open = true;
    ASSERT_TRUE(app->waitIdle(kWait));
    // The first part sent no command, so both entries belong to this connect, and the stop has to
    // come after the start that it undoes.
    EXPECT_EQ(helper->commands(), (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(app->GetState().Connection, conn::Phase::Disconnected);
    EXPECT_TRUE(app->GetState().ExitIP.empty());
}

TEST_F(ConnectTest, ASecondConnectReplacesTheFirst) {
    signedInStore();
    appWithLocations({{"a", "A"}, {"b", "B"}}, {});
    Gate exit;
    web.handler([&](const fakes::RecordedRequest& r) -> std::optional<Answer> {
        // Just the first request through the tunnel is held, as waiting is above zero from then
        // on. The check for b can pass while the one for a still hangs.
        if (r.target == tunnelTarget() && exit.waiting == 0) exit.wait();
        return std::nullopt;
    });
    app->Connect("a");
    ASSERT_TRUE(eventually([&] { return exit.waiting > 0; }));
    app->Connect("b");
    ASSERT_TRUE(eventually([&] { return app->GetState().Connection == conn::Phase::Connected; }));
    exit.open = true;
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, conn::Phase::Connected);
    EXPECT_EQ(s.Selected, "b");
    // a never came up, so it must not appear among the recent locations, even after its held
    // answer is released.
    EXPECT_EQ(s.Recent, (std::vector<std::string>{"b"}));
    // The first start is replaced by the second, never stopped after it.
    EXPECT_EQ(helper->commands(), (std::vector<std::string>{"start", "start", "status"}));
}

TEST_F(ConnectTest, ToggleFallsBackToTheAutomaticChoiceOrAsksToSignIn) {
    // The stored selection is not among the locations, so the toggle turns to the automatic
    // choice, which is b with 10 against 50.
    signedInStore(R"(,"selected":"gone")");
    appWithLocations({{"a", "A"}, {"b", "B"}}, {{"a", 50}, {"b", 10}});
    app->Toggle();
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Connection, conn::Phase::Connected);
    EXPECT_EQ(app->GetState().Selected, "b");

    app.reset();
    // An empty store means no activated account, so the toggle ends in a notice and no connect
    // begins.
    writeStore("{}");
    makeApp();
    app->Toggle();
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Toast, "Press \"Start free\" on the Account page first");
    EXPECT_EQ(app->GetState().Connection, conn::Phase::Disconnected);
}

TEST_F(ConnectTest, ASlowServiceNeverHoldsTheToggle) {
    signedInStore();
    appWithLocations({{"a", "A"}}, {});
    Gate reports;
    web.handler([&](const fakes::RecordedRequest& r) -> std::optional<Answer> {
        // Every session report is held, so the connect, the disconnect and the next connect all
        // have to pass without one being answered.
        if (r.target == "/api/v1/session") reports.wait();
        return std::nullopt;
    });
    app->Connect("a");
    ASSERT_TRUE(waitFor(conn::Phase::Connected));
    // The "connect" report hangs; Disconnect and a new Connect go through regardless.
    app->Toggle();
    ASSERT_TRUE(waitFor(conn::Phase::Disconnected));
    app->Toggle();
    ASSERT_TRUE(waitFor(conn::Phase::Connected));
    reports.open = true;
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(helper->commands(),
              (std::vector<std::string>{"start", "status", "stop", "start", "status"}));
}

// Shortens the health limits so that a dead tunnel is noticed within milliseconds, and offers a
// switch that makes requests through the tunnel fail while the rest of the service keeps working.
struct RepairTest : ConnectTest {
    Options repairing() {
        auto o = options();
        o.limits.healthIdle = 1ms;  // every tick probes
        o.limits.healthStall = 1ms;
        o.limits.healthProbe = 2s;
        return o;
    }
    std::atomic<bool> tunnelDead{false};
    // The loop's ticks, driven by hand.
    bool ticksUntil(conn::Phase connection) {
        return eventually([&] {
            // Ticks before each look, because no loop runs in the test and without a tick no
            // health check would begin.
            app->tick();
            return app->GetState().Connection == connection;
        });
    }
    void routeTunnel() {
        web.handler([&](const fakes::RecordedRequest& r) -> std::optional<Answer> {
            if (r.target == tunnelTarget() && tunnelDead) return jsonAnswer(502, "");
            return std::nullopt;
        });
    }
};

TEST_F(RepairTest, ADeadTunnelIsRepairedInPlaceOrElsewhere) {
    signedInStore();
    app = App::NewApp(repairing());
    appWithLocations({{"a", "A"}, {"b", "B"}}, {{"a", 10}, {"b", 50}});
    app->attach(&shell);
    routeTunnel();
    // Replaces the pauses of whole seconds by 5 ms of real sleep: short enough for the test, but
    // enough to keep the retries from spinning.
    onPause = [](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); };
    app->Connect("a");
    ASSERT_TRUE(waitFor(conn::Phase::Connected));

    // Nothing comes back: repairing, then up again at the same place once it answers.
    tunnelDead = true;
    ASSERT_TRUE(ticksUntil(conn::Phase::Reconnecting));
    EXPECT_EQ(app->GetState().Reason.empty(), false);
    tunnelDead = false;
    ASSERT_TRUE(waitFor(conn::Phase::Connected));
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Selected, "a");
    EXPECT_NE(app->GetState().SessionStart, 0);

    // A location that stays dead is left for the next best one.
    helper->script([&](const json& req) -> std::optional<std::string> {
        if (req["cmd"] == "start" && req["server_ip"] == "192.0.2.1")
            return R"({"ok":false,"error":"unreachable","running":false,"up":0,"down":0})";
        return "default";
    });
    tunnelDead = true;
    ASSERT_TRUE(ticksUntil(conn::Phase::Reconnecting));
    // The tunnel itself answers again, so from here on only the refused starts keep a from coming
    // back.
    tunnelDead = false;
    ASSERT_TRUE(waitFor(conn::Phase::Connected));
    EXPECT_EQ(app->GetState().Selected, "b");
    // The page ends on the truth, even where snapshots of two threads crossed on the way out.
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_TRUE(eventually([&] { return shell.last()["connection"] == "up"; }));
    auto states = shell.states();
    EXPECT_EQ(states.back()["connection"], "up");
}

TEST_F(RepairTest, ANetworkChangeChecksTheTunnelAtOnce) {
    signedInStore();
    auto o = options();
    o.limits.healthIdle = o.limits.healthStall = std::chrono::hours(1);  // no probe of its own
    app = App::NewApp(o);
    appWithLocations({{"a", "A"}}, {});
    routeTunnel();
    onPause = [](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); };
    app->Connect("a");
    ASSERT_TRUE(waitFor(conn::Phase::Connected));
    // The helper's script reads this while the test changes it, hence the atomic.
    std::atomic<int> changes{0};
    helper->script([&](const json& req) -> std::optional<std::string> {
        if (req["cmd"] != "status") return "default";
        // The traffic counters stand still in each reply, so net_changes is the one thing that can
        // tell the app to look at the tunnel.
        return json{{"ok", true},
                    {"running", true},
                    {"up", 0},
                    {"down", 0},
                    {"net_changes", changes.load()}}
            .dump();
    });
    // Lets the app see a count of 0 first, so that the 1 set later is a change.
    app->tick();
    tunnelDead = true;  // unseen: nothing moved, and no probe is due
    for (int i = 0; i < 5; ++i) app->tick();
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Connection, conn::Phase::Connected);

    changes = 1;  // the helper saw the network change: the tunnel is looked at now
    ASSERT_TRUE(ticksUntil(conn::Phase::Reconnecting));
}

TEST_F(ConnectTest, ClosingMidConnectLaunchesNothingAndSendsNothing) {
    helper.reset();  // no helper: a connect would launch one
    // The script written below creates this file when it runs, so its absence at the end proves
    // that no launch was tried.
    std::filesystem::path marker = dir / "pkexec-ran";
    {
        // The inner block closes the stream, so the script is completely written before it is made
        // executable.
        std::ofstream f(dir / "bin/pkexec");
        f << "#!/bin/sh\ntouch " << marker.string() << "\n";
    }
    std::filesystem::permissions(dir / "bin/pkexec", std::filesystem::perms::owner_all);
    signedInStore();
    appWithLocations({{"a", "A"}}, {});
    Gate account;
    web.handler([&](const fakes::RecordedRequest& r) -> std::optional<Answer> {
        if (r.target == "/api/v1/credentials") account.wait();
        return std::nullopt;
    });
    app->Connect("a");
    ASSERT_TRUE(eventually([&] { return account.waiting > 0; }));
    // The time covers both close() and the destructor while the credentials request is still held,
    // so neither may wait for the gate's 30 seconds.
    auto closing = std::chrono::steady_clock::now();
    app->close();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
    // Releases the web server's held handler only after the app is gone, so the fixture can be
    // taken down without waiting for the gate to run out.
    account.open = true;
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tarvik::app::testing

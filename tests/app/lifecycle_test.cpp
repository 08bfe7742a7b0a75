/*
 * Exercises the program from launch to shutdown against a fake helper and a fake web service,
 * after plain checks of the tick timer and the RFC 3339 parser. A boot case prepares the helper,
 * the store and the web answers first, then builds the App, calls startup and lets the work settle
 * before it reads GetState. Cases that need exact ticks stretch the tick to an hour and call
 * tick() by hand, so each counter change meets a known tick. The helper's command log is the
 * evidence of what was started, stopped or left alone.
 */
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "app/timer.h"
#include "tests/app/fixture.h"

namespace tarvik::app::testing {
namespace {

TEST(PeriodicTimer, KeepsOnePendingFiringAndItsPhase) {
    PeriodicTimer::Clock::time_point t0{};
    // The first firing is due one full period after the start time given here, not at once.
    PeriodicTimer t(t0, 1s);
    EXPECT_FALSE(t.ready(t0 + 999ms));
    EXPECT_TRUE(t.ready(t0 + 1s));
    t.take(t0 + 1s);
    EXPECT_EQ(t.due(), t0 + 2s);
    // Busy for 3.5 s: one firing is pending, the others are dropped, the phase stays.
    EXPECT_TRUE(t.ready(t0 + 5500ms));
    // The firing due at 2 s is taken at 5.5 s. The next one is due at 6 s, not at 6.5 s, because
    // due times stay on whole periods from t0.
    t.take(t0 + 5500ms);
    EXPECT_EQ(t.due(), t0 + 6s);
    EXPECT_FALSE(t.ready(t0 + 5900ms));
}

TEST(Rfc3339, ParsesHelperTimes) {
    EXPECT_EQ(parseRFC3339Millis("2024-05-01T10:00:00Z"), 1714557600000);
    // 12:00:00.25 at +02:00 is 10:00:00.25 UTC, the moment above plus 250 ms; the fraction .25
    // counts as 250 ms, not 25.
    EXPECT_EQ(parseRFC3339Millis("2024-05-01T12:00:00.25+02:00"), 1714557600250);
    EXPECT_EQ(parseRFC3339Millis("1970-01-01T00:00:00Z"), 0);
    // Each string breaks one rule: nothing at all, no time, a space in place of the T, month 13,
    // and neither Z nor an offset.
    for (const char* bad : {"", "2024-05-01", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z",
                            "2024-05-01T10:00:00"}) {
        EXPECT_FALSE(parseRFC3339Millis(bad)) << bad;
    }
}

struct BootTest : AppTest {
    void SetUp() override {
        AppTest::SetUp();
        startHelper();
    }
    // An hour outlasts the test, so the loop adds no tick of its own between a counter change and
    // the check. A case that needs other limits changes the returned copy.
    Options slowLoop() {
        auto o = options();
        o.limits.tick = 1h;  // ticks are driven by hand
        return o;
    }
};

TEST_F(BootTest, AdoptsARunningTunnel) {
    helper->setTunnel(true, "2024-05-01T09:00:00Z", "192.0.2.9");
    helper->setCounters(1000, 5000);
    signedInStore(R"(,"settings":{"autoConnect":true},"selected":"a")");
    web.route("GET", "/api/v1/servers", jsonAnswer(200, serversBody({{"a", "A"}})));
    web.route("GET", "/api/v1/me",
              jsonAnswer(200, R"({"account_number":"1111 2222","devices":[]})"));
    app = App::NewApp(slowLoop());
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, conn::Phase::Connected);
    // 09:00 UTC is one hour before the 10:00 of the parser test: 1714557600000 - 3600000 =
    // 1714554000000. The session keeps the tunnel's start time, not the program's.
    EXPECT_EQ(s.SessionStart, 1714554000000);
    EXPECT_EQ(s.ExitIP, "203.0.113.5");
    // The helper had already counted 5000 bytes down. They are the starting mark, so the session
    // itself begins at 0.
    EXPECT_EQ(s.SessionDown, 0);
    // Connect on launch does not connect again over an adopted tunnel.
    for (auto& c : helper->commands()) EXPECT_NE(c, "start");

    // The first tick's rates come from the counters the helper reported at boot.
    helper->setCounters(1000 + 250000, 5000 + 1250000);
    app->tick();
    s = app->GetState();
    // 1250000 bytes are 10000000 bits, shown as 10 Mbps, and 250000 bytes up give 2 Mbps. A tick
    // therefore counts as one second, although the loop's tick is set to an hour.
    EXPECT_DOUBLE_EQ(s.DownMbps, 10.0);
    EXPECT_DOUBLE_EQ(s.UpMbps, 2.0);
    EXPECT_EQ(s.SessionDown, 1250000);
    EXPECT_EQ(s.SessionUp, 250000);
    EXPECT_DOUBLE_EQ(s.History.back(), 10.0);
    // The history has its full 60 entries after a single tick, with the newest at the back.
    EXPECT_EQ(s.History.size(), 60u);

    // Counters that go backwards give 0, never a negative rate.
    helper->setCounters(10, 10);
    // The last tick saw 1255000 bytes down, so a plain difference with 10 would be negative.
    app->tick();
    EXPECT_EQ(app->GetState().DownMbps, 0.0);
}

TEST_F(BootTest, TunnelVanishingTurnsStateDown) {
    helper->setTunnel(true, "2024-05-01T09:00:00Z");
    app = App::NewApp(slowLoop());
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    ASSERT_EQ(app->GetState().Connection, conn::Phase::Connected);
    // Boot may have asked for the address already, so the check below compares with this count and
    // not with a fixed number.
    size_t homeAsks = web.requestsTo("GET", "/ip?format=json").size();

    // The helper still answers here but reports no tunnel, which ends in Disconnected. A helper
    // that is gone ends in Blocked, as the next test shows.
    helper->setTunnel(false);
    app->tick();
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, conn::Phase::Disconnected);
    EXPECT_EQ(s.SessionStart, 0);
    EXPECT_EQ(s.ExitIP, "");
    EXPECT_EQ(s.Toast, "VPN was turned off by the system");
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(web.requestsTo("GET", "/ip?format=json").size(), homeAsks + 1);
    // No report is sent for this.
    EXPECT_TRUE(web.requestsTo("POST", "/api/v1/session").empty());
}

TEST_F(BootTest, LosingTheHelperWhileUpShowsTheMachineBlocked) {
    helper->setTunnel(true, "2024-05-01T09:00:00Z");
    app = App::NewApp(slowLoop());
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    ASSERT_EQ(app->GetState().Connection, conn::Phase::Connected);

    // Its firewall outlives it: traffic is stopped, and the page must say so.
    helper.reset();
    app->tick();
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, conn::Phase::Blocked);
    EXPECT_NE(s.Reason.find("Traffic is stopped"), std::string::npos);
    EXPECT_EQ(s.SessionStart, 0);
    // Nothing is started behind the user's back: ticks leave a lost helper alone.
    app->tick();
    // A launch attempt would leave its failure text here, as in MissingHelperIsLaunchedAtBoot, so
    // the empty string shows that none was made.
    EXPECT_EQ(app->GetState().HelperError, "");

    // Disconnect asks a helper to stop, which lets the machine go.
    startHelper();
    app->Disconnect();
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().Connection, conn::Phase::Disconnected);
    // The new fake starts with an empty log, so the list holds just what Disconnect caused: one
    // stop, with no start before it.
    EXPECT_EQ(helper->commands(), std::vector<std::string>{"stop"});
}

// A helper that holds the machine blocked (its status says so) until a client starts a tunnel.
fakes::FakeHelper::Script blockedUntilStart() {
    // The flag lives in a shared_ptr because the returned lambda outlives this function, and
    // copies of the script must see the same start.
    auto started = std::make_shared<std::atomic<bool>>(false);
    return [started](const nlohmann::json& r) -> std::optional<std::string> {
        if (r.value("cmd", "") == "start") *started = true;
        // Once a start has been seen, status falls through to "default", which leaves the answer
        // to the fake, so the block ends with the new tunnel.
        if (r.value("cmd", "") == "status" && !*started)
            return R"({"ok":true,"running":false,"blocked":true,"up":0,"down":0,"version":"0.1.0"})";
        return "default";
    };
}

// The installed service restarted under the tunnel (systemctl restart, an upgrade): the program
// waits for it and makes the tunnel again by itself; a launch (a password) is never needed.
TEST_F(BootTest, ARestartedServiceIsRejoinedByItself) {
    // The file is empty: its presence alone marks the helper as the installed service.
    // BlockedAtStartIsRejoinedOnlyAsAService shows the difference it makes.
    std::ofstream(dir / "installed-tarvikd") << "";
    helper->setTunnel(true, "2024-05-01T09:00:00Z", "192.0.2.1");
    signedInStore(R"(,"selected":"a")");
    web.route("GET", "/api/v1/servers",
              jsonAnswer(200, serversBody({{"a", "A", 0, 0, "192.0.2.1"}})));
    web.route("GET", "/api/v1/me",
              jsonAnswer(200, R"({"account_number":"1111 2222","devices":[]})"));
    app = App::NewApp(slowLoop());
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    ASSERT_EQ(app->GetState().Connection, conn::Phase::Connected);

    // Gone; the service manager starts it again while the program waits. The new helper holds
    // the block of the tunnel its predecessor ran.
    std::mutex restartMu;
    bool restarted = false;
    onPause = [&](std::chrono::milliseconds) {
        std::lock_guard lock(restartMu);
        // The program may pause more than once while it waits; a second startHelper would replace
        // the helper it has just joined and empty its log.
        if (restarted) return;
        restarted = true;
        startHelper();
        helper->script(blockedUntilStart());
    };
    {
        // The lock is held during the reset so that the hook cannot put a new helper in place
        // while the old one is being destroyed. It is released before tick(), or the hook could
        // not start the replacement.
        std::lock_guard lock(restartMu);
        helper.reset();
    }
    app->tick();
    ASSERT_TRUE(eventually([&] { return app->GetState().Connection == conn::Phase::Connected; }))
        << conn::phaseName(app->GetState().Connection) << " " << app->GetState().Reason;
    ASSERT_TRUE(app->waitIdle(kWait));
    std::lock_guard lock(restartMu);
    EXPECT_TRUE(restarted);
    // This is the log of the new helper alone. The tunnel is made with one start, and no stop
    // comes first, which would have lifted the block.
    EXPECT_EQ(helper->commands(), (std::vector<std::string>{"start", "status"}));
    auto s = app->GetState();
    EXPECT_EQ(s.ExitIP, "203.0.113.5");
    EXPECT_EQ(s.HelperError, "") << "nothing was launched";
}

// Found blocked at start: the installed service is rejoined once the locations are in; a pkexec
// helper's block waits for the user's Reconnect or Disconnect.
TEST_F(BootTest, BlockedAtStartIsRejoinedOnlyAsAService) {
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "installed service" : "pkexec helper");
        // GoogleTest has already run SetUp once, so each round tears that fixture down and builds
        // a fresh one. GoogleTest's own TearDown then ends the last round.
        TearDown();
        SetUp();
        if (service) std::ofstream(dir / "installed-tarvikd") << "";
        helper->script(blockedUntilStart());
        signedInStore(R"(,"selected":"b")");
        web.route("GET", "/api/v1/servers",
                  jsonAnswer(200, serversBody({{"a", "A", 0, 0, "192.0.2.1"},
                                               {"b", "B", 0, 0, "192.0.2.2"}})));
        web.route("GET", "/api/v1/me",
                  jsonAnswer(200, R"({"account_number":"1111 2222","devices":[]})"));
        app = App::NewApp(slowLoop());
        app->startup(&shell);
        ASSERT_TRUE(app->waitIdle(kWait));
        auto s = app->GetState();
        if (service) {
            EXPECT_EQ(s.Connection, conn::Phase::Connected);
            EXPECT_EQ(s.Selected, "b");
            auto lines = helper->lines();
            // The split list is asked for as soon as the helper answered.
            ASSERT_EQ(helper->commands().at(2), "start");
            // Entries 0 and 1 are status and split_list, so the raw line at 2 is the start. It
            // must carry the address of "b", the stored selection, and not that of "a", the first
            // in the list.
            EXPECT_NE(lines.at(2).find("192.0.2.2"), std::string::npos) << lines.at(2);
        } else {
            EXPECT_EQ(s.Connection, conn::Phase::Blocked);
            // The same block without the service file: boot asks its two questions and sends no
            // start, even though a location is selected.
            EXPECT_EQ(helper->commands(), (std::vector<std::string>{"status", "split_list"}));
        }
    }
}

TEST_F(BootTest, HistoryKeepsTheLastSixtyRates) {
    helper->setTunnel(true, "2024-05-01T09:00:00Z");
    app = App::NewApp(slowLoop());
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    for (int i = 1; i <= 65; ++i) {
        // The counter is a running sum: 125000 bytes after tick 1, 375000 after tick 2, 750000
        // after tick 3. The growth of 250000 at tick 2 is 2000000 bits, or 2 Mbps.
        helper->setCounters(
            0, int64_t(i) * (i + 1) / 2 * 125000);  // grows by i * 125000 bytes: i Mbps
        app->tick();
    }
    auto h = app->GetState().History;
    ASSERT_EQ(h.size(), 60u);
    // 65 rates were made and 60 are kept, so 1 to 5 have dropped off the front and the oldest left
    // is 6.
    EXPECT_DOUBLE_EQ(h.front(), 6.0);
    EXPECT_DOUBLE_EQ(h.back(), 65.0);
}

TEST_F(BootTest, ConnectOnLaunchWithAutoAfterLatencies) {
    signedInStore(R"(,"settings":{"autoConnect":true},"selected":"auto")");
    web.route("GET", "/api/v1/me",
              jsonAnswer(200, R"({"account_number":"1111 2222","devices":[]})"));
    web.route("GET", "/api/v1/servers",
              jsonAnswer(200, serversBody({{"far", "A", 0, 0, "192.0.2.1"},
                                           {"near", "B", 0, 0, "192.0.2.2"}})));
    // The quicker location stands second in the list, so picking the first entry, or connecting
    // before the latencies are in, would fail the test. The selection "auto" is then shown as
    // "near".
    dials = {{"192.0.2.1:443", {90, 90}}, {"192.0.2.2:443", {9, 9}}};
    app = App::NewApp(slowLoop());
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_EQ(s.Connection, conn::Phase::Connected);
    EXPECT_EQ(s.Selected, "near");
    EXPECT_TRUE(s.HelperOK);
    EXPECT_EQ(web.requestsTo("GET", "/site/downloads/latest-linux.json").size(), 1u);
}

TEST_F(BootTest, NotActivatedStillReachesHelperAndChecksForUpdates) {
    // The store asks for connect on launch and names a location but holds no sign-in, so the
    // command log at the end must show no start.
    writeStore(R"({"settings":{"autoConnect":true},"selected":"a"})");
    web.route("GET", "/site/downloads/latest-linux.json",
              jsonAnswer(200, R"({"version":"0.5.1","url":"https://dl.test"})"));
    app = App::NewApp(slowLoop());
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_TRUE(s.HelperOK);
    EXPECT_EQ(s.Connection, conn::Phase::Disconnected);
    EXPECT_EQ(s.UpdateVersion, "0.5.1");
    EXPECT_EQ(s.HomeIP, "198.51.100.1");
    EXPECT_TRUE(web.requestsTo("GET", "/api/v1/me").empty());
    EXPECT_EQ(helper->commands(), (std::vector<std::string>{"status", "split_list"}));
}

TEST_F(BootTest, MissingHelperIsLaunchedAtBoot) {
    // The helper is gone before the App exists. At boot this leads to a launch attempt, unlike a
    // helper lost under a running tunnel, which ticks leave alone.
    helper.reset();
    makeApp();
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().HelperError, "pkexec is not available; install policykit-1");
}

TEST_F(BootTest, LoopTicksWhileUpAndShutdownLeavesTheTunnel) {
    helper->setTunnel(true, "2024-05-01T09:00:00Z");
    auto o = options();
    o.limits.tick = 20ms;
    app = App::NewApp(o);
    app->startup(&shell);
    ASSERT_TRUE(eventually([&] {
        auto c = helper->commands();
        // No tick is called by hand here, so the repeated status commands come from the loop
        // itself.
        return std::count(c.begin(), c.end(), "status") >= 4;
    }));
    app->shutdown();
    app.reset();
    // The log is read after both shutdown and destruction, so a stop sent by either of them would
    // be caught.
    for (auto& c : helper->commands()) EXPECT_NE(c, "stop");
}

TEST_F(BootTest, AListThatFailsAtLoginIsAskedForAgainThenConnectOnLaunchFollows) {
    signedInStore(R"(,"settings":{"autoConnect":true},"selected":"a")");
    web.route("GET", "/api/v1/me",
              jsonAnswer(200, R"({"account_number":"1111 2222","devices":[]})"));
    web.route("GET", "/api/v1/servers",
              jsonAnswer(200, serversBody({{"a", "A", 0, 0, "192.0.2.1"}})));
    std::atomic<int> asks{0};
    web.handler([&](const fakes::RecordedRequest& r) -> std::optional<Answer> {
        // The count rises for requests to this target alone, since && stops at the first false.
        // The first ask gets 503; later ones return nullopt and fall through to the route above.
        if (r.target == "/api/v1/servers" && ++asks == 1) return jsonAnswer(503, "");
        return std::nullopt;
    });
    auto o = slowLoop();
    o.limits.listRetryFirst = 10ms;
    app = App::NewApp(o);
    app->startup(&shell);
    ASSERT_TRUE(eventually([&] { return app->GetState().Connection == conn::Phase::Connected; }))
        << app->GetState().Toast;
    // One failed ask and one retry: after the list has arrived, it is not fetched again.
    EXPECT_EQ(asks, 2);
    EXPECT_EQ(app->GetState().Servers.size(), 1u);
}

TEST_F(BootTest, TheRefreshButtonFetchesAnEmptyList) {
    signedInStore();
    web.route("GET", "/api/v1/servers", jsonAnswer(503, ""));
    auto o = slowLoop();
    // With the retry an hour away, a list that appears below can come from RefreshPings alone.
    o.limits.listRetryFirst = 1h;
    app = App::NewApp(o);
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    ASSERT_TRUE(app->GetState().Servers.empty());
    web.route("GET", "/api/v1/servers", jsonAnswer(200, serversBody({{"a", "A"}})));
    // The list is in the state when the call returns, so no waitIdle is needed before the check.
    app->RefreshPings();
    EXPECT_EQ(app->GetState().Servers.size(), 1u);
}

}  // namespace
}  // namespace tarvik::app::testing

/*
 * Runs the app against scripted web routes, a helper that records its commands and a store file,
 * and checks accounts, latency, favourites and the home address. Most tests set up routes and
 * stored state, create the app, make a call, then compare GetState, the store and the recorded
 * requests. Where a call leaves work running, waitIdle comes before the results that depend on it.
 * The Probe and Machine tests do without the fixture: they use a loopback listener and files in a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include "app/machine.h"
#include "tests/app/fixture.h"

namespace tarvik::app::testing {
namespace {

TEST_F(AppTest, ActivateSendsTrimmedNumberStoresAccountAndRefreshes) {
    // A value left from an earlier account. The check for an empty XrayUUID below shows that
    // activation does not carry it over.
    writeStore(R"({"xrayUuid":"old-account-uuid"})");
    web.route(
        "POST", "/api/v1/register",
        jsonAnswer(
            200,
            R"({"account_number":"1234 5678 9012 3456","device_token":"tok-9","device_id":5})"));
    web.route("GET", "/api/v1/me",
              jsonAnswer(200, R"({"account_number":"1234 5678 9012 3456","devices":[
        {"id":5,"platform":"linux","name":null,"last_seen":null,"this":true}]})"));
    web.route("GET", "/api/v1/servers", jsonAnswer(200, serversBody({{"de", "Germany"}})));
    makeApp();

    // Only the outer blanks and the newline are cut; the spaces between the groups are sent as
    // typed.
    auto r = app->Activate("  1234 5678 9012 3456 \n");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, "1234 5678 9012 3456");
    auto body = json::parse(web.requestsTo("POST", "/api/v1/register").at(0).body);
    EXPECT_EQ(body["account_number"], "1234 5678 9012 3456");
    EXPECT_EQ(app->client().token(), "tok-9");

    persisted stored = decodeStore(readStore());
    EXPECT_TRUE(stored.account.Activated);
    EXPECT_EQ(stored.account.DeviceToken, "tok-9");
    EXPECT_EQ(stored.XrayUUID, "");

    // The refresh that follows activation runs in the background, so devices and servers are read
    // only once it has ended.
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    ASSERT_TRUE(s.Devices);
    ASSERT_EQ(s.Devices->size(), 1u);
    EXPECT_TRUE((*s.Devices)[0].This);
    EXPECT_EQ(s.Servers.size(), 1u);
    // The refresh must already carry the token that registration returned.
    EXPECT_EQ(web.requestsTo("GET", "/api/v1/me").at(0).header("Authorization"), "Bearer tok-9");
}

// A number of blanks trims to nothing, which asks for a new account, so the field is left out of
// the body rather than sent empty. When the server refuses, no store file is written, no token is
// set and its detail text is the error.
TEST_F(AppTest, NewAccountSendsNoNumberAndFailureChangesNothing) {
    web.route("POST", "/api/v1/register", jsonAnswer(429, R"({"detail":"Too many new accounts"})"));
    makeApp();
    auto r = app->Activate("   ");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Too many new accounts");
    EXPECT_FALSE(json::parse(web.requests().at(0).body).contains("account_number"));
    EXPECT_FALSE(std::filesystem::exists(storePath()));
    EXPECT_FALSE(app->GetState().account.Activated);
    EXPECT_EQ(app->client().token(), "");
}

// 401 and 403 forget the account; any other failure changes nothing.
TEST_F(AppTest, AccountRefreshRejectionsResetTheDevice) {
    struct Case {
        int status;
        bool reset;
    };
    for (auto c : {Case{401, true}, Case{403, true}, Case{500, false}}) {
        SCOPED_TRACE(c.status);
        // Each status starts with a new app and helper, so state and commands from the case before
        // cannot count. The app is dropped before the helper it was talking to.
        app.reset();
        helper.reset();
        startHelper();
        signedInStore(
            R"(,"settings":{"autoConnect":true},"selected":"de","favorites":["de"],"recent":["de"],)"
            R"("xrayUuid":"u","homeIp":"198.51.100.1")");
        web.route("GET", "/api/v1/me", jsonAnswer(c.status, R"({"detail":"nope"})"));
        appWithLocations({{"de", "Germany"}}, {});
        // Counts every command so far, not just stops, so any new command at all fails the
        // comparison below.
        size_t stopsBefore = helper->commands().size();
        app->refreshMe();
        // Read before waitIdle: the sign-out must show in the state as soon as refreshMe returns.
        // The wait further down gives a stray helper command time to arrive before the count is
        // compared.
        auto s = app->GetState();
        if (!c.reset) {
            EXPECT_TRUE(s.account.Activated);
            EXPECT_EQ(s.Servers.size(), 1u);
            EXPECT_NE(s.Toast, "This device was signed out");
            continue;
        }
        // Nothing was connected, so the helper is not bothered.
        ASSERT_TRUE(app->waitIdle(kWait));
        EXPECT_EQ(helper->commands().size(), stopsBefore);
        EXPECT_EQ(s.Toast, "This device was signed out");
        EXPECT_FALSE(s.account.Activated);
        EXPECT_EQ(s.account.DeviceToken, "");
        EXPECT_TRUE(s.Servers.empty());
        EXPECT_EQ(s.Selected, "");
        EXPECT_EQ(s.Connection, conn::Phase::Disconnected);
        // Settings and the home address outlive the sign-out, both in memory and in the store; the
        // selection, favourites and recent places go with the account.
        EXPECT_TRUE(s.settings.AutoConnect);
        EXPECT_EQ(s.HomeIP, "198.51.100.1");
        EXPECT_EQ(app->client().token(), "");
        persisted p = decodeStore(readStore());
        EXPECT_FALSE(p.account.Activated);
        EXPECT_EQ(p.XrayUUID, "");
        EXPECT_FALSE(p.Favorites);
        EXPECT_FALSE(p.Recent);
        EXPECT_TRUE(p.settings.AutoConnect);
        EXPECT_EQ(p.HomeIP, "198.51.100.1");
    }
}

// The store holds no account here, so RefreshAll must stop before its first request and must not
// leave the refreshing flag up.
TEST_F(AppTest, SignedOutRefreshesMakeNoRequests) {
    makeApp();
    app->RefreshAll();
    EXPECT_TRUE(web.requests().empty());
    auto s = app->GetState();
    EXPECT_TRUE(s.Servers.empty());
    EXPECT_FALSE(s.RefreshingPings);
}

TEST_F(AppTest, LatencyPassKeepsBestAttemptAndEarlierValues) {
    signedInStore();
    web.route("GET", "/api/v1/servers",
              jsonAnswer(200, serversBody({{"a", "A", 0, 0, "192.0.2.1"},
                                           {"b", "B", 0, 8443, "192.0.2.2"},
                                           {"c", "C", 0, 0, "192.0.2.3"},
                                           {"d", "D", 0, 0, "192.0.2.4"}})));
    // Each address lists the results of its two attempts, with nullopt for a failed one. The lower
    // success wins: 40 and 35 give 35, a failure and 120 give 120, and two failures give no value.
    // A location with port 0 is dialled on 443, while b keeps its own 8443.
    dials = {{"192.0.2.1:443", {40, 35}},
             {"192.0.2.2:8443", {std::nullopt, 120}},
             {"192.0.2.3:443", {50, 50}},
             {"192.0.2.4:443", {std::nullopt, std::nullopt}}};
    makeApp();
    app->refreshServers();
    app->RefreshPings();
    auto pings = [&] {
        std::map<std::string, std::optional<int64_t>> m;
        for (auto& v : app->GetState().Servers) m[v.server->Code] = v.Ping;
        return m;
    };
    auto first = pings();
    EXPECT_EQ(first["a"], 35);
    EXPECT_EQ(first["b"], 120);
    EXPECT_EQ(first["c"], 50);
    EXPECT_EQ(first["d"], std::nullopt);

    // c fails this time: its earlier value stays.
    dials = {{"192.0.2.1:443", {30, 31}}};
    app->RefreshPings();
    auto second = pings();
    EXPECT_EQ(second["a"], 30);
    EXPECT_EQ(second["c"], 50);
    EXPECT_FALSE(app->GetState().RefreshingPings);
}

// The first pass is held inside its dial, so it is certain to be running when the second one is
// asked for.
TEST_F(AppTest, SecondLatencyPassReturnsAtOnce) {
    signedInStore();
    web.route("GET", "/api/v1/servers",
              jsonAnswer(200, serversBody({{"a", "A", 0, 0, "192.0.2.1"}})));
    auto opts = options();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> probes{0};
    opts.dialTCP = [&](const std::string&, int,
                       std::chrono::milliseconds) -> std::optional<std::chrono::nanoseconds> {
        // Counted before the wait, so the test can see that the probe has arrived while it is
        // still held.
        ++probes;
        std::unique_lock lock(m);
        // The wait has a limit, so a failed test ends instead of hanging.
        cv.wait_for(lock, kWait, [&] { return release; });
        return 10ms;
    };
    app = App::NewApp(opts);
    app->refreshServers();
    std::thread first([&] { app->RefreshPings(); });
    ASSERT_TRUE(eventually([&] { return probes.load() == 1; }));
    EXPECT_TRUE(app->GetState().RefreshingPings);
    app->RefreshPings();  // returns without probing
    EXPECT_EQ(probes.load(), 1);
    {
        // Set under the mutex the probe checks it with, so the wake-up cannot fall between its
        // check and its sleep.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    first.join();
    // One location gets two attempts. The second finds release already true and passes straight
    // through, so the total is 2, and none of it came from the refused pass.
    EXPECT_EQ(probes.load(), 2);
    EXPECT_FALSE(app->GetState().RefreshingPings);
}

TEST_F(AppTest, LatencyPassWithoutLocationsTogglesTheFlag) {
    signedInStore();
    makeApp();
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    // Counted after startup has settled, so its own states are not mistaken for those of the pass.
    size_t before = shell.states().size();
    app->RefreshPings();
    auto states = shell.states();
    // Even with nothing to probe, the pass publishes two states, flag up and then flag down, so a
    // listener sees it end.
    ASSERT_EQ(states.size(), before + 2);
    EXPECT_EQ(states[before]["refreshingPings"], true);
    EXPECT_EQ(states[before + 1]["refreshingPings"], false);
}

TEST(Probe, RealDialMeasuresLoopback) {
    fakes::FakeHttpServer listener;
    auto app = App::NewApp([] {
        Options o;
        // Every variable reads as empty, so the environment of the machine running the test has no
        // effect.
        o.getenv = [](std::string_view) { return std::string(); };
        return o;
    }());
    auto [ms, ok] = app->measurePing("127.0.0.1", listener.port());
    EXPECT_TRUE(ok);
    // Zero is allowed because a loopback connect can take less than a millisecond.
    EXPECT_GE(ms, 0);
    // Nothing is expected to listen on port 1; a failed dial gives -1 along with false.
    auto [ms2, ok2] = app->measurePing("127.0.0.1", 1);
    EXPECT_FALSE(ok2);
    EXPECT_EQ(ms2, -1);
}

TEST_F(AppTest, FavouritesToggleInStarOrder) {
    makeApp();
    // The second b takes the star away, so a, b, c becomes a, c. Starring b again puts it at the
    // end, not back in its old place.
    for (const char* c : {"a", "b", "c", "b"}) app->ToggleFavorite(c);
    EXPECT_EQ(app->GetState().Favorites, (std::vector<std::string>{"a", "c"}));
    app->ToggleFavorite("b");
    EXPECT_EQ(app->GetState().Favorites, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(decodeStore(readStore()).Favorites, (std::vector<std::string>{"a", "c", "b"}));
}

TEST_F(AppTest, DeleteAccount) {
    startHelper();
    signedInStore(R"(,"homeIp":"198.51.100.1")");
    web.route("DELETE", "/api/v1/me", jsonAnswer(500, R"({"detail":"try later"})"));
    makeApp();
    // A refused deletion keeps the account and sends the helper nothing.
    auto e = app->DeleteAccount();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text(), "try later");
    EXPECT_TRUE(app->GetState().account.Activated);
    EXPECT_TRUE(helper->commands().empty());

    // Deleted while connected: the tunnel goes too.
    appWithLocations({{"a", "A"}}, {});
    app->Connect("a");
    ASSERT_TRUE(app->waitIdle(kWait));
    ASSERT_EQ(app->GetState().Connection, conn::Phase::Connected);
    web.route("DELETE", "/api/v1/me", jsonAnswer(204, ""));
    EXPECT_FALSE(app->DeleteAccount().has_value());
    // The stop reaches the helper in the background, so the phase and the last command are read
    // after the wait.
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_FALSE(s.account.Activated);
    EXPECT_EQ(s.Toast, "Account deleted");
    EXPECT_EQ(s.Connection, conn::Phase::Disconnected);
    EXPECT_EQ(helper->commands().back(), "stop");
}

TEST_F(AppTest, HomeAddressRetriesWithGrowingPausesAndNeverUsesTheTunnel) {
    web.route("GET", "/ip?format=json", jsonAnswer(503, ""));
    writeStore(R"({"homeIp":"198.51.100.77"})");
    makeApp();
    app->refreshHomeIP();
    ASSERT_TRUE(app->waitIdle(kWait));
    // Five tries have four pauses between them and none after the last. When all fail, the stored
    // address stays.
    EXPECT_EQ(web.requestsTo("GET", "/ip?format=json").size(), 5u);
    EXPECT_TRUE(web.requestsTo("GET", tunnelTarget()).empty());
    EXPECT_EQ(recordedPauses(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s, 8s}));
    EXPECT_EQ(app->GetState().HomeIP, "198.51.100.77");

    web.route("GET", "/ip?format=json", jsonAnswer(200, R"({"ip":"198.51.100.2"})"));
    app->refreshHomeIP();
    ASSERT_TRUE(app->waitIdle(kWait));
    EXPECT_EQ(app->GetState().HomeIP, "198.51.100.2");
    EXPECT_EQ(decodeStore(readStore()).HomeIP, "198.51.100.2");
}

TEST(Machine, DeviceNameAndOsVersion) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tarvik-machine-XXXXXX";
    std::filesystem::path d = ::mkdtemp(tmpl);
    auto file = [&](const std::string& name, const std::string& text) {
        std::ofstream(d / name) << text;
        return (d / name).string();
    };
    struct NameCase {
        std::optional<std::string> product;
        std::string want;
    };
    // The product name is trimmed and the host added in brackets. A placeholder name, in whatever
    // case, an empty file or a missing one gives the host alone. The result is cut to 60
    // characters: 70 P's leave 60, with no room for the host.
    std::vector<NameCase> names = {
        {"ThinkPad X1\n", "ThinkPad X1 (host)"},
        {"  system product NAME ", "host"},
        {"", "host"},
        {std::nullopt, "host"},
        {std::string(70, 'P'), std::string(60, 'P')},
    };
    for (const auto& c : names) {
        std::string path = c.product ? file("product", *c.product) : (d / "missing").string();
        EXPECT_EQ(deviceName("host", path), c.want);
    }
    struct OsCase {
        std::optional<std::string> text;
        std::string want;
    };
    // Double quotes around the value are removed but single quotes stay. Without the key or the
    // file the answer is Linux, and 50 characters are cut to 40.
    std::vector<OsCase> oses = {
        {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Arch'\n", "'Arch'"},
        {"NAME=x\n", "Linux"},
        {std::nullopt, "Linux"},
        {"PRETTY_NAME=\"" + std::string(50, 'o') + "\"", std::string(40, 'o')},
    };
    for (const auto& c : oses) {
        // Each case overwrites the same file; a case without text points at a name that was never
        // created.
        std::string path = c.text ? file("os", *c.text) : (d / "missing").string();
        EXPECT_EQ(osVersion(path), c.want);
    }
    std::filesystem::remove_all(d);
}

}  // namespace
}  // namespace tarvik::app::testing

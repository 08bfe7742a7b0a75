#include <gtest/gtest.h>

#include "app/files.h"
#include "app/json_writer.h"
#include "app/state.h"
#include "tests/app/fixture.h"

namespace tarvik::app::testing {
namespace {

ServerView view(std::string code, std::string country, int64_t load = 0) {
    config::Server s;
    s.Code = std::move(code);
    s.CountryName = std::move(country);
    s.Load = load;
    return makeServerView(std::move(s));
}

// Flattens each view to "code/latency", so that one comparison covers both the order and the
// latencies merged in from the pings.
std::vector<std::string> order(const std::vector<ServerView>& v) {
    std::vector<std::string> out;
    for (const auto& s : v)
        out.push_back(s.server->Code + "/" + (s.Ping ? std::to_string(*s.Ping) : "none"));
    return out;
}

TEST(ServerViews, SortsByLatencyThenCountryAndKeepsServiceOrderOtherwise) {
    std::vector<ServerView> servers = {view("b", "B"),  view("c", "C"), view("a1", "A"),
                                       view("a2", "A"), view("x", "Z"), view("y", "Z")};
    // c and a2 tie at 12, so country A puts a2 before C's c; b follows with 40. a1, x and y have
    // no latency and come last, in the order they were given.
    Pings pings = {{"b", 40}, {"c", 12}, {"a2", 12}};
    auto v = serverViews(servers, Texts{{"x"}}, pings);
    EXPECT_EQ(order(v),
              (std::vector<std::string>{"a2/12", "c/12", "b/40", "a1/none", "x/none", "y/none"}));
    // Index 4 is x, the one favorite, in the sorted result as well as in the input list.
    EXPECT_TRUE(v[4].Favorite);
    EXPECT_FALSE(v[5].Favorite);
    // The live list is never marked.
    EXPECT_FALSE(servers[4].Favorite);
    EXPECT_TRUE(serverViews({}, std::nullopt, {}).empty());
}

TEST(Json, ViewsWrittenOnceMatchViewsWrittenEachTime) {
    config::Server s;
    s.Code = "de-\"fra";
    s.CountryName = "Germany";
    s.Tags = {"p2p"};
    s.reality.Port = 8443;
    State a, b;
    a.Servers = {makeServerView(s)};
    a.Servers[0].Ping = 12;
    b.Servers = {ServerView{std::make_shared<const config::Server>(s), 12, false, nullptr}};
    EXPECT_EQ(toJson(a), toJson(b));
    auto j = nlohmann::ordered_json::parse(toJson(a))["servers"][0];
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "country", "country_name", "city", "ip",
                                              "tags", "load", "reality", "ping", "favorite"}));
    EXPECT_EQ(j["code"], "de-\"fra");
    EXPECT_EQ(j["reality"]["port"], 8443);
}

TEST(Json, StringsAreEscapedAndInvalidUtf8Replaced) {
    std::string out;
    // The length counts bytes: seven up to \x01, one for \xff, three for U+2028, a space and two
    // for the é, 14 in all. \xff is never valid UTF-8 and becomes U+FFFD.
    appendJsonString(out, std::string("a\"b\\c\n\x01\xff\xe2\x80\xa8 é", 14));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\\ufffd\\u2028 é\"");
    EXPECT_TRUE(json::accept(out));
}

TEST_F(AppTest, FreshStartSnapshot) {
    env["APPIMAGE"] = "/opt/Tarvik.AppImage";
    makeApp();
    json s = json::parse(toJson(app->GetState()));
    EXPECT_EQ(s["version"], "0.4.3");
    EXPECT_EQ(s["connection"], "down");
    EXPECT_EQ(s["stage"], "");
    EXPECT_EQ(s["reason"], "");
    EXPECT_EQ(s["attempt"], 0);
    EXPECT_EQ(s["history"], json(std::vector<double>(60, 0.0)));
    EXPECT_EQ(s["servers"], json::array());
    EXPECT_TRUE(s["favorites"].is_null());
    EXPECT_TRUE(s["recent"].is_null());
    EXPECT_TRUE(s["devices"].is_null());
    EXPECT_EQ(s["account"],
              json({{"activated", false}, {"deviceToken", ""}, {"accountNumber", ""}}));
    EXPECT_EQ(s["isAppImage"], true);
    EXPECT_EQ(s["xrayVersion"].get<std::string>().size() >= 5, true);
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 34u);
    EXPECT_EQ(s["splitApps"], json::array());
    EXPECT_EQ(s["splitUnavailable"], "");
    for (const char* k :
         {"exitIp", "homeIp", "toast", "helperError", "updateVersion", "updateUrl", "selected"}) {
        EXPECT_EQ(s[k], "") << k;
    }
    for (const char* k : {"refreshingPings", "helperOk", "alwaysRequireVpn", "splitWhileBlocked"})
        EXPECT_EQ(s[k], false) << k;
}

TEST_F(AppTest, NoEventsBeforeStartupButStateStillChanges) {
    makeApp();
    app->toast("before");
    EXPECT_EQ(shell.eventCount(), 0u);
    EXPECT_EQ(app->GetState().Toast, "before");

    app->startup(&shell);
    app->toast("same");
    app->toast("same");
    auto states = shell.states();
    ASSERT_GE(states.size(), 2u);
    // The boot task may emit too; the last two toasts are ours.
    std::vector<int64_t> ids;
    for (auto& s : states) {
        if (s["toast"] == "same") ids.push_back(s["toastId"]);
    }
    ASSERT_GE(ids.size(), 2u);
    // The same text shown twice gets two consecutive ids, which is how a repeated toast can be
    // told from a state that was merely sent again. Other events may carry either id, so only the
    // first and last are compared.
    EXPECT_EQ(ids.back() - ids.front(), 1);
    app->waitIdle(kWait);
}

TEST_F(AppTest, StoreRoundTripOrderAndModes) {
    writeStore(
        R"({"unknown":1,"account":{"activated":true,"deviceToken":"t","accountNumber":"1 2","x":2},)"
        R"("settings":{"autoConnect":true},"recent":["b"],"xrayUuid":"u","homeIp":"198.51.100.1"})");
    ::chmod(storePath().c_str(), 0644);
    makeApp();
    EXPECT_EQ(app->client().token(), "t");
    EXPECT_TRUE(app->GetState().settings.AutoConnect);
    app->ToggleFavorite("a");
    EXPECT_EQ(readStore(),
              "{\n"
              "  \"account\": {\n"
              "    \"activated\": true,\n"
              "    \"deviceToken\": \"t\",\n"
              "    \"accountNumber\": \"1 2\"\n"
              "  },\n"
              "  \"settings\": {\n"
              "    \"autoConnect\": true,\n"
              "    \"launchAtLogin\": false,\n"
              "    \"notifications\": true,\n"
              "    \"keepInTray\": true,\n"
              "    \"shareLocalNetwork\": true,\n"
              "    \"customDns\": []\n"
              "  },\n"
              "  \"selected\": \"\",\n"
              "  \"favorites\": [\n"
              "    \"a\"\n"
              "  ],\n"
              "  \"recent\": [\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"xrayUuid\": \"u\",\n"
              "  \"homeIp\": \"198.51.100.1\"\n"
              "}");
    EXPECT_EQ(modeOf(storePath()), 0600u);
    persisted back = decodeStore(readStore());
    EXPECT_EQ(encodeStore(back), readStore());
    // Nothing but state.json is left in the directory (no temporary files).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "home/.config/tarvik"), {}),
              1);
}

TEST_F(AppTest, StoreDirectoryIsCreatedPrivate) {
    makeApp();
    // No store was written beforehand, so this save has to create the directory as well as the
    // file.
    app->Select("de");
    EXPECT_EQ(modeOf((dir / "home/.config/tarvik").string()), 0700u);
    EXPECT_EQ(modeOf(storePath()), 0600u);
    EXPECT_EQ(decodeStore(readStore()).Selected, "de");
}

TEST_F(AppTest, BrokenStoreLeavesDefaults) {
    // Text that cannot be parsed must not stop the app from being made; it starts signed out
    // instead.
    writeStore("{not json");
    makeApp();
    EXPECT_FALSE(app->GetState().account.Activated);
    EXPECT_EQ(app->client().token(), "");
}

TEST(StoreDir, FollowsXdgThenHome) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
    };
    // A relative XDG_CONFIG_HOME does not fall back to HOME: "rel" with "/h" gives plain "tarvik",
    // the same as an empty environment.
    std::vector<Case> cases = {
        {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/tarvik"},
        {{{"HOME", "/h"}}, "/h/.config/tarvik"},
        {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, "tarvik"},
        {{}, "tarvik"},
    };
    for (const auto& c : cases) {
        // An unset variable reads as an empty string, so storeDirFor cannot tell unset from empty.
        auto get = [&](std::string_view k) {
            auto it = c.env.find(std::string(k));
            return it == c.env.end() ? std::string() : it->second;
        };
        EXPECT_EQ(storeDirFor(get), c.want);
    }
}

}  // namespace
}  // namespace tarvik::app::testing

namespace tarvik::app::testing {
namespace {

// Everything the shell is asked to do happens after the main lock is released: a shell that
// reads the state from inside its callbacks would otherwise deadlock (ctest's time limit ends
// such a run).
class ReentrantShell : public Shell {
  public:
    App* app = nullptr;
    std::atomic<int> calls{0};
    void emit(std::string_view, std::string_view) override { touch(); }
    void openURL(const std::string&) override { touch(); }
    void setClipboard(const std::string&) override { touch(); }

  private:
    void touch() {
        (void)app->GetState();
        (void)app->generation();
        ++calls;
    }
};

TEST_F(AppTest, ShellIsCalledWithoutTheMainLock) {
    startHelper();
    signedInStore();
    web.route("GET", "/api/v1/me", jsonAnswer(200, R"({"account_number":"1","devices":[]})"));
    web.route("GET", "/api/v1/servers", jsonAnswer(200, serversBody({{"a", "A"}})));
    ReentrantShell reentrant;
    makeApp();
    // Must be set before startup, because the callbacks use the pointer without checking it.
    reentrant.app = app.get();
    app->startup(&reentrant);
    app->Connect("a");
    app->ToggleFavorite("a");
    app->OpenSupport();
    app->CopyText("x");
    app->SetSettings(Settings{});
    app->RefreshAll();
    app->tick();
    ASSERT_TRUE(app->waitIdle(kWait));
    app->Disconnect();
    ASSERT_TRUE(app->waitIdle(kWait));
    // Without enough callbacks the case would pass without having tested anything.
    EXPECT_GT(reentrant.calls.load(), 10);
}

}  // namespace
}  // namespace tarvik::app::testing

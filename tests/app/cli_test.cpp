/*
 * Checks the command line's parser, its help text and the JSON snapshot as plain functions, with
 * no helper or window running. parse() yields either a request or an error with a text for the
 * user; a table of argument lists covers which forms pass, and a second test pins the value of
 * --set and the wording of its errors. The last test fills a State by hand and reads back its
 * snapshot, which must carry the connection and the servers but nothing that identifies the
 * account.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvik::app::cli {
namespace {

// In a refused row only args and ok count; the other fields stay empty because the loop skips
// them.
struct ParseCase {
    std::vector<std::string> args;
    bool ok;
    Verb verb;
    std::string code;
    bool json;
};

TEST(CliParse, VerbsCodesAndRefusals) {
    // A code of auto is also what verbs without a location carry. After --connect the next word is
    // taken as the code only if it is no option, so --connect --json still means auto. --set takes
    // its value as the next word or after an equals sign.
    const ParseCase cases[] = {
        {{}, true, Verb::Window, "auto", false},
        {{"--status"}, true, Verb::Status, "auto", false},
        {{"--status", "--json"}, true, Verb::Status, "auto", true},
        {{"--json", "--locations"}, true, Verb::Locations, "auto", true},
        {{"--connect"}, true, Verb::Connect, "auto", false},
        {{"--connect", "DE"}, true, Verb::Connect, "DE", false},
        {{"--connect", "--json"}, true, Verb::Connect, "auto", true},
        {{"--disconnect"}, true, Verb::Disconnect, "auto", false},
        {{"--set", "always-require-vpn=on"}, true, Verb::Set, "auto", false},
        {{"--set=always-require-vpn=off", "--json"}, true, Verb::Set, "auto", true},
        {{"--set"}, false, {}, {}, false},
        {{"--set", "always-require-vpn"}, false, {}, {}, false},
        {{"--set", "always-require-vpn=yes"}, false, {}, {}, false},
        {{"--set", "kill-switch=on"}, false, {}, {}, false},
        {{"--set", "always-require-vpn=on", "--status"}, false, {}, {}, false},
        {{"--status", "--connect"}, false, {}, {}, false},
        {{"--json"}, false, {}, {}, false},
        {{"DE"}, false, {}, {}, false},
        {{"--status", "--json", "--json", "--json", "--json", "--json", "--json", "--json",
          "--json"},
         false,
         {},
         {},
         false},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        // This has to stop the test on a mismatch, since the lines below read a request that a
        // refusal does not hold.
        ASSERT_EQ(r.ok(), c.ok) << shown;
        if (!c.ok) continue;
        EXPECT_EQ(r->verb, c.verb) << shown;
        EXPECT_EQ(r->code, c.code) << shown;
        EXPECT_EQ(r->json, c.json) << shown;
    }
}

TEST(CliParse, SettingsTheirValuesAndTheHelp) {
    auto on = parse({"--set", "always-require-vpn=on"});
    ASSERT_TRUE(on);
    EXPECT_EQ(on->setting, Setting::AlwaysRequireVPN);
    EXPECT_TRUE(on->on);
    auto off = parse({"--set=always-require-vpn=off"});
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->on);
    EXPECT_EQ(parse({"--set", "kill-switch=on"}).error().text,
              "unknown setting kill-switch (known: always-require-vpn)");
    EXPECT_EQ(parse({"--set", "always-require-vpn=1"}).error().text,
              "always-require-vpn: on or off");
    // Every command and option has one line of the help, with what it does on that line.
    std::string help = usage();
    for (const char* word :
         {"--status", "--connect [CODE|auto]", "--disconnect", "--locations",
          "--set always-require-vpn=on|off", "--split list", "--split add PATH",
          "--split remove PATH", "--exclude -- COMMAND [ARGS...]", "--help, -h", "--json"}) {
        size_t at = help.find(std::string("  ") + word + " ");
        ASSERT_NE(at, std::string::npos) << word;
        std::string line = help.substr(at, help.find('\n', at) - at);
        // The line includes two leading spaces and one space after the word. For --json, 6
        // characters long, it needs at least 27, which leaves 18 or more for padding and
        // description.
        EXPECT_GT(line.size(), std::string(word).size() + 20) << line;
    }
    EXPECT_NE(help.find("Exit codes"), std::string::npos);
}

TEST(CliSnapshot, CarriesTheConnectionButNoAccount) {
    State s;
    s.account.Activated = true;
    s.account.AccountNumber = "1234567890123456";
    s.account.DeviceToken = "secret-token";
    s.Connection = conn::Phase::Connected;
    s.Selected = "DE";
    s.ExitIP = "198.18.1.2";
    config::Server de;
    de.Code = "DE";
    de.CountryName = "Germany";
    de.City = "Frankfurt";
    s.Servers.push_back(makeServerView(de));
    std::string text = controlSnapshot(s);
    // The whole text is searched, so the number is caught under whatever key it might appear.
    EXPECT_EQ(text.find("1234567890123456"), std::string::npos);
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["connection"], "up");
    EXPECT_EQ(j["location"], "DE");
    EXPECT_EQ(j["exitIp"], "198.18.1.2");
    ASSERT_EQ(j["servers"].size(), 1u);
    EXPECT_EQ(j["servers"][0]["country_name"], "Germany");
    // No latency was given for this server, and the snapshot says null instead of 0.
    EXPECT_TRUE(j["servers"][0]["ping"].is_null());
    EXPECT_EQ(j["alwaysRequireVpn"], false);
}

}  // namespace
}  // namespace tarvik::app::cli

#include "app/cli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvik::app::cli {
namespace {

struct ParseCase {
    std::vector<std::string> args;
    bool ok;
    Verb verb;
    std::string code;
    bool json;
};

TEST(CliParse, VerbsCodesAndRefusals) {
    const ParseCase cases[] = {
        {{}, true, Verb::Window, "auto", false},
        {{"--status"}, true, Verb::Status, "auto", false},
        {{"--status", "--json"}, true, Verb::Status, "auto", true},
        {{"--json", "--locations"}, true, Verb::Locations, "auto", true},
        {{"--connect"}, true, Verb::Connect, "auto", false},
        {{"--connect", "DE"}, true, Verb::Connect, "DE", false},
        {{"--connect", "--json"}, true, Verb::Connect, "auto", true},
        {{"--disconnect"}, true, Verb::Disconnect, "auto", false},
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
        ASSERT_EQ(r.ok(), c.ok) << shown;
        if (!c.ok) continue;
        EXPECT_EQ(r->verb, c.verb) << shown;
        EXPECT_EQ(r->code, c.code) << shown;
        EXPECT_EQ(r->json, c.json) << shown;
    }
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
    EXPECT_EQ(text.find("1234567890123456"), std::string::npos);
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["connection"], "up");
    EXPECT_EQ(j["location"], "DE");
    EXPECT_EQ(j["exitIp"], "198.18.1.2");
    ASSERT_EQ(j["servers"].size(), 1u);
    EXPECT_EQ(j["servers"][0]["country_name"], "Germany");
    EXPECT_TRUE(j["servers"][0]["ping"].is_null());
}

}  // namespace
}  // namespace tarvik::app::cli

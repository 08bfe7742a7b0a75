/*
 * Feeds raw JSON text to the decoders of the account answer and the server list, then checks the
 * records or the exact error text that comes back. No network is involved. Tolerated input
 * (unknown members, nulls, odd platform names) is kept apart from wrong types, which must fail the
 * whole answer.
 */
#include "api/records.h"

#include <gtest/gtest.h>

namespace tarvik::api {
namespace {

TEST(Records, MeKeepsNullsAbsentAndIgnoresUnknownMembers) {
    auto r = decodeMe(R"({"account_number":"1234 5678","extra":1,"devices":[
        {"id":3,"platform":"linux","name":null,"last_seen":"2024-05-01T10:00:00Z","this":true},
        {"id":4,"platform":"beos"}]})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->Devices.size(), 2u);
    EXPECT_FALSE(r->Devices[0].Name);
    EXPECT_EQ(r->Devices[0].LastSeen, "2024-05-01T10:00:00Z");
    EXPECT_TRUE(r->Devices[0].This);
    EXPECT_EQ(r->Devices[1].Platform, "beos");
    EXPECT_FALSE(r->Devices[1].This);
}

TEST(Records, WrongTypesAreErrorsNamingTheMember) {
    struct Case {
        std::string body, text;
    };
    // The text gives the path to the bad member, with array indexes from 0. A fault in the root
    // itself has no path.
    std::vector<Case> cases = {
        {R"({"devices":[{"id":"x"}]})", "decoding the answer: devices[0].id: expected an integer"},
        {R"({"devices":{}})", "decoding the answer: devices: expected an array"},
        {R"([1,2])", "decoding the answer: expected a JSON object"},
        {R"({"account_number":"1"} trailing)", "decoding the answer: invalid JSON"},
    };
    for (const auto& tc : cases) {
        auto r = decodeMe(tc.body);
        ASSERT_FALSE(r.ok()) << tc.body;
        EXPECT_EQ(r.error().text(), tc.text);
    }
    auto s = decodeServers(R"({"servers":[{"code":"a"},{"code":"b","reality":{"port":"x"}}]})");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(),
              "decoding the answer: servers[1]: reality.port: expected an integer");
}

TEST(Records, ServersKeepServiceOrder) {
    auto r = decodeServers(
        R"({"servers":[{"code":"z","load":5,"reality":{"port":8443}},{"code":"a"}]})");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->Servers.size(), 2u);
    EXPECT_EQ(r->Servers[0].Code, "z");
    EXPECT_EQ(r->Servers[0].reality.Port, 8443);
    EXPECT_EQ(r->Servers[1].Code, "a");
    // A bare null decodes without error, so an answer with no list is not a failure.
    EXPECT_TRUE(decodeServers("null").ok());
}

}  // namespace
}  // namespace tarvik::api

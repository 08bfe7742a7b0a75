#include "helper/protocol.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvik::helper {
namespace {

TEST(Protocol, DecodesRequests) {
    struct Case {
        std::string line;
        std::string cmd, config, serverIP;
    };
    const std::vector<Case> cases = {
        {R"({"cmd":"status"})", "status", "", ""},
        {R"( { "cmd" : "stop" } )", "stop", "", ""},
        {R"({"cmd":"start","config":"{\"log\":{}}","server_ip":"203.0.113.7"})", "start",
         R"({"log":{}})", "203.0.113.7"},
        // Keys match without regard to case; the long s folds to s.
        {R"({"CMD":"status"})", "status", "", ""},
        {R"({"Cmd":"start","CONFIG":"c","Server_IP":"ip"})", "start", "c", "ip"},
        {"{\"\xC5\xBF"
         R"(erver_ip":"ip"})",
         "", "", "ip"},
        {R"({"cmd_":"x","server-ip":"y"})", "", "", ""},
        // A repeated key takes its last value in document order, whatever its case.
        {R"({"cmd":"a","cmd":"b"})", "b", "", ""},
        {R"({"cmd":"a","CMD":"b"})", "b", "", ""},
        {R"({"CMD":"b","cmd":"a"})", "a", "", ""},
        // null leaves a field as it is.
        {R"({"cmd":null})", "", "", ""},
        {R"({"cmd":"stop","cmd":null})", "stop", "", ""},
        {"null", "", "", ""},
        {"{}", "", "", ""},
        // Unknown keys are skipped with any value, including known keys nested inside them.
        {R"({"x":{"cmd":"start","y":[1,{"cmd":2}]},"cmd":"version","n":-1.5e3,"b":true,"z":null})",
         "version", "", ""},
        {R"({"cmd":"\u0073tatus\n"})", "status\n", "", ""},
        // Invalid UTF-8 in a string reads as U+FFFD.
        {"{\"cmd\":\"a\xFF"
         "b\"}",
         "a\xEF\xBF\xBD"
         "b",
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto req = helperproto::decodeRequest(c.line);
        ASSERT_TRUE(req.has_value());
        EXPECT_EQ(req->cmd, c.cmd);
        EXPECT_EQ(req->config, c.config);
        EXPECT_EQ(req->serverIP, c.serverIP);
    }
}

TEST(Protocol, RejectsBadRequests) {
    const std::vector<std::string> lines = {
        "",
        " ",
        "[]",
        R"([{"cmd":"status"}])",
        "1",
        R"("status")",
        "true",
        "nul",
        "{",
        R"({"cmd":"status",})",
        R"({'cmd':'status'})",
        R"({"cmd":"status"} x)",
        R"({"cmd":"status"}{})",
        R"({"cmd":"status"}null)",
        R"({"cmd":1})",
        R"({"cmd":true})",
        R"({"CMD":false})",
        R"({"config":{"log":{}}})",
        R"({"server_ip":["203.0.113.7"]})",
        R"({"cmd":1,"cmd":"status"})",
        R"({"cmd":"status","cmd":2})",
        "{\"cmd\":\"st\tatus\"}",  // raw control character in a string
        "\xFF",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(helperproto::decodeRequest(line).has_value());
    }
}

TEST(Protocol, EncodesKeysInOrderAndLeavesOutEmptyTexts) {
    EXPECT_EQ(helperproto::encodeResponse(helperproto::helperResp{}),
              R"({"ok":false,"running":false,"up":0,"down":0})"
              "\n");

    helperproto::helperResp full;
    full.ok = true;
    full.error = "e";
    full.running = true;
    full.serverIP = "203.0.113.7";
    full.since = "2024-05-01T10:20:30Z";
    full.up = INT64_MAX;
    full.down = -1;
    full.version = "0.1.0";
    full.xray = "1.2.3";
    EXPECT_EQ(helperproto::encodeResponse(full),
              R"({"ok":true,"error":"e","running":true,"server_ip":"203.0.113.7",)"
              R"("since":"2024-05-01T10:20:30Z","up":9223372036854775807,"down":-1,)"
              R"("version":"0.1.0","xray":"1.2.3"})"
              "\n");
}

TEST(Protocol, EscapesStrings) {
    helperproto::helperResp r;
    r.error =
        std::string("<a & b> \"q\" \\ \n\r\t\b\f\x01\x1f\x7f é \xE2\x80\xA8\xE2\x80\xA9 \xFF\xC3");
    std::string line = helperproto::encodeResponse(r);
    EXPECT_EQ(line, R"({"ok":false,"error":"\u003ca \u0026 b\u003e \"q\" \\ \n\r\t\b\f\u0001\u001f)"
                    "\x7f \xC3\xA9 "
                    R"(\u2028\u2029 \ufffd\ufffd","running":false,"up":0,"down":0})"
                    "\n");
    // Whatever we escape, a standard reader gets the text back (bad bytes as U+FFFD).
    auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["error"].get<std::string>(),
              r.error.substr(0, 33) + "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarvik::helper

// The helper runs only the product's own document: what the desktop program builds passes, and
// every change a hostile local client could make to it is refused by member path.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/tunnel_document.h"
#include "helper/server_address.h"

namespace tarvik::helper {
namespace {

using ordered = nlohmann::ordered_json;
// An address from a block reserved for documentation. The document names it, and a test that
// expects a pass gives it again as the server argument, because the two have to agree.
constexpr char kServer[] = "203.0.113.7";

// Builds the text with the desktop program's own function, so the edits in the tests start from a
// document that passes. Port 0 leaves the choice to XrayConfig; the first test expects 443 for it.
std::string productDocument(int64_t port = 0) {
    config::Server s;
    s.IP = kServer;
    s.reality.Port = port;
    s.reality.PublicKey = "pk";
    s.reality.ShortID = "0123";
    s.reality.SNI = "front.example";
    return config::XrayConfig("2f6b0d5e-0000-4000-8000-000000000001", s);
}

TEST(DocumentPolicy, WhatTheDesktopProgramBuildsPasses) {
    for (int64_t port : {0, 8443}) {
        auto settings = tunnelSettingsFrom(productDocument(port), kServer);
        // Fatal, because settings is dereferenced from here on.
        ASSERT_TRUE(settings.ok()) << settings.error().text;
        EXPECT_EQ(settings->serverAddress, kServer);
        EXPECT_EQ(settings->serverPort, port == 0 ? 443 : port);
        EXPECT_EQ(settings->userId, "2f6b0d5e-0000-4000-8000-000000000001");
        EXPECT_EQ(settings->flow, config::kDefaultFlow);
        EXPECT_EQ(settings->fingerprint, config::kDefaultFingerprint);
        EXPECT_EQ(settings->publicKey, "pk");
        EXPECT_EQ(settings->shortId, "0123");
        EXPECT_EQ(settings->serverName, "front.example");
        // Nothing of the document is lost on the way: written again, it is the same bytes.
        EXPECT_EQ(config::documentText(*settings), productDocument(port));
    }
}

// The free values are read by type: text where text belongs, the port as an integer in range.
TEST(DocumentPolicy, FreeValuesOfAnotherTypeAreRefused) {
    // Each value is put at its path and must be refused at that same path. 443.0 equals a good
    // port but is a float, 65536 is one above the range, and true must not pass as 1.
    const std::pair<const char*, ordered> cases[] = {
        {"outbounds[0].settings.vnext[0].users[0].id", 7},
        {"outbounds[0].settings.vnext[0].users[0].flow", nullptr},
        {"outbounds[0].streamSettings.realitySettings.publicKey", ordered::array()},
        {"outbounds[0].settings.vnext[0].port", 443.0},
        {"outbounds[0].settings.vnext[0].port", 65536},
        {"outbounds[0].settings.vnext[0].port", -1},
        {"outbounds[0].settings.vnext[0].port", true},
    };
    for (const auto& [path, value] : cases) {
        SCOPED_TRACE(path + (" = " + value.dump()));
        ordered doc = ordered::parse(productDocument());
        ordered* at = &doc;
        std::string_view rest = path;
        // Walks the path one dotted part at a time and leaves at on the member to change. For
        // outbounds[0].settings the first part gives the key outbounds and then element 0, the
        // second the key settings; with no dot left, rest becomes empty and the loop ends.
        while (!rest.empty()) {
            size_t dot = rest.find('.');
            std::string_view part = rest.substr(0, dot);
            rest = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
            // Index 0 is the one index understood, and its three characters are cut off to get the
            // key. A path with [1] would be looked up as a key with the brackets in it.
            bool indexed = part.ends_with("[0]");
            // On an object, operator[] adds a missing key instead of failing, so a misspelt path
            // would grow the document by a new member and test something else.
            at = &(*at)[std::string(indexed ? part.substr(0, part.size() - 3) : part)];
            if (indexed) at = &(*at)[0];
        }
        *at = value;
        auto got = tunnelSettingsFrom(doc.dump(), kServer);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text, std::string("config: not allowed: ") + path);
    }
}

TEST(DocumentPolicy, HostileChangesAreRefusedByPath) {
    using Edit = std::function<void(ordered&)>;
    struct Case {
        const char* what;
        Edit edit;
        const char* path;
    };
    // An element too many is named by its index, so a third inbound is inbounds[2]; a missing
    // member is named where it should have been, as listen is. Swapping the outbounds changes
    // both, and the first one is reported.
    const Case cases[] = {
        {"inbound without listen", [](ordered& d) { d["inbounds"][0].erase("listen"); },
         "inbounds[0].listen"},
        {"inbound on every interface", [](ordered& d) { d["inbounds"][1]["listen"] = "0.0.0.0"; },
         "inbounds[1].listen"},
        {"another port", [](ordered& d) { d["inbounds"][0]["port"] = 1090; }, "inbounds[0].port"},
        {"a third inbound", [](ordered& d) { d["inbounds"].push_back(d["inbounds"][0]); },
         "inbounds[2]"},
        {"freedom first", [](ordered& d) { std::swap(d["outbounds"][0], d["outbounds"][1]); },
         "outbounds[0].protocol"},
        {"another server",
         [](ordered& d) { d["outbounds"][0]["settings"]["vnext"][0]["address"] = "198.51.100.1"; },
         "outbounds[0].settings.vnext[0].address"},
        {"a chosen mark",
         [](ordered& d) {
             // The doubled braces make an object with one member, mark. The refusal names sockopt
             // itself, not sockopt.mark.
             d["outbounds"][0]["streamSettings"]["sockopt"] = {{"mark", 1}};
         },
         "outbounds[0].streamSettings.sockopt"},
        {"a second user",
         [](ordered& d) {
             // A reference, so that the push changes the document itself; plain auto would copy
             // the array and leave the document as it was.
             auto& users = d["outbounds"][0]["settings"]["vnext"][0]["users"];
             users.push_back(users[0]);
         },
         "outbounds[0].settings.vnext[0].users[1]"},
        {"no REALITY", [](ordered& d) { d["outbounds"][0]["streamSettings"]["security"] = "none"; },
         "outbounds[0].streamSettings.security"},
        {"routing rules",
         [](ordered& d) {
             // The rule list is empty, and the member is refused all the same.
             d["routing"] = {{"rules", ordered::array()}};
         },
         "routing"},
        {"a port of zero",
         [](ordered& d) { d["outbounds"][0]["settings"]["vnext"][0]["port"] = 0; },
         "outbounds[0].settings.vnext[0].port"},
        {"a port as text",
         [](ordered& d) { d["outbounds"][0]["settings"]["vnext"][0]["port"] = "443"; },
         "outbounds[0].settings.vnext[0].port"},
        {"freedom with settings",
         [](ordered& d) {
             d["outbounds"][1]["settings"] = {{"redirect", "127.0.0.1:22"}};
         },
         "outbounds[1].settings"},
        {"not an object", [](ordered& d) { d = ordered::array(); }, "document"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Parsed afresh for each case, so that one edit cannot hide the effect of the next.
        ordered doc = ordered::parse(productDocument());
        c.edit(doc);
        auto got = tunnelSettingsFrom(doc.dump(), kServer);
        ASSERT_FALSE(got.ok());
        // Comparing the whole text pins the reason as well as the refusal: a document turned down
        // for some other member fails here.
        EXPECT_EQ(got.error().text, std::string("config: not allowed: ") + c.path);
    }
}

TEST(DocumentPolicy, TheServerMustBeSomewhereTheCoreCanGo) {
    const std::pair<const char*, const char*> cases[] = {
        // Fine: public, documentation and private addresses, the edges of refused ranges.
        {"203.0.113.7", ""},
        {"198.18.0.1", ""},
        {"10.0.0.1", ""},
        {"192.168.1.1", ""},
        {"1.0.0.0", ""},
        {"126.255.255.255", ""},
        {"10.66.1.1", ""},
        {"10.65.255.255", ""},
        {"223.255.255.255", ""},
        {"169.253.255.255", ""},
        // Refused, named.
        {"0.0.0.0", "server_ip: not allowed: 0.0.0.0 (unspecified)"},
        {"0.1.2.3", "server_ip: not allowed: 0.1.2.3 (unspecified)"},
        {"127.0.0.1", "server_ip: not allowed: 127.0.0.1 (loopback)"},
        {"127.255.255.254", "server_ip: not allowed: 127.255.255.254 (loopback)"},
        {"169.254.169.254", "server_ip: not allowed: 169.254.169.254 (link-local)"},
        {"224.0.0.1", "server_ip: not allowed: 224.0.0.1 (multicast)"},
        {"239.255.255.255", "server_ip: not allowed: 239.255.255.255 (multicast)"},
        {"240.0.0.1", "server_ip: not allowed: 240.0.0.1 (reserved)"},
        {"255.255.255.255", "server_ip: not allowed: 255.255.255.255 (broadcast)"},
        {"10.66.0.0", "server_ip: not allowed: 10.66.0.0 (the tunnel's own subnet)"},
        {"10.66.0.1", "server_ip: not allowed: 10.66.0.1 (the tunnel's own subnet)"},
        {"10.66.0.2", "server_ip: not allowed: 10.66.0.2 (the tunnel's own subnet)"},
        {"10.66.0.255", "server_ip: not allowed: 10.66.0.255 (the tunnel's own subnet)"},
        // Not a dotted quad in canonical form: what the core, ip and nft would each read
        // differently, or not at all.
        {"", "server_ip: not an IPv4 address"},
        {"127.1", "server_ip: not an IPv4 address"},
        {"0x7f.0.0.1", "server_ip: not an IPv4 address"},
        {"010.0.0.1", "server_ip: not an IPv4 address"},
        {" 203.0.113.7", "server_ip: not an IPv4 address"},
        {"203.0.113.7 ", "server_ip: not an IPv4 address"},
        {"203.0.113.256", "server_ip: not an IPv4 address"},
        {"::1", "server_ip: not an IPv4 address"},
        {"::ffff:127.0.0.1", "server_ip: not an IPv4 address"},
        {"server.example", "server_ip: not an IPv4 address"},
    };
    for (const auto& [ip, error] : cases) {
        SCOPED_TRACE(ip);
        auto err = checkServerAddress(ip);
        EXPECT_EQ(err ? err->text : "", error);
    }
    // With a NUL inside, the check must not stop at it.
    EXPECT_TRUE(checkServerAddress(std::string_view("203.0.113.7\0x", 13)).has_value());
    // The document is not even read when the address is refused.
    EXPECT_EQ(tunnelSettingsFrom("{not json", "127.0.0.1").error().text,
              "server_ip: not allowed: 127.0.0.1 (loopback)");
}

TEST(DocumentPolicy, OnlyTheLogLevelTheProgramSends) {
    // Warning with a capital and warning with a trailing space are here because the level must
    // match as it stands, without folding case or trimming.
    for (const char* level : {"debug", "info", "error", "none", "", "Warning", "warning "}) {
        SCOPED_TRACE(level);
        ordered doc = ordered::parse(productDocument());
        doc["log"]["loglevel"] = level;
        auto got = tunnelSettingsFrom(doc.dump(), kServer);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text, "config: not allowed: log.loglevel");
    }
    // The unedited document is the control: it carries kCoreLogLevel and passes, so the refusals
    // above come from the level alone.
    ordered doc = ordered::parse(productDocument());
    EXPECT_EQ(doc["log"]["loglevel"], std::string(config::kCoreLogLevel));
    EXPECT_TRUE(tunnelSettingsFrom(doc.dump(), kServer).ok());
}

TEST(DocumentPolicy, TheServerMustBeTheOneNamed) {
    auto got = tunnelSettingsFrom(productDocument(), "198.51.100.1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "config: not allowed: outbounds[0].settings.vnext[0].address");
    // With an allowed address the broken text is reported as not JSON, while with a refused one
    // the address error comes first. The order is address, then parsing, then the members.
    EXPECT_EQ(tunnelSettingsFrom("{not json", kServer).error().text, "config: not JSON");
}

}  // namespace
}  // namespace tarvik::helper

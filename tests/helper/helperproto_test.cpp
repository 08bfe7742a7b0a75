// The shared protocol module: what one end writes, the other reads back unchanged.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "helperproto/command.h"
#include "helperproto/escape.h"
#include "helperproto/reply.h"
#include "helperproto/request.h"

namespace tarvik::helperproto {
namespace {

// Texts that exercise every escaping rule, and what a reader gets back from each.
struct Text {
    // The two differ in one row only: text that is not valid UTF-8 cannot come back as it was, so
    // each bad byte is read as U+FFFD. In "bad \xFF\xC3 end", 0xFF can start no sequence and 0xC3
    // is followed by a blank instead of a continuation byte, which gives two replacements of three
    // bytes each.
    std::string sent, read;
};
const std::vector<Text> kTexts = {
    {"", ""},
    {"plain 203.0.113.7", "plain 203.0.113.7"},
    {"<a & b> \"q\" \\ \n\r\t\b\f\x01\x1f\x7f", "<a & b> \"q\" \\ \n\r\t\b\f\x01\x1f\x7f"},
    {"\xC3\xA9 \xE2\x80\xA8\xE2\x80\xA9 \xF0\x9F\x98\x80",
     "\xC3\xA9 \xE2\x80\xA8\xE2\x80\xA9 \xF0\x9F\x98\x80"},
    {"bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
    {"{\"log\":{}}", "{\"log\":{}}"},
};

TEST(HelperProto, RequestsSurviveTheWire) {
    for (const auto& t : kTexts) {
        SCOPED_TRACE(t.sent);
        // The two texts land in config and serverIP, so one row tests four members at once
        // together with the line below.
        helperReq req = forCommand(Command::Start, t.sent, t.sent);
        req.localNetwork = req.dns = t.sent;
        std::string line = encodeRequest(req);
        ASSERT_EQ(line.back(), '\n');
        // The newline ends a message, so one inside a text has to travel escaped; a raw one would
        // cut the request in two.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
        // The decoder is handed the line without its newline, as a reader that splits on newlines
        // would pass it.
        auto back = decodeRequest(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(back->cmd, "start");
        EXPECT_EQ(back->config, t.read);
        EXPECT_EQ(back->serverIP, t.read);
        EXPECT_EQ(back->localNetwork, t.read);
        EXPECT_EQ(back->dns, t.read);
    }
    // The network settings at their defaults leave the line as it always was.
    EXPECT_EQ(encodeRequest(forCommand(Command::Start, "{}", "192.0.2.1")),
              "{\"cmd\":\"start\",\"config\":\"{}\",\"server_ip\":\"192.0.2.1\"}\n");
}

TEST(HelperProto, RepliesSurviveTheWire) {
    for (const auto& t : kTexts) {
        SCOPED_TRACE(t.sent);
        // Designated initializers must stand in the order the members are declared, so a new
        // member goes in at its own place.
        helperResp r{.ok = true,
                     .error = t.sent,
                     .running = true,
                     .blocked = true,
                     .serverIP = t.sent,
                     .since = "2024-05-01T10:20:30Z",
                     .up = INT64_MAX,
                     .down = 1,
                     .netChanges = 42,
                     .version = t.sent,
                     .xray = "1.2.3"};
        std::string line = encodeResponse(r);
        // The reply keeps its newline when it is decoded below, unlike the request above:
        // decodeResponse accepts the trailing newline.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
        EXPECT_EQ(line.find_first_of("<>&"), std::string::npos) << "HTML-safe";
        auto back = decodeResponse(line);
        ASSERT_TRUE(back.ok()) << back.error().text;
        // back->ok is the reply's own flag, while back.ok() above only says that the decoding
        // worked.
        EXPECT_TRUE(back->ok && back->running && back->blocked);
        EXPECT_EQ(back->error, t.read);
        EXPECT_EQ(back->serverIP, t.read);
        EXPECT_EQ(back->since, r.since);
        // The largest 64-bit value shows that the counters stay integers all the way; a detour
        // through a double would round it.
        EXPECT_EQ(back->up, INT64_MAX);
        EXPECT_EQ(back->down, 1);
        EXPECT_EQ(back->netChanges, 42);
        EXPECT_EQ(back->version, t.read);
        EXPECT_EQ(back->xray, "1.2.3");
    }
}

// The network change count sits after the traffic figures, and only when there were any.
TEST(HelperProto, NetChangesFollowTheTrafficWhenSet) {
    // netChanges is still unset here, and the first expected text has no net_changes at all rather
    // than a zero.
    helperResp r;
    r.ok = r.running = true;
    r.up = 5;
    r.down = 6;
    r.version = "0.1.0";
    EXPECT_EQ(encodeResponse(r), R"({"ok":true,"running":true,"up":5,"down":6,"version":"0.1.0"})"
                                 "\n");
    r.netChanges = 3;
    EXPECT_EQ(encodeResponse(r),
              R"({"ok":true,"running":true,"up":5,"down":6,"net_changes":3,"version":"0.1.0"})"
              "\n");
    // A number sent as a text is refused, not converted, and the error names the member at fault.
    auto wrong = decodeResponse(R"({"ok":true,"net_changes":"3"})");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().text, "helper answer: net_changes: expected an integer");
}

// The split commands' members travel as texts both ways, and the reply's list keeps its order,
// with "desktop" only where there is one; a list in any other shape is refused whole.
TEST(HelperProto, SplitMembersSurviveTheWire) {
    // Only the command is given, so config and server_ip stay empty and are left out of the
    // expected line.
    helperReq req = forCommand(Command::SplitAdd);
    req.path = "/opt/My App/bin/app";
    req.desktop = "org.example.App.desktop";
    req.whileBlocked = "on";
    req.pid = "4242";
    std::string line = encodeRequest(req);
    EXPECT_EQ(line, R"({"cmd":"split_add","path":"/opt/My App/bin/app",)"
                    R"("desktop":"org.example.App.desktop","while_blocked":"on","pid":"4242"})"
                    "\n");
    auto back = decodeRequest(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->path, req.path);
    EXPECT_EQ(back->desktop, req.desktop);
    EXPECT_EQ(back->whileBlocked, "on");
    EXPECT_EQ(back->pid, "4242");

    helperResp r;
    r.ok = true;
    // The paths are deliberately not in alphabetical order, so a sorted list would fail. The first
    // carries characters that need HTML escaping, and the second has no desktop name, so its
    // object holds the path alone.
    r.splitApps = {{"/usr/bin/b <x>", "b.desktop"}, {"/usr/bin/a", ""}};
    r.splitWhileBlocked = true;
    std::string out = encodeResponse(r);
    EXPECT_EQ(out,
              R"({"ok":true,"running":false,"up":0,"down":0,"split_apps":[)"
              R"({"path":"/usr/bin/b \u003cx\u003e","desktop":"b.desktop"},{"path":"/usr/bin/a"}],)"
              R"("split_while_blocked":true})"
              "\n");
    auto got = decodeResponse(out);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->splitApps, r.splitApps);
    EXPECT_TRUE(got->splitWhileBlocked);

    // In turn: an object in place of the list, a bare text as an entry, an entry without its path,
    // and a desktop name that is a number.
    for (std::string_view bad : {R"({"split_apps":{}})", R"({"split_apps":["/usr/bin/a"]})",
                                 R"({"split_apps":[{"desktop":"a.desktop"}]})",
                                 R"({"split_apps":[{"path":"/a","desktop":7}]})"}) {
        auto refused = decodeResponse(bad);
        EXPECT_FALSE(refused.ok()) << bad;
    }
}

TEST(HelperProto, CommandsByWireName) {
    // The list is kept by hand: a command added to the enum is tested only once it is added here
    // too.
    for (auto c : {Command::Start, Command::Stop, Command::Status, Command::Version,
                   Command::Lockdown, Command::SplitList, Command::SplitAdd, Command::SplitRemove,
                   Command::SplitWhileBlocked, Command::Exclude}) {
        EXPECT_EQ(parseCommand(wireName(c)), c) << wireName(c);
    }
    EXPECT_EQ(wireName(Command::Status), "status");
    // Names match exactly: no empty name, other case, trailing blank or newline, or mere prefix is
    // accepted.
    for (std::string_view bad : {"", "START", "status ", "statu", "status\n"}) {
        EXPECT_FALSE(parseCommand(bad).has_value()) << bad;
    }
}

// The two escapings differ only where the reply's embedding in HTML needs it.
TEST(HelperProto, EscapingStyles) {
    struct Case {
        std::string in, minimal, htmlSafe;
    };
    for (const auto& c : std::vector<Case>{
             {"<&>", R"("<&>")", R"("\u003c\u0026\u003e")"},
             {"\b\f", R"("\u0008\u000c")", R"("\b\f")"},
             {"\x01\n\xE2\x80\xA8\xFF", R"("\u0001\n\u2028\ufffd")", R"("\u0001\n\u2028\ufffd")"},
         }) {
        // appendJsonString adds to what the string already holds, quotes included, so each case
        // starts with empty ones.
        std::string minimal, html;
        appendJsonString(minimal, c.in, Escaping::Minimal);
        appendJsonString(html, c.in, Escaping::HtmlSafe);
        EXPECT_EQ(minimal, c.minimal);
        EXPECT_EQ(html, c.htmlSafe);
    }
}

}  // namespace
}  // namespace tarvik::helperproto

/*
 * Checks the helper's command line parser, which turns an argument list into either Options to run
 * with or an Exit holding a code and the text to print. Each test calls parse directly and looks
 * at which of the two came back before reading its fields. The PKEXEC_UID value is passed as a
 * second argument, so no test has to change the environment. Complaints are compared as whole
 * texts together with usage(), so a changed wording shows up here.
 */
#include "helper/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik::helper::cli {
namespace {

struct Case {
    std::vector<std::string_view> args;
    std::string socket;
    bool once;
};

TEST(Cli, AcceptedForms) {
    const std::string def(kDefaultSocket);
    // One dash and two are equal, and a value follows either as the next argument or after "=".
    // Only the first "=" separates, so -socket=x=y gives the value x=y. A switch such as --once
    // takes a value only through "=", which is why "run" after it counts as the first non-option.
    const std::vector<Case> cases = {
        {{}, def, false},
        {{"--socket", "/tmp/a.sock"}, "/tmp/a.sock", false},
        {{"-socket", "/tmp/a.sock"}, "/tmp/a.sock", false},
        {{"--socket=/tmp/b.sock", "--once"}, "/tmp/b.sock", true},
        {{"-socket=x=y"}, "x=y", false},
        {{"--socket", "--once"},
         "--once",
         false},  // the next argument is the value, whatever it is
        {{"-once"}, def, true},
        {{"--once=true"}, def, true},
        {{"--once=1"}, def, true},
        {{"--once=t"}, def, true},
        {{"--once=TRUE"}, def, true},
        {{"--once=True"}, def, true},
        {{"--once=F"}, def, false},
        {{"--once", "--once=false"}, def, false},  // the last one counts
        {{"--once=0", "-once"}, def, true},
        // Parsing stops at the first non-option; the rest is ignored, even if malformed.
        {{"--once", "run", "--bogus"}, def, true},
        {{"-", "--once"}, def, false},
        {{"--", "--once"}, def, false},
        {{"--socket", "/s", "--", "--help"}, "/s", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto parsed = parse(c.args);
        // The message reads the Exit only when the assertion fails, which is when the variant
        // holds one; on success std::get<Exit> would throw.
        ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<Exit>(parsed).text;
        const auto& opts = std::get<Options>(parsed);
        EXPECT_EQ(opts.socket, c.socket);
        EXPECT_EQ(opts.once, c.once);
    }
}

TEST(Cli, PkexecIsWhateverSetPkexecUidSaysWithOrWithoutOnce) {
    struct PkexecCase {
        std::vector<std::string_view> args;
        const char* pkexecUid;
        bool pkexec;
    };
    // A null pointer stands for an unset variable and "" for one that is set but empty. Only the
    // null rows expect pkexec to be false.
    const std::vector<PkexecCase> cases = {
        {{}, nullptr, false},
        {{"--once"}, nullptr, false},
        {{}, "1000", true},
        {{"--once"}, "1000", true},
        {{"--socket", "/x/y.sock"}, "", true},     // malformed values still say pkexec ran us
        {{"--socket", "/x/y.sock"}, "abc", true},  // (who is admitted is decided elsewhere)
    };
    for (const auto& c : cases) {
        // The null check is needed because appending a null char pointer to a std::string is
        // undefined.
        SCOPED_TRACE(testing::PrintToString(c.args) +
                     " PKEXEC_UID=" + (c.pkexecUid ? c.pkexecUid : "(unset)"));
        auto parsed = parse(c.args, c.pkexecUid);
        ASSERT_TRUE(std::holds_alternative<Options>(parsed));
        EXPECT_EQ(std::get<Options>(parsed).pkexec, c.pkexec);
    }
}

TEST(Cli, SplitGroupForTests) {
    // Without the option the plain group name applies; a test can pass a suffixed name to get a
    // group of its own.
    EXPECT_EQ(std::get<Options>(parse({})).splitGroup, "tarvik-split");
    auto parsed = parse({"--split-group", "tarvik-split-t42"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    EXPECT_EQ(std::get<Options>(parsed).splitGroup, "tarvik-split-t42");
}

TEST(Cli, HandoffUnlessTheSocksHopIsAsked) {
    EXPECT_TRUE(std::get<Options>(parse({})).tcpHandoff);
    EXPECT_FALSE(std::get<Options>(parse({"--socks-hop"})).tcpHandoff);
    // The switch refuses "yes" just as --once does.
    EXPECT_TRUE(std::holds_alternative<Exit>(parse({"--socks-hop=yes"})));
}

TEST(Cli, HelpAndComplaints) {
    struct ExitCase {
        std::vector<std::string_view> args;
        int code;
        std::string complaint;  // first line; empty for help
    };
    // Arguments are handled left to right: --help ends parsing with code 0 before --bogus is
    // reached. An unknown option is named with its dashes as typed but without its value, so
    // -bogus=1 is reported as -bogus. --socket complains only when nothing follows it. Group names
    // are refused for a foreign prefix, for a path inside the name and for a capital letter in the
    // suffix.
    const std::vector<ExitCase> cases = {
        {{"-h"}, 0, ""},
        {{"--h"}, 0, ""},
        {{"-help"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"--once", "--help", "--bogus"}, 0, ""},
        {{"--bogus"}, 2, "tarvikd: unknown option: --bogus"},
        {{"-bogus=1"}, 2, "tarvikd: unknown option: -bogus"},
        {{"--socket"}, 2, "tarvikd: option needs a value: --socket"},
        {{"--once", "--socket"}, 2, "tarvikd: option needs a value: --socket"},
        {{"--once=yes"}, 2, "tarvikd: invalid value \"yes\" for --once"},
        {{"--once="}, 2, "tarvikd: invalid value \"\" for --once"},
        {{"---once"}, 2, "tarvikd: bad option syntax: ---once"},
        {{"-=x"}, 2, "tarvikd: bad option syntax: -=x"},
        {{"--split-group"}, 2, "tarvikd: option needs a value: --split-group"},
        {{"--split-group", "system.slice"}, 2, "tarvikd: --split-group: not a group of ours"},
        {{"--split-group=tarvik-split/../x"}, 2, "tarvikd: --split-group: not a group of ours"},
        {{"--split-group=tarvik-split-A"}, 2, "tarvikd: --split-group: not a group of ours"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
        const auto& exit = std::get<Exit>(parsed);
        EXPECT_EQ(exit.code, c.code);
        // Help prints the usage alone, while a complaint comes first on its own line with the
        // usage after it.
        std::string expected = c.complaint.empty() ? usage() : c.complaint + "\n" + usage();
        EXPECT_EQ(exit.text, expected);
    }
}

TEST(Cli, UsageNamesEveryOptionWithItsHelp) {
    std::string u = usage();
    EXPECT_NE(u.find("--socket"), std::string::npos);
    EXPECT_NE(u.find("unix socket to listen on"), std::string::npos);
    // The path is spelled out here, whereas AcceptedForms takes it from kDefaultSocket, so a new
    // path in the usage text must be changed here too.
    EXPECT_NE(u.find("\"/run/tarvik/tarvikd.sock\""), std::string::npos);
    EXPECT_NE(u.find("--once"), std::string::npos);
    EXPECT_NE(u.find("exit when the client disconnects and the tunnel is down (pkexec mode)"),
              std::string::npos);
}

}  // namespace
}  // namespace tarvik::helper::cli

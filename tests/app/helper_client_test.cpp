/*
 * Exercises the app's helper client in two ways: command exchanges with a scripted helper on a
 * socket, and the launch of a helper that is not yet listening. The exchange tests start the
 * helper first and then call helperCmd. The launch tests leave it off, so connectHelper has to go
 * through a shell script placed as bin/pkexec and then retry the socket. The fixture's env map and
 * the files under dir decide which launch path is taken, so they are set before makeApp. Recorded
 * pauses between attempts show how long the client kept trying.
 */
#include <gtest/gtest.h>

#include "tests/app/fixture.h"

namespace tarvik::app::testing {
namespace {

// The temporary stream closes at the end of its statement, so the script is completely written
// before it becomes executable and something runs it. An existing file at the path is overwritten.
void writeScript(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms(0755));
}

// The empty pause list is the proof that the first attempt connected: the launch path pauses 500
// ms between attempts.
TEST_F(AppTest, ListeningHelperIsUsedWithoutLaunch) {
    startHelper();
    makeApp();
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    auto s = app->GetState();
    EXPECT_TRUE(s.HelperOK);
    EXPECT_EQ(s.HelperError, "");
    EXPECT_TRUE(recordedPauses().empty());
}

// The config holds a real line break. JSON escaping turns it into a backslash and an n, so the
// request still fits on one line, which a line-based protocol depends on. Empty config and
// server_ip are dropped rather than sent as empty strings.
TEST_F(AppTest, RequestLinesAreOneCompactObjectWithEmptyMembersLeftOut) {
    startHelper();
    makeApp();
    ASSERT_TRUE(app->helperCmd(helperproto::Command::Status, "", "").ok());
    ASSERT_TRUE(app->helperCmd(helperproto::Command::Start, "{\"a\":\n1}", "192.0.2.1").ok());
    auto lines = helper->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"cmd":"status"})");
    EXPECT_EQ(lines[1], R"({"cmd":"start","config":"{\"a\":\n1}","server_ip":"192.0.2.1"})");
    // Both commands travelled over the same connection, so a finished exchange does not close it.
    EXPECT_EQ(helper->connections(), 1);
}

TEST_F(AppTest, AnswersAndFailuresOfExchanges) {
    startHelper();
    int n = 0;
    // n counts requests, not connections. It therefore keeps rising after the hang-up, and the
    // fourth request, sent over a new connection, reaches the default case.
    helper->script([&n](const json&) -> std::optional<std::string> {
        switch (n++) {
            case 0:
                return std::string(
                    R"({"ok":false,"error":"tun device: busy","running":false,"up":0,"down":0})");
            case 1:
                return std::string("not json");
            case 2:
                return std::nullopt;  // hang up
            default:
                // This word is not JSON, yet the fourth call below expects a good answer, so the
                // scripted helper has to replace it with a usable reply.
                return std::string("default");
        }
    });
    makeApp();
    auto r = app->helperCmd(helperproto::Command::Start, "{}", "192.0.2.1");
    // Success has two levels. The outer result says that an answer arrived and was decoded; the
    // inner ok is the helper's own verdict, false here along with its error text.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, "tun device: busy");

    auto bad = app->helperCmd(helperproto::Command::Status, "", "");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "helper answer: invalid JSON");
    EXPECT_EQ(helper->connections(), 1);  // an undecodable answer keeps the connection

    auto gone = app->helperCmd(helperproto::Command::Status, "", "");
    ASSERT_FALSE(gone.ok());
    // Position 0 makes rfind a prefix test. Only the prefix is fixed, since the rest describes how
    // the connection broke.
    EXPECT_EQ(gone.error().text.rfind("helper: ", 0), 0u) << gone.error().text;

    auto again = app->helperCmd(helperproto::Command::Status, "", "");
    ASSERT_TRUE(again.ok()) << again.error().text;
    // The hang-up cost one failed command and nothing more: the next one connected again by
    // itself, which brings the count from 1 to 2.
    EXPECT_EQ(helper->connections(), 2);
}

// The status record carries what the helper's reply holds, the network change count included.
TEST_F(AppTest, StatusAnswerFillsTheRecord) {
    startHelper();
    helper->script([](const json&) -> std::optional<std::string> {
        return std::string(
            R"({"ok":true,"running":true,"server_ip":"192.0.2.1","since":"2024-05-01T10:00:00Z",)"
            R"("up":10,"down":20,"net_changes":3,"version":"0.1.0","xray":"1.2.3"})");
    });
    makeApp();
    auto r = app->helperCmd(helperproto::Command::Status, "", "");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_TRUE(r->ok);
    EXPECT_TRUE(r->running);
    EXPECT_EQ(r->serverIP, "192.0.2.1");
    EXPECT_EQ(r->since, "2024-05-01T10:00:00Z");
    EXPECT_EQ(r->up, 10);
    EXPECT_EQ(r->down, 20);
    EXPECT_EQ(r->netChanges, 3);
    EXPECT_EQ(r->version, "0.1.0");
    // The reply has no blocked member, so this checks that a missing member reads as false.
    EXPECT_FALSE(r->blocked);
}

// A helper whose firewall holds the machine with no tunnel says so.
TEST_F(AppTest, StatusAnswerCarriesTheBlock) {
    startHelper();
    helper->script([](const json&) -> std::optional<std::string> {
        return std::string(
            R"({"ok":true,"running":false,"up":0,"down":0,"blocked":true,"version":"0.1.0"})");
    });
    makeApp();
    auto r = app->helperCmd(helperproto::Command::Status, "", "");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_FALSE(r->running);
    EXPECT_TRUE(r->blocked);
}

// Each case breaks the launch at a later point. The first also lacks an installed helper but
// reports pkexec, so that check comes first. The second has no installed helper either, yet its
// error names the file in APPDIR, so an AppImage looks for its own helper instead.
TEST_F(AppTest, LaunchFailuresShowInHelperError) {
    struct Case {
        std::string name;
        bool pkexec;
        std::map<std::string, std::string> env;
        bool installed;
        std::string pkexecBody;
        std::string want;  // prefix of the error
    };
    std::vector<Case> cases = {
        {"no pkexec", false, {}, false, "", "pkexec is not available; install policykit-1"},
        {"appimage without helper",
         true,
         {{"APPIMAGE", "/x.AppImage"}, {"APPDIR", "/nonexistent"}},
         false,
         "exit 0\n",
         "helper binary missing: open /nonexistent/usr/libexec/tarvik/tarvikd: "},
        {"not installed",
         true,
         {},
         false,
         "exit 0\n",
         "the Tarvik helper (tarvikd) is not installed"},
        {"service refused",
         true,
         {},
         true,
         "echo '  Not authorized.'\nexit 126\n",
         "could not start the tarvikd service: Not authorized."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files and env entries outlast a case, so each round clears them before setting its own.
        // Removing a file that does not exist is no error, which the first round relies on.
        std::filesystem::remove(dir / "bin/pkexec");
        if (c.pkexec) writeScript(dir / "bin/pkexec", c.pkexecBody);
        std::filesystem::remove(dir / "installed-tarvikd");
        if (c.installed) std::ofstream(dir / "installed-tarvikd") << "x";
        env.erase("APPIMAGE");
        env.erase("APPDIR");
        for (auto& [k, v] : c.env) env[k] = v;
        // A new app per case keeps the HelperError of the previous one out of the comparison.
        app.reset();
        makeApp();
        auto e = app->connectHelper();
        ASSERT_TRUE(e.has_value());
        // A prefix is enough because the missing binary's message ends in a system error text. In
        // the refused case the script's output loses its leading spaces.
        EXPECT_EQ(e->text.rfind(c.want, 0), 0u) << e->text;
        EXPECT_EQ(app->GetState().HelperError, e->text);
        EXPECT_FALSE(app->GetState().HelperOK);
    }
}

// The copy directories left in the parent of AppImage helper copies.
std::vector<std::string> helperCopies(const std::filesystem::path& parent) {
    // Directory order is unspecified, so comparing the whole list is stable only while at most one
    // entry is expected, as in the callers here.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(parent))
        out.push_back(e.path().filename().string());
    return out;
}

// The script saves the copy's bytes and modes while it runs, because the client deletes the copy
// afterwards. It writes pkexec-args last, so once that file exists the other two are complete.
TEST_F(AppTest, AppImageHelperIsCopiedAndStartedThroughPkexec) {
    std::filesystem::create_directories(dir / "appdir/usr/libexec/tarvik");
    std::filesystem::create_directories(dir / "tmp");
    std::ofstream(dir / "appdir/usr/libexec/tarvik/tarvikd") << "helper bytes";
    // The stand-in notes its arguments and what it was given to run, as pkexec would run it.
    writeScript(dir / "bin/pkexec", "cp \"$1\" " + (dir / "seen-copy").string() + "\n" +
                                        "stat -c %a \"$1\" \"${1%/*}\" > " +
                                        (dir / "seen-modes").string() + "\n" + "echo \"$@\" > " +
                                        (dir / "pkexec-args").string() + "\n");
    env["APPIMAGE"] = (dir / "Tarvik.AppImage").string();
    env["APPDIR"] = (dir / "appdir").string();
    // What another program of the session could have prepared at a predictable name: the copy
    // never goes there.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "tmp/tarvikd-copy");

    // The helper starts answering on the third attempt after the launch, once pkexec ran.
    onPause = [this](std::chrono::milliseconds) {
        // The count already includes the pause in progress. The helper thus starts during the
        // second pause and the third attempt connects, giving exactly two pauses of 500 ms.
        if (recordedPauses().size() == 2 &&
            eventually([&] { return std::filesystem::exists(dir / "pkexec-args"); }))
            startHelper();
    };
    makeApp();
    auto e = app->connectHelper();
    ASSERT_FALSE(e.has_value()) << e->text;
    EXPECT_TRUE(app->GetState().HelperOK);
    EXPECT_EQ(recordedPauses(), (std::vector<std::chrono::milliseconds>{500ms, 500ms}));

    std::string args;
    std::getline(std::ifstream(dir / "pkexec-args"), args);
    const std::string prefix = (dir / "tmp/tarvikd-").string();
    ASSERT_EQ(args.rfind(prefix, 0), 0u) << args;
    // The path ends at the first space, so this needs a test directory without spaces in its name.
    // The prefix is followed by the six characters mkdtemp fills in and then /tarvikd, 14
    // characters in all.
    std::string copy = args.substr(0, args.find(' '));
    EXPECT_EQ(copy.size(), prefix.size() + std::string("XXXXXX/tarvikd").size()) << copy;
    EXPECT_EQ(copy.substr(prefix.size() + 6), "/tarvikd");
    EXPECT_EQ(args, copy + " --socket " + socketPath() + " --once");
    std::ifstream seen(dir / "seen-copy");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seen), {}), "helper bytes");
    std::string modes;
    // With a NUL as delimiter getline reads to the end of the file, so both lines land in modes.
    std::getline(std::ifstream(dir / "seen-modes"), modes, '\0');
    EXPECT_EQ(modes, "755\n700\n");  // the copy, then its directory: this user's alone

    // Once the helper answers its copy is gone; the prepared name was never touched.
    EXPECT_EQ(helperCopies(dir / "tmp"), std::vector<std::string>{"tarvikd-copy"});
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "tmp/tarvikd-copy"));
    // The link pointed at a file that does not exist, so a write through it would have created
    // elsewhere.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

// This pkexec succeeds without starting anything, so the client runs out of attempts and must
// still clean up its copy.
TEST_F(AppTest, AppImageHelperCopyIsRemovedWhenTheHelperNeverAnswers) {
    std::filesystem::create_directories(dir / "appdir/usr/libexec/tarvik");
    std::filesystem::create_directories(dir / "tmp");
    std::ofstream(dir / "appdir/usr/libexec/tarvik/tarvikd") << "helper bytes";
    writeScript(dir / "bin/pkexec", "exit 0\n");
    env["APPIMAGE"] = (dir / "Tarvik.AppImage").string();
    env["APPDIR"] = (dir / "appdir").string();
    makeApp();
    auto e = app->connectHelper();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text, "the helper did not start");
    EXPECT_EQ(helperCopies(dir / "tmp"), std::vector<std::string>{});

    // Without a place for the copy nothing is launched.
    std::filesystem::remove(dir / "tmp");
    // The remove above works only on an empty directory, so it depends on the copy being gone. The
    // second call then fails at mkdtemp.
    auto missing = app->connectHelper();
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->text.rfind("mkdtemp " + (dir / "tmp").string() + "/tarvikd-XXXXXX: ", 0), 0u)
        << missing->text;
}

TEST_F(AppTest, HelperThatNeverAnswersGivesUpAfterSixtyAttempts) {
    writeScript(dir / "bin/pkexec", "exit 0\n");
    std::ofstream(dir / "installed-tarvikd") << "x";
    makeApp();
    auto e = app->connectHelper();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text, "the helper did not start");
    EXPECT_EQ(app->GetState().HelperError, "the helper did not start");
    // Sixty pauses of 500 ms add up to a limit of 30 seconds.
    EXPECT_EQ(recordedPauses(), std::vector<std::chrono::milliseconds>(60, 500ms));
}

}  // namespace
}  // namespace tarvik::app::testing

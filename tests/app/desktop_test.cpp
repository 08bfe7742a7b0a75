/*
 * Covers the app's dealings with the desktop: version comparison, launcher quoting, link
 * filtering, the clipboard, the autostart entry and the update check. The first three are plain
 * functions tested with tables of inputs and results. The rest run a whole app on the AppTest
 * fixture, where startup connects the recording shell and the tests then read back what was
 * opened, copied or written to disk.
 */
#include <gtest/gtest.h>

#include "tests/app/fixture.h"

namespace tarvik::app::testing {
namespace {

TEST(Newer, ComparesDottedNumbers) {
    struct Case {
        std::string a, b;
        bool want;
    };
    std::vector<Case> cases = {
        {"0.4.3", "0.4.3", false},     {"0.4.10", "0.4.3", true},   {"0.4.2", "0.4.3", false},
        {"0.4.3.0", "0.4.3", false},   {"1", "0.4.3", true},        {"0.4.3.1", "0.4.3", true},
        {"0.5.0-beta", "0.4.3", true}, {"0.4.3rc", "0.4.3", false}, {"", "0.4.3", false},
        {" 0.4.4", "0.4.3", true},     {"x", "0.4.3", false},       {"0.4.-1", "0.4.3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// Quoted values are escaped twice, once for the Exec quoting and once for the desktop file's own
// strings. A dollar sign, backtick or double quote thus gets two backslashes in front, and a
// single backslash becomes four. A percent sign starts a field code in Exec, so it is doubled, but
// it does not call for quotes on its own. A space, a bracket or a semicolon does.
TEST(DesktopExec, QuotesOnlyWhenNeeded) {
    struct Case {
        std::string in, want;
    };
    std::vector<Case> cases = {
        {"/home/u/Apps/Tarvik.AppImage", "/home/u/Apps/Tarvik.AppImage"},
        {"/home/u/My Apps/Tarvik.AppImage", "\"/home/u/My Apps/Tarvik.AppImage\""},
        {"/opt/a$b`c\"d", "\"/opt/a\\\\$b\\\\`c\\\\\"d\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%/x", "/opt/100%%/x"},
        {"/opt/(x);rm", "\"/opt/(x);rm\""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktopExec(c.in), c.want) << c.in;
}

TEST(WebAddress, OnlyHttpAndHttps) {
    // The scheme is matched without regard to case.
    for (const char* ok : {"https://x.test/a", "http://x.test", "HTTPS://X.test/"})
        EXPECT_TRUE(isWebAddress(ok)) << ok;
    // A missing scheme, an empty string and a line break inside the address are refused, as well
    // as other schemes.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "x.test", "",
                            "https://x\n.test", "ftp://x"}) {
        EXPECT_FALSE(isWebAddress(bad)) << bad;
    }
}

TEST_F(AppTest, SiteAddressesAndUnsafeLinks) {
    writeStore(
        R"({"account":{"activated":true,"deviceToken":"","accountNumber":"1111 2222 3333 4444"}})");
    makeApp();
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    std::string site = web.url("/site/");
    // One leading slash is dropped before the path joins the site address, so "/pricing/" and
    // "pricing/" open the same page, "//x" keeps its second slash, and an empty path gives the
    // site itself.
    app->OpenSite("/pricing/");
    app->OpenSite("pricing/");
    app->OpenSite("//x");
    app->OpenSite("");
    app->OpenSupport();
    app->OpenURL("file:///etc/passwd");
    app->OpenURL("https://dl.test/0.5.0");
    app->OpenAccountPage();  // no token: the plain account page
    // Eight calls give seven addresses, because the file: link is dropped without a trace. The
    // spaces in the account number arrive as %20.
    EXPECT_EQ(shell.opened(),
              (std::vector<std::string>{
                  site + "pricing/", site + "pricing/", site + "/x", site,
                  site + "support/?platform=linux&app=0.4.3&account=1111%202222%203333%204444",
                  "https://dl.test/0.5.0", site + "account/"}));
}

TEST_F(AppTest, SupportAddressWhenSignedOut) {
    makeApp();
    app->startup(&shell);
    app->OpenSupport();
    ASSERT_TRUE(app->waitIdle(kWait));
    // With no account number the parameter is left out entirely, not sent empty.
    EXPECT_EQ(shell.opened(),
              std::vector<std::string>{web.url("/site/support/?platform=linux&app=0.4.3")});
}

TEST_F(AppTest, AccountPageLink) {
    signedInStore();
    struct Case {
        Answer answer;
        std::string want;  // empty: the fallback
    };
    // Held until the server goes away: only the limit ends that wait.
    Answer slow = jsonAnswer(200, R"({"url":"https://site.test/late"})");
    // The delay is far longer than the 3 second limit set below, so this case can end only by the
    // limit, and the late address must not be opened.
    slow.delay = 10min;
    std::vector<Case> cases = {
        {jsonAnswer(200, R"({"url":"https://site.test/account/?t=abc"})"),
         "https://site.test/account/?t=abc"},
        {jsonAnswer(401, R"({"detail":"no"})"), ""},
        {jsonAnswer(200, R"x({"url":"javascript:alert(1)"})x"), ""},
        {slow, ""},
    };
    auto opts = options();
    opts.limits.accountLink = 3s;  // the slow case waits it out; the others answer well within it
    app = App::NewApp(opts);
    app->startup(&shell);
    ASSERT_TRUE(app->waitIdle(kWait));
    // A refusal, an address that is not a web link and a timeout all have to end at the plain
    // account page, so the button always opens something.
    for (const auto& c : cases) {
        web.route("POST", "/api/v1/cabinet/link", c.answer);
        app->OpenAccountPage();
        // Read without waitIdle, so the page has to be open by the time OpenAccountPage returns.
        EXPECT_EQ(shell.opened().back(), c.want.empty() ? web.url("/site/account/") : c.want);
    }
    EXPECT_EQ(web.requestsTo("POST", "/api/v1/cabinet/link").at(0).header("Authorization"),
              "Bearer tok-1");
}

TEST_F(AppTest, ClipboardGoesThroughTheShell) {
    makeApp();
    app->CopyText("before startup");  // no shell yet: nothing happens
    app->startup(&shell);
    app->CopyText("1111 2222");
    ASSERT_TRUE(app->waitIdle(kWait));
    // The text copied before startup is lost, not kept for later.
    EXPECT_EQ(shell.clipboard(), std::vector<std::string>{"1111 2222"});
}

TEST_F(AppTest, SettingsAndAutostartEntry) {
    makeApp();
    std::string entry = (dir / "home/.config/autostart/tarvik.desktop").string();
    // The second value is launch at login, and it alone decides whether the entry exists.
    app->SetSettings(Settings{true, true});
    EXPECT_TRUE(app->GetState().settings.AutoConnect);
    EXPECT_TRUE(decodeStore(readStore()).settings.LaunchAtLogin);
    std::ifstream f(entry);
    // Without APPIMAGE in the environment the entry starts the plain "tarvik" command.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}),
              "[Desktop Entry]\nType=Application\nName=Tarvik VPN\nExec=tarvik\nIcon=tarvik\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(modeOf(entry), 0644u);
    EXPECT_EQ(modeOf((dir / "home/.config/autostart").string()), 0755u);

    // The environment is looked up afresh, so saving the settings again rewrites Exec. The path
    // contains a space and therefore gets quotes.
    env["APPIMAGE"] = "/home/u/My Apps/Tarvik.AppImage";
    app->SetSettings(Settings{false, true});
    std::ifstream g(entry);
    std::string text(std::istreambuf_iterator<char>(g), {});
    EXPECT_NE(text.find("\nExec=\"/home/u/My Apps/Tarvik.AppImage\"\n"), std::string::npos) << text;

    app->SetSettings(Settings{false, false});
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Switching it off again with no entry on disk must do no harm.
    app->SetSettings(Settings{false, false});
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(decodeStore(readStore()).settings.LaunchAtLogin);
}

TEST_F(AppTest, UpdateCheckKeepsWhatItFound) {
    makeApp();
    struct Step {
        Answer answer;
        std::string want;
    };
    // The order matters, because a result is kept between steps. An equal or older version gives
    // nothing, 0.5.0 is remembered, and the failures after it leave it in place; the 404 is
    // ignored although its body names a higher version.
    std::vector<Step> steps = {
        {jsonAnswer(200, R"({"version":"0.4.3","url":"u0"})"), ""},
        {jsonAnswer(200, R"({"version":"0.4.2","url":"u1"})"), ""},
        {jsonAnswer(200, R"({"version":"0.5.0","url":"https://dl.test/0.5.0"})"), "0.5.0"},
        {jsonAnswer(404, R"({"version":"9.9.9"})"), "0.5.0"},
        {jsonAnswer(200, "garbage"), "0.5.0"},
    };
    for (const auto& s : steps) {
        web.route("GET", "/site/downloads/latest-linux.json", s.answer);
        EXPECT_EQ(app->CheckForUpdates(), s.want);
    }
    // The download address is kept together with the version.
    EXPECT_EQ(app->GetState().UpdateURL, "https://dl.test/0.5.0");
}

}  // namespace
}  // namespace tarvik::app::testing

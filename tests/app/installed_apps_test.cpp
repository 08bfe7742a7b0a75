// The desktop entries of the installed applications: the file format, the folders and their
// order, the programs they run, and their icons.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app_icon.h"
#include "app/desktop_entry.h"
#include "app/installed_apps.h"

namespace tarvik::app {
namespace {

namespace fs = std::filesystem;

// The languages run from most to least specific, so Name[de_AT] beats Name[de] although both
// match. The action group at the end repeats Name and Exec and sets Hidden=true; if any of it
// leaked into the result, the checks below would fail.
TEST(DesktopEntry, ReadsTheMainGroupOnly) {
    auto e = parseDesktopEntry(
        "# comment\n\n[Desktop Entry]\nType=Application\nName=Files\nName[de]=Dateien\n"
        "Name[de_AT]=Dateien (AT)\nName[fr]=Fichiers\nExec = nautilus\\s--new-window %U\n"
        "TryExec=nautilus\nIcon=org.gnome.Nautilus\nNoDisplay=false\nComment[de]=x\n"
        "[Desktop Action new]\nName=Other\nExec=other\nHidden=true\n",
        {"de_AT", "de"});
    ASSERT_TRUE(e) << e.error().text;
    EXPECT_EQ(e->type, EntryType::Application);
    EXPECT_EQ(e->name, "Dateien (AT)");
    // Spaces around the equals sign are dropped and \s becomes a space. The %U stays, since field
    // codes are left to execProgram.
    EXPECT_EQ(e->exec, "nautilus --new-window %U");
    EXPECT_EQ(e->tryExec, "nautilus");
    EXPECT_EQ(e->icon, "org.gnome.Nautilus");
    EXPECT_FALSE(e->noDisplay);
    EXPECT_FALSE(e->hidden);

    // Without a translation for the language, the plain Name; translations before it are fine.
    auto plain = parseDesktopEntry("[Desktop Entry]\nName[fr]=Fichiers\nName=Files\n", {"it"});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name, "Files");
    // A missing Type gives Other instead of an error.
    EXPECT_EQ(plain->type, EntryType::Other);
}

// Line numbers in the errors count from 1. The NUL is added as a separate string because a plain
// literal would end there when converted. The last text is over the file limit by the 16 bytes of
// its header line; its second line is too long as well, so the expected error shows that the file
// size is checked first.
TEST(DesktopEntry, RefusesBrokenFiles) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "desktop entry: no [Desktop Entry] group"},
        {"Name=x\n", "desktop entry: line 1: a key before [Desktop Entry]"},
        {"[Other]\n[Desktop Entry]\n",
         "desktop entry: line 1: the first group is not [Desktop Entry]"},
        {"[Desktop Entry]\n[Desktop Entry]\n",
         "desktop entry: line 2: second [Desktop Entry] group"},
        {"[Desktop Entry\n", "desktop entry: line 1: broken group header"},
        {"[Desktop Entry]\njust words\n", "desktop entry: line 2: neither a key nor a group"},
        {"[Desktop Entry]\nHidden=yes\n", "desktop entry: line 2: Hidden: neither true nor false"},
        {"[Desktop Entry]\nName[de=x\n", "desktop entry: line 2: broken locale in key"},
        {"[Desktop Entry]\nName=a" + std::string(1, '\0') + "b\n",
         "desktop entry: line 2: NUL byte"},
        {"[Desktop Entry]\nName=" + std::string(kMaxEntryLine, 'x') + "\n",
         "desktop entry: line 2: line too long"},
        {"[Desktop Entry]\n" + std::string(kMaxEntryBytes, '#'), "desktop entry: file too large"},
    };
    for (const auto& [text, error] : cases) {
        auto e = parseDesktopEntry(text, {});
        ASSERT_FALSE(e) << error;
        EXPECT_EQ(e.error().text, error);
    }
}

// Inside quotes a backslash escapes a backslash, a double quote, a dollar sign or a backquote, and
// the quotes themselves are removed. Outside them a space or tab ends the program, %% becomes a
// single percent sign and a field code such as %f adds nothing.
TEST(DesktopEntry, TheProgramOfAnExecLine) {
    const std::pair<std::string, std::string> ok[] = {
        {"firefox %u", "firefox"},
        {"  /usr/bin/gimp-2.10 %U", "/usr/bin/gimp-2.10"},
        {"\"/opt/My App/run\" --flag", "/opt/My App/run"},
        {"\"/opt/a\\\\b\\\"c\\$d\\`e\"", "/opt/a\\b\"c$d`e"},
        {"/opt/100%%/run", "/opt/100%/run"},
        {"prog%f --x", "prog"},
        {"/bin/x\targ", "/bin/x"},
    };
    for (const auto& [exec, program] : ok) {
        auto p = execProgram(exec);
        ASSERT_TRUE(p) << exec << ": " << p.error().text;
        EXPECT_EQ(*p, program) << exec;
    }
    // These leave no program or break the quoting: %U and the empty quotes yield an empty name, \n
    // is not an escape allowed in quotes, and the last percent sign has no letter after it.
    for (const char* bad : {"", "   ", "%U", "\"/opt/unclosed", "\"\"", "\"\\n\"", "prog%"}) {
        EXPECT_FALSE(execProgram(bad)) << bad;
    }
}

// The result runs from specific to general, the order parseDesktopEntry expects. The codeset is
// dropped and the modifier kept, so de_AT.UTF-8@euro tries country with modifier, country,
// language with modifier, then language. C and an empty locale ask for no translation.
TEST(DesktopEntry, LocaleNames) {
    using V = std::vector<std::string>;
    EXPECT_EQ(localeLanguages("de_AT.UTF-8@euro"), (V{"de_AT@euro", "de_AT", "de@euro", "de"}));
    EXPECT_EQ(localeLanguages("pt_BR.UTF-8"), (V{"pt_BR", "pt"}));
    EXPECT_EQ(localeLanguages("fi"), (V{"fi"}));
    EXPECT_EQ(localeLanguages("C.UTF-8"), V{});
    EXPECT_EQ(localeLanguages("C"), V{});
    EXPECT_EQ(localeLanguages(""), V{});
}

// A user's folder and a system's, with programs in a PATH folder.
class InstalledAppsTest : public ::testing::Test {
  protected:
    // A new folder for each test, holding everything it creates.
    fs::path root;
    AppSources sources;

    // mkdtemp writes the final name into its argument, so the template has to be a writable array.
    void SetUp() override {
        char tmpl[] = "/tmp/tarvik-apps-test-XXXXXX";
        root = ::mkdtemp(tmpl);
        for (const char* d : {"user/applications", "system/applications/kde", "bin", "opt/My App"})
            fs::create_directories(root / d);
        // Order is precedence: the user's folder comes first so that its entries win.
        sources.dataDirs = {(root / "user").string(), (root / "system").string()};
        // The relative element must not stop the search before it gets to bin.
        sources.searchPath = "relative:" + (root / "bin").string();
        sources.languages = {"de"};
    }
    void TearDown() override { fs::remove_all(root); }

    // The parent folder must already exist, because a failed open goes unreported here. Without
    // the flag the new file has no execute bit, which the not-executable case needs.
    void file(const fs::path& rel, const std::string& text, bool executable = false) {
        std::ofstream(root / rel, std::ios::binary) << text;
        if (executable) fs::permissions(root / rel, fs::perms::owner_all);
    }
    // Body lines land in the main group, after a fixed Type. Entries that need another type or a
    // missing header use file() instead.
    void entry(const std::string& rel, const std::string& body) {
        file(rel, "[Desktop Entry]\nType=Application\n" + body);
    }
    std::string at(const char* rel) { return (root / rel).string(); }
};

// Writes one entry for each rule, then compares the complete list, so an entry wrongly shown fails
// the test just like one that is missing.
TEST_F(InstalledAppsTest, IdsOverridesVisibilityAndPrograms) {
    file("bin/editor", "#!/bin/sh\n", true);
    file("bin/viewer-real", "#!/bin/sh\n", true);
    fs::create_symlink(root / "bin/viewer-real", root / "bin/viewer");
    file("opt/My App/run", "#!/bin/sh\n", true);
    file("bin/not-executable", "data");

    // The user's entry of an id wins over the system's, and a hidden one takes it away.
    entry("user/applications/editor.desktop", "Name=My Editor\nExec=editor %F\n");
    entry("system/applications/editor.desktop", "Name=Editor\nExec=editor\n");
    // Hidden must remove the id altogether. If the entry were merely skipped, the system's
    // gone.desktop would take its place.
    entry("user/applications/gone.desktop", "Name=Gone\nExec=editor\nHidden=true\n");
    entry("system/applications/gone.desktop", "Name=Gone\nExec=editor\n");
    // A subfolder joins the id; TryExec is the program, resolved through its link.
    entry("system/applications/kde/viewer.desktop",
          "Name=Viewer\nName[de]=Betrachter\nTryExec=viewer\nExec=something-else\nIcon=viewer\n");
    // The path contains a space, so Exec has to quote it.
    entry("system/applications/spaced.desktop",
          "Name=Spaced\nExec=\"" + at("opt/My App/run") + "\" %u\n");
    // Left out: not shown, not an application, a program that is nowhere or not executable,
    // a relative path, a broken file, one too large, a folder named like an entry.
    entry("system/applications/quiet.desktop", "Name=Quiet\nExec=editor\nNoDisplay=true\n");
    file("system/applications/site.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=x\n");
    entry("system/applications/missing.desktop", "Name=Missing\nExec=no-such-program\n");
    // Exec alone would work here; the TryExec that cannot be found is enough to leave the entry
    // out.
    entry("system/applications/tryexec.desktop", "Name=T\nTryExec=no-such\nExec=editor\n");
    entry("system/applications/noexec.desktop", "Name=N\nExec=not-executable\n");
    entry("system/applications/relative.desktop", "Name=R\nExec=bin/editor\n");
    // An entry without a Name is left out too, even though its program exists.
    entry("system/applications/nameless.desktop", "Exec=editor\n");
    // Written without the group header, so parsing fails at the first key.
    file("system/applications/broken.desktop", "Name=Broken\nExec=editor\n");
    entry("system/applications/huge.desktop",
          "Name=Huge\nExec=editor\n" + std::string(kMaxEntryBytes, '#'));
    fs::create_directories(root / "system/applications/folder.desktop");
    // Valid content under another extension: only names ending in .desktop count.
    file("system/applications/notes.txt",
         "[Desktop Entry]\nType=Application\nName=X\nExec=editor\n");

    auto apps = installedApps(sources);
    std::vector<std::string> shown;
    // The expected order follows the displayed name: Betrachter, My Editor, Spaced. Sorted by id,
    // editor.desktop would come first.
    for (const auto& a : apps) shown.push_back(a.id + " " + a.name + " " + a.program);
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "kde-viewer.desktop Betrachter " + at("bin/viewer-real"),
                         "editor.desktop My Editor " + at("bin/editor"),
                         "spaced.desktop Spaced " + at("opt/My App/run"),
                     }));
    // Stops the test before apps[0] is read from a list of the wrong length.
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].icon, "viewer");
}

TEST_F(InstalledAppsTest, TheFoldersOfTheEnvironment) {
    std::map<std::string, std::string> env = {
        {"HOME", "/home/u"}, {"PATH", "/usr/bin"}, {"LANG", "de_DE.UTF-8"}};
    // Unset variables read as empty strings. The map is captured by reference, so the changes made
    // below are seen by the second appSources call.
    auto get = [&](std::string_view k) {
        auto it = env.find(std::string(k));
        return it == env.end() ? std::string() : it->second;
    };
    auto s = appSources(get);
    // Without the XDG variables the folders fall back to .local/share under HOME and the two
    // standard system folders.
    EXPECT_EQ(s.dataDirs,
              (std::vector<std::string>{"/home/u/.local/share", "/usr/local/share", "/usr/share"}));
    EXPECT_EQ(s.languages, (std::vector<std::string>{"de_DE", "de"}));
    env["XDG_DATA_HOME"] = "/data/home";
    // Relative and empty elements are dropped, which leaves /a and /b after the user's folder.
    env["XDG_DATA_DIRS"] = "/a:relative::/b";
    // LANG still says de_DE, so the French result shows that LC_MESSAGES takes precedence.
    env["LC_MESSAGES"] = "fr_FR";
    s = appSources(get);
    EXPECT_EQ(s.dataDirs, (std::vector<std::string>{"/data/home", "/a", "/b"}));
    EXPECT_EQ(s.languages, (std::vector<std::string>{"fr_FR", "fr"}));
    EXPECT_EQ(s.searchPath, "/usr/bin");
}

TEST_F(InstalledAppsTest, IconsAreImageFilesOnly) {
    // The eight bytes are the PNG signature. The text after it is no real image, so these checks
    // can pass only if the signature is what gets tested.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    fs::create_directories(root / "system/icons/hicolor/48x48/apps");
    fs::create_directories(root / "system/icons/hicolor/scalable/apps");
    fs::create_directories(root / "user/pixmaps");
    file("system/icons/hicolor/48x48/apps/editor.png", png);
    file("system/icons/hicolor/scalable/apps/viewer.svg", "<?xml version=\"1.0\"?><svg/>");
    file("user/pixmaps/legacy.png", png);
    // The right extension with the wrong content: a file name alone does not make an icon.
    file("system/icons/hicolor/48x48/apps/fake.png", "not a png");
    file("system/icons/hicolor/scalable/apps/fake.svg", "<html>");
    // The filler alone reaches the limit, and the 14 bytes of png put the file over it.
    file("system/icons/hicolor/48x48/apps/big.png", png + std::string(kMaxIconBytes, 'x'));
    file("opt/icon.png", png);
    // The reverse case: the content looks like SVG but the extension is not that of an image.
    file("opt/secret.txt", "<svg>");

    auto dirs = sources.dataDirs;
    EXPECT_EQ(iconDataUrl("editor", dirs), "data:image/png;base64," + base64(png));
    EXPECT_EQ(iconDataUrl("viewer", dirs).rfind("data:image/svg+xml;base64,", 0), 0u);
    EXPECT_EQ(iconDataUrl("legacy.png", dirs), "data:image/png;base64," + base64(png));
    // An absolute path may lie outside the data folders, as opt does here.
    EXPECT_EQ(iconDataUrl(at("opt/icon.png"), dirs), "data:image/png;base64," + base64(png));
    // Joined to user/pixmaps, the name ../../opt/icon would lead to the real opt/icon.png, so the
    // empty result shows that such names are refused and not just missing.
    for (std::string none :
         std::vector<std::string>{"", "fake", "big", "missing", "../../opt/icon",
                                  at("opt/secret.txt"), at("opt/none.png"), std::string("..")}) {
        EXPECT_EQ(iconDataUrl(none, dirs), "") << none;
    }
    // Covers the padding: one leftover byte gives two characters and two equals signs, two bytes
    // give three and one. In foob, foo becomes Zm9v and the remaining b becomes Yg==.
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foob"), "Zm9vYg==");
}

}  // namespace
}  // namespace tarvik::app

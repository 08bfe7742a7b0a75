// Split tunnelling from the desktop program: what it asks tarvikd for, and what it shows.
#include <gtest/gtest.h>

#include "tests/app/fixture.h"

namespace tarvik::app::testing {
namespace {

namespace fs = std::filesystem;

// tarvikd's list as the fake keeps it, answered the way tarvikd words its split replies.
struct SplitHelper {
    // Taken once in answer(), which then calls reply(). reply() must not lock it again, since
    // std::mutex is not recursive.
    std::mutex mu;
    json apps = json::array();
    bool whileBlocked = false;
    std::string refusal;      // non-empty: every change is refused with it
    std::string unavailable;  // non-empty: the machine cannot split

    // The current list goes into refusals as well as successes, so the program can show it after
    // either. The split_while_blocked and split_unavailable members are left out when unset, and
    // the program has to read their absence as off and as available.
    std::string reply(bool ok, const std::string& error = "") {
        json r = {{"ok", ok}};
        if (!error.empty()) r["error"] = error;
        r["running"] = false;
        r["up"] = 0;
        r["down"] = 0;
        r["split_apps"] = apps;
        if (whileBlocked) r["split_while_blocked"] = true;
        if (!unavailable.empty()) r["split_unavailable"] = unavailable;
        return r.dump();
    }

    // The order of the checks decides the answer: an unavailable machine comes before everything
    // else, the list is readable even while changes are refused, and a change is made only after
    // both checks have passed.
    std::optional<std::string> answer(const json& req) {
        std::lock_guard lock(mu);
        std::string cmd = req.value("cmd", "");
        // rfind with position 0 looks at the start alone, so this tests for the prefix. Other
        // commands, such as status, are left to the fake's own answers.
        if (cmd.rfind("split_", 0) != 0) return "default";
        // Asking for the list succeeds and carries the reason in split_unavailable; a change fails
        // with the same reason as its error.
        if (!unavailable.empty())
            return reply(cmd == "split_list",
                         cmd == "split_list" ? "" : "split tunnelling: " + unavailable);
        if (cmd == "split_list") return reply(true);
        if (!refusal.empty()) return reply(false, refusal);
        if (cmd == "split_add") {
            json a = {{"path", req["path"]}};
            if (req.contains("desktop")) a["desktop"] = req["desktop"];
            // Duplicates are kept: adding one path twice gives two entries, and a later test
            // counts on that.
            apps.push_back(a);
        } else if (cmd == "split_remove") {
            // Removal goes by path and drops each entry that has it, whatever its desktop id.
            json kept = json::array();
            for (auto& a : apps)
                if (a["path"] != req["path"]) kept.push_back(a);
            apps = kept;
        } else if (cmd == "split_while_blocked") {
            whileBlocked = req["while_blocked"] == "on";
        }
        return reply(true);
    }
};

struct SplitTest : AppTest {
    SplitHelper model;

    void SetUp() override {
        AppTest::SetUp();
        startHelper();
        // The script is in place before an App exists, so the split_list sent at boot is already
        // answered from the model.
        helper->script([this](const json& req) { return model.answer(req); });
    }

    // Gives the raw requests of one command in the order they arrived, so tests can check members
    // that the command log does not show.
    std::vector<json> requests(const std::string& cmd) {
        std::vector<json> out;
        for (const auto& l : helper->lines()) {
            json j = json::parse(l);
            if (j["cmd"] == cmd) out.push_back(j);
        }
        return out;
    }

    // An executable in the test's PATH folder, and a link to it elsewhere.
    std::string program(const std::string& name) {
        // The bin folder is on the test's PATH, so the program can be named without its folder.
        fs::path p = dir / "bin" / name;
        std::ofstream(p) << "#!/bin/sh\n";
        // The execute bit is what makes the file count as a program.
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }

    // Goes through toJson, so tests check the member names and values the page receives, not the
    // C++ state.
    json page() { return json::parse(toJson(app->GetState())); }

    // GoogleTest's ASSERT macros need a function that returns void. A failure here leaves this
    // helper but not the test that called it.
    void started() {
        makeApp();
        app->startup(&shell);
        ASSERT_TRUE(app->waitIdle(kWait));
    }
};

TEST_F(SplitTest, TheListIsAskedForAtStartAndShown) {
    model.apps =
        json::array({{{"path", "/usr/bin/curl"}},
                     {{"path", "/usr/lib/firefox/firefox"}, {"desktop", "firefox.desktop"}}});
    model.whileBlocked = true;
    started();
    // The count is checked first, so the search for split_list below is sure to find an entry.
    ASSERT_EQ(requests("split_list").size(), 1u);
    // Asked once the helper answered, never before.
    auto cmds = helper->commands();
    EXPECT_LT(std::find(cmds.begin(), cmds.end(), "status") - cmds.begin(),
              std::find(cmds.begin(), cmds.end(), "split_list") - cmds.begin());
    json s = page();
    // An entry without a desktop id reaches the page with an empty string, not with the member
    // missing.
    EXPECT_EQ(s["splitApps"], json::parse(R"([{"path":"/usr/bin/curl","desktop":""},
        {"path":"/usr/lib/firefox/firefox","desktop":"firefox.desktop"}])"));
    EXPECT_EQ(s["splitWhileBlocked"], true);
    EXPECT_EQ(s["splitUnavailable"], "");
    EXPECT_EQ(shell.last()["splitApps"].size(), 2u);
}

TEST_F(SplitTest, ChangesGoToTarvikdWithTheirMembersAndItsListIsShown) {
    started();
    std::string real = program("editor");
    fs::create_symlink(real, dir / "editor-link");

    // A name from PATH and a link both arrive as the real file.
    ASSERT_EQ(app->SplitAdd("editor", "org.example.Editor.desktop"), std::nullopt);
    ASSERT_EQ(app->SplitAdd((dir / "editor-link").string(), ""), std::nullopt);
    auto adds = requests("split_add");
    ASSERT_EQ(adds.size(), 2u);
    // The bare name "editor" was looked up on PATH and sent as a full path; tarvikd never gets the
    // name itself.
    EXPECT_EQ(adds[0]["path"], real);
    EXPECT_EQ(adds[0]["desktop"], "org.example.Editor.desktop");
    EXPECT_EQ(adds[1]["path"], real);
    // An empty desktop id is left out of the request and not sent as "".
    EXPECT_FALSE(adds[1].contains("desktop"));
    // Both adds named the same file, and the model keeps both. The page shows what tarvikd answers
    // and does not merge entries.
    EXPECT_EQ(page()["splitApps"].size(), 2u);

    ASSERT_EQ(app->SetSplitWhileBlocked(true), std::nullopt);
    EXPECT_EQ(requests("split_while_blocked").back()["while_blocked"], "on");
    EXPECT_EQ(page()["splitWhileBlocked"], true);
    ASSERT_EQ(app->SetSplitWhileBlocked(false), std::nullopt);
    EXPECT_EQ(requests("split_while_blocked").back()["while_blocked"], "off");

    ASSERT_EQ(app->SplitRemove(real), std::nullopt);
    EXPECT_EQ(requests("split_remove").back()["path"], real);
    // One removal clears both entries, since they share the path.
    EXPECT_EQ(page()["splitApps"], json::array());

    // The same through the page's binding.
    auto r = app->call("SplitAdd", json::array({real, ""}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(page()["splitApps"][0]["path"], real);
}

TEST_F(SplitTest, ARefusalIsTheCallsErrorAndLeavesTheList) {
    model.apps = json::array({{{"path", "/usr/bin/curl"}}});
    // Replaces the script from SetUp: status now reports always_require, and the rest still goes
    // to the model.
    helper->script([this](const json& req) -> std::optional<std::string> {
        // Always require VPN is on; a split reply says nothing about it.
        if (req["cmd"] == "status")
            return R"({"ok":true,"running":false,"blocked":true,"up":0,"down":0,"always_require":true})";
        return model.answer(req);
    });
    started();
    ASSERT_TRUE(app->GetState().AlwaysRequireVPN);
    model.refusal = "split tunnelling: not authorized";
    std::string real = program("tool");
    auto err = app->SplitAdd(real, "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "split tunnelling: not authorized");
    err = app->SetSplitWhileBlocked(true);
    ASSERT_TRUE(err);
    // The refusal carried the unchanged list, so the page still shows curl and not the tool that
    // was refused.
    EXPECT_EQ(page()["splitApps"], json::parse(R"([{"path":"/usr/bin/curl","desktop":""}])"));
    EXPECT_EQ(page()["splitWhileBlocked"], false);
    // Split replies have no always_require member. Its absence must not be read as off, or this
    // refusal would clear the setting learned from status.
    EXPECT_TRUE(app->GetState().AlwaysRequireVPN);
    // A refused change is not a machine that cannot split, so no reason is shown.
    EXPECT_EQ(page()["splitUnavailable"], "");

    // Through the binding the refusal is the promise's error text.
    auto r = app->call("SplitRemove", json::array({"/usr/bin/curl"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "split tunnelling: not authorized");
}

TEST_F(SplitTest, WhatCannotBeAProgramIsRefusedBeforeTarvikdIsAsked) {
    started();
    std::string real = program("tool");
    fs::create_directories(dir / "adir");
    struct Case {
        std::string path, desktop, error;
    };
    // In order: a relative path with a slash, an empty name, a name not on PATH, a folder, an id
    // without the .desktop ending, an id with a slash, and an id of 308 characters. The last has
    // an empty error, so the test wants a refusal there but does not fix its text.
    const Case cases[] = {
        {"bin/tool", "", "split tunnelling: an absolute path or a program's name, not bin/tool"},
        {"", "", "split tunnelling: no program at "},
        {"no-such-tool", "", "split tunnelling: no program at no-such-tool"},
        {(dir / "adir").string(), "", "split tunnelling: no program at " + (dir / "adir").string()},
        {real, "tool", "split tunnelling: not a desktop entry id: tool"},
        {real, "sub/tool.desktop", "split tunnelling: not a desktop entry id: sub/tool.desktop"},
        {real, std::string(300, 'a') + ".desktop", ""},
    };
    for (const auto& c : cases) {
        // The id is cut to 20 characters to keep the long case from filling the trace.
        SCOPED_TRACE(c.path + " " + c.desktop.substr(0, 20));
        auto err = app->SplitAdd(c.path, c.desktop);
        ASSERT_TRUE(err);
        if (!c.error.empty()) {
            EXPECT_EQ(err->text, c.error);
        }
    }
    EXPECT_TRUE(app->SplitRemove("relative/tool"));
    // Empty logs prove that the refusals came from the program: the model would have accepted
    // these requests.
    EXPECT_TRUE(requests("split_add").empty());
    EXPECT_TRUE(requests("split_remove").empty());
    // The binding checks the arguments' kinds.
    EXPECT_FALSE(app->call("SetSplitWhileBlocked", json::array({"on"})));
    EXPECT_FALSE(app->call("SplitAdd", json::array({real})));
}

TEST_F(SplitTest, AMachineThatCannotSplitShowsWhy) {
    model.unavailable = "cgroup v2 is not mounted";
    started();
    EXPECT_EQ(page()["splitUnavailable"], "cgroup v2 is not mounted");
    auto err = app->SplitAdd(program("tool"), "");
    ASSERT_TRUE(err);
    // The reason stays on the page after the failed change, whose reply repeats it.
    EXPECT_EQ(page()["splitUnavailable"], "cgroup v2 is not mounted");

    // A tarvikd from before split tunnelling does not know the commands.
    helper->script([](const json&) -> std::optional<std::string> { return "default"; });
    // The call succeeds although the helper does not know split_list. The applications come from
    // the disk, and the missing support shows in splitUnavailable instead of as an error.
    auto r = app->call("ListApplications", json::array());
    ASSERT_TRUE(r);
    EXPECT_EQ(page()["splitUnavailable"],
              "this version of tarvikd cannot split the tunnel; update it");
}

// Opening the page asks a helper that is there; it never launches one (no password prompt).
TEST_F(SplitTest, ListingWithoutAHelperLaunchesNone) {
    started();
    helper.reset();
    app->shutdown();  // the connection is gone as well
    std::ofstream(dir / "bin/pkexec") << "#!/bin/sh\ntouch " << (dir / "launched").string() << "\n";
    fs::permissions(dir / "bin/pkexec", fs::perms::owner_all);
    std::ofstream(dir / "installed-tarvikd") << "";
    auto r = app->call("ListApplications", json::array());
    // With no helper to ask, the call still succeeds, so the page can list the applications.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(fs::exists(dir / "launched"));
}

TEST_F(SplitTest, TheInstalledApplicationsComeWithTheirIconsAndTheListAgain) {
    fs::path share = dir / "share";
    fs::create_directories(share / "applications");
    fs::create_directories(share / "icons/hicolor/48x48/apps");
    std::string real = program("editor");
    std::ofstream(share / "applications/editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %F\nIcon=editor\n";
    std::ofstream(share / "icons/hicolor/48x48/apps/editor.png") << "\x89PNG\r\n\x1a\nrest";
    env["XDG_DATA_HOME"] = share.string();
    // Points to a folder that does not exist, which keeps the applications of the machine running
    // the test out of the list; the size check of 1 depends on it.
    env["XDG_DATA_DIRS"] = (dir / "none").string();
    started();
    size_t listsBefore = requests("split_list").size();
    auto r = app->call("ListApplications", json::array());
    ASSERT_TRUE(r) << r.error().text;
    json apps = json::parse(*r);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0]["id"], "editor.desktop");
    EXPECT_EQ(apps[0]["name"], "Editor");
    // "Exec=editor %F" gives the program's real path: the %F is dropped and the name is looked up
    // on PATH.
    EXPECT_EQ(apps[0]["path"], real);
    // The icon name was resolved to the 48x48 file, whose 12 bytes, the 8 of the PNG signature and
    // "rest", make 16 base64 characters without padding.
    EXPECT_EQ(apps[0]["icon"], "data:image/png;base64,iVBORw0KGgpyZXN0");
    // Opening the page asks tarvikd for the list once more, so changes made since boot are shown.
    EXPECT_EQ(requests("split_list").size(), listsBefore + 1);
}

}  // namespace
}  // namespace tarvik::app::testing

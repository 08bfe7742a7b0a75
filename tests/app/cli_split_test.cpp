// The command line's --split and --exclude, against a stand-in tarvikd on a real socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "tests/fakes/fake_helper.h"

namespace tarvik::app::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CliParse, SplitAndExclude) {
    auto list = parse({"--split", "list", "--json"});
    ASSERT_TRUE(list) << list.error().text;
    EXPECT_EQ(list->verb, Verb::Split);
    EXPECT_EQ(list->splitOp, SplitOp::List);
    EXPECT_TRUE(list->json);
    auto add = parse({"--split", "add", "/usr/bin/curl"});
    ASSERT_TRUE(add);
    EXPECT_EQ(add->splitOp, SplitOp::Add);
    EXPECT_EQ(add->path, "/usr/bin/curl");
    auto remove = parse({"--split", "remove", "curl"});
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->splitOp, SplitOp::Remove);
    EXPECT_EQ(remove->path, "curl");

    // Everything after --exclude (and its --) is the command, options included, however long.
    std::vector<std::string> many = {"--exclude", "--", "printf"};
    // The command is printf plus these 100 words, hence the 101 below. Eight --json after --status
    // are refused in cli_test.cpp, so this shows that the words of a command fall under no such
    // limit, and the false json shows that none of them was read as an option.
    for (int i = 0; i < 100; ++i) many.push_back("--json");
    auto ex = parse(many);
    ASSERT_TRUE(ex) << ex.error().text;
    EXPECT_EQ(ex->verb, Verb::Exclude);
    EXPECT_EQ(ex->command.size(), 101u);
    EXPECT_FALSE(ex->json);
    // Only a -- directly after --exclude is dropped. This one follows ls, so it belongs to the
    // command and all three words are kept.
    auto bare = parse({"--exclude", "ls", "--", "-l"});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->command, (std::vector<std::string>{"ls", "--", "-l"}));

    // Each row holds the exact text of the refusal, so a new wording in parse() has to be changed
    // here too. In the last two rows the other option stands before --exclude, because after it
    // the word would count as part of the command.
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{"--split"}, "--split needs list, add PATH or remove PATH"},
        {{"--split", "show"}, "--split: unknown show (list, add or remove)"},
        {{"--split", "add"}, "--split add needs a program's path"},
        {{"--split", "remove", ""}, "--split remove needs a program's path"},
        {{"--split", "list", "--status"}, "one command at a time"},
        {{"--exclude"}, "--exclude needs a command: --exclude -- COMMAND [ARGS...]"},
        {{"--exclude", "--"}, "--exclude needs a command: --exclude -- COMMAND [ARGS...]"},
        {{"--json", "--exclude", "--", "ls"}, "--json does not go with --exclude"},
        {{"--status", "--exclude", "--", "ls"}, "one command at a time"},
    };
    for (const auto& [args, error] : bad) {
        auto r = parse(args);
        ASSERT_FALSE(r) << error;
        EXPECT_EQ(r.error().text, error);
    }
    // With no -- in between, each x is a word of the command, which makes it two words longer than
    // kMaxCommandArgs.
    std::vector<std::string> tooMany(kMaxCommandArgs + 2, "x");
    tooMany.insert(tooMany.begin(), "--exclude");
    EXPECT_FALSE(parse(tooMany));
}

// Each test gets a directory of its own for the socket, the programs and the mark file that tells
// whether a command ran. env carries the socket and the search path into run() and runExcluded(),
// which keeps the tests away from an installed tarvikd.
class CliSplitTest : public ::testing::Test {
  protected:
    fs::path dir;
    std::unique_ptr<fakes::FakeHelper> helper;
    Env env;

    void SetUp() override {
        // mkdtemp() writes the final name over the X's, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/tarvik-cli-split-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "bin");
        helper = std::make_unique<fakes::FakeHelper>((dir / "tarvikd.sock").string());
        env.helperSocket = helper->path();
        // The test's own bin comes first, so a program placed there wins over one of the same name
        // in the system, while sh and true are still found.
        env.searchPath = (dir / "bin").string() + ":/usr/bin:/bin";
    }
    void TearDown() override {
        // The helper ends before its socket's directory is removed; left to the destructor, it
        // would outlive the directory.
        helper.reset();
        fs::remove_all(dir);
    }
    std::vector<json> requests() {
        std::vector<json> out;
        for (const auto& l : helper->lines()) out.push_back(json::parse(l));
        return out;
    }
    // A command that leaves a mark and exits with a status of its own.
    std::vector<std::string> marking(int status) {
        // sh -c takes the word after the script as $0, so the path of the mark arrives as an
        // argument and needs no quoting inside the script text.
        return {"sh", "-c", "echo ran > \"$0\"; exit " + std::to_string(status),
                (dir / "mark").string()};
    }
};

TEST_F(CliSplitTest, ExcludedCommandWaitsForTarvikdThenRuns) {
    std::string seenExe;
    helper->script([&](const json& req) -> std::optional<std::string> {
        if (req["cmd"] != "exclude") return "default";
        // While tarvikd places it, the process is still ours: held, not yet the command.
        std::error_code ec;
        // The error_code form keeps a vanished process from throwing inside the callback; seenExe
        // would then be empty and the comparison below would fail.
        seenExe = fs::read_symlink("/proc/" + req["pid"].get<std::string>() + "/exe", ec).string();
        return R"({"ok":true,"running":false,"up":0,"down":0})";
    });
    EXPECT_EQ(runExcluded(marking(7), env), 7);
    // A process keeps its old executable until it calls exec, so the held child still shows the
    // test binary. Had it already become the command, the link would name the shell.
    EXPECT_EQ(seenExe, fs::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(fs::exists(dir / "mark"));
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["cmd"], "exclude");
    // A name is looked up in PATH as a shell would; the command's own exit status is ours.
    EXPECT_EQ(runExcluded({"true"}, env), 0);
    // The shell kills itself here instead of exiting, and such an end is reported as shells do it:
    // 128 plus the signal, so 128 + 15 = 143.
    EXPECT_EQ(runExcluded({"sh", "-c", "kill -TERM $$"}, env), 128 + SIGTERM);
}

TEST_F(CliSplitTest, RefusedOrUnreachableMeansTheCommandNeverRuns) {
    pid_t placed = 0;
    helper->script([&](const json& req) -> std::optional<std::string> {
        placed = std::stoi(req["pid"].get<std::string>());
        return R"({"ok":false,"error":"split tunnelling: not one of your processes"})";
    });
    EXPECT_EQ(runExcluded(marking(0), env), kFailed);
    EXPECT_FALSE(fs::exists(dir / "mark"));
    // With a pid of 0 the check below would ask about the test's own process group and not the
    // child, so the test stops here if no request arrived.
    ASSERT_GT(placed, 0);
    // Killed and reaped: nothing of it is left.
    EXPECT_EQ(::kill(placed, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    // A tarvikd that closes without an answer, one that is not there, a program that is not.
    helper->script([](const json&) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_EQ(runExcluded(marking(0), env), kFailed);
    EXPECT_FALSE(fs::exists(dir / "mark"));
    Env nowhere = env;
    nowhere.helperSocket = (dir / "none.sock").string();
    EXPECT_EQ(runExcluded(marking(0), nowhere), kFailed);
    EXPECT_EQ(runExcluded({"no-such-command-here"}, env), 127);
    EXPECT_FALSE(fs::exists(dir / "mark"));
}

TEST_F(CliSplitTest, SplitCommandsSpeakToTarvikd) {
    std::ofstream(dir / "bin/tool") << "#!/bin/sh\n";
    fs::permissions(dir / "bin/tool", fs::perms::owner_all);
    fs::create_symlink(dir / "bin/tool", dir / "tool-link");
    helper->script([](const json& req) -> std::optional<std::string> {
        // Apart from this one refusal, every request gets the same two entries whatever it asked
        // for. The output checks below are therefore about how run() prints a reply, not about
        // what was added.
        if (req["cmd"] == "split_remove" && req["path"] == "/gone/program")
            return R"({"ok":false,"error":"split tunnelling: not on the list","split_apps":[]})";
        return R"({"ok":true,"split_apps":[{"path":"/usr/bin/curl"},{"path":"/opt/app","desktop":"app.desktop"}],"split_while_blocked":true})";
    });
    Request add;
    add.verb = Verb::Split;
    add.splitOp = SplitOp::Add;
    add.path = (dir / "tool-link").string();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run(add, env), kOk);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "/usr/bin/curl\n/opt/app  (app.desktop)\nwhile blocked: allowed\n");
    // The request names the file behind tool-link, not the link that was given.
    EXPECT_EQ(requests().back()["path"], (dir / "bin/tool").string());

    Request list = add;
    list.splitOp = SplitOp::List;
    list.json = true;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run(list, env), kOk);
    json j = json::parse(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(j["splitApps"][1]["desktop"], "app.desktop");
    EXPECT_EQ(j["splitWhileBlocked"], true);
    EXPECT_EQ(requests().back()["cmd"], "split_list");

    // A program gone from the disk is removed by the path given; a refusal fails.
    Request remove = add;
    remove.splitOp = SplitOp::Remove;
    remove.path = "/gone/program";
    EXPECT_EQ(run(remove, env), kFailed);
    EXPECT_EQ(requests().back()["path"], "/gone/program");
    add.path = "no-such-tool";
    // The name is in none of the search directories, so add has to fail before tarvikd is asked
    // and the count must not move.
    size_t before = requests().size();
    EXPECT_EQ(run(add, env), kFailed);
    EXPECT_EQ(requests().size(), before);
}

}  // namespace
}  // namespace tarvik::app::cli

#include "helper/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace tarvik::helper {
namespace {

namespace fs = std::filesystem;

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
    auto r = runProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, Output::Capture);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.output, "out\nerr\n");

    auto quiet = runProcess({"sh", "-c", "echo out; echo err >&2"}, Output::Discard);
    EXPECT_TRUE(quiet.ok());
    EXPECT_EQ(quiet.output, "");
}

TEST(RunProcess, PassesEachArgumentUntouched) {
    auto r = runProcess({"printf", "%s|", "a b", "$HOME", ";", "", "*"}, Output::Capture);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.output, "a b|$HOME|;||*|");
}

TEST(RunProcess, ProgramThatCannotStartHasNoOutput) {
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"tarvik-test-no-such-program", "x"}, {"/nonexistent/ip"}, {}}) {
        auto r = runProcess(argv, Output::Capture);
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.output, "");
    }
}

// A tool that hangs is killed at the deadline and counts as failed, whether its output is kept
// or not; the deadline is short here only so that the test is quick.
TEST(RunProcess, HungToolIsKilledAtTheDeadline) {
    for (Output output : {Output::Capture, Output::Discard}) {
        auto r = runProcess({"sh", "-c", "echo started; exec sleep 600"}, output,
                            std::chrono::milliseconds(300));
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.timedOut);
        EXPECT_FALSE(r.ok());
        if (output == Output::Capture) {
            EXPECT_EQ(r.output, "started\nkilled after 300 ms");
        }
    }
    // One that finishes in time is untouched by it.
    auto quick = runProcess({"sh", "-c", "echo done"}, Output::Capture, std::chrono::minutes(1));
    EXPECT_TRUE(quick.ok());
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.output, "done\n");
}

TEST(RunProcess, RunawayOutputIsCutAtTheLimit) {
    // yes never ends by itself: only losing its pipe stops it.
    auto r = runProcess({"yes", "0123456789"}, Output::Capture);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.output.size(), kMaxCapturedOutput);
}

// Descriptors of this process that any child inherits whatever runProcess does.
std::set<std::string> inheritableFds() {
    std::set<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::string name = e.path().filename();
        int flags = ::fcntl(std::stoi(name), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(name);
    }
    return fds;
}

TEST(RunProcess, ChildGetsNoDescriptorsOfOurs) {
    auto before = inheritableFds();
    fs::path out = fs::temp_directory_path() / ("tarvik-fds-" + std::to_string(::getpid()));
    std::string probe =
        "import os\nopen('" + out.string() + "','w').write(' '.join(os.listdir('/proc/self/fd')))";
    for (auto mode : {Output::Capture, Output::Discard}) {
        auto r = runProcess({"python3", "-c", probe}, mode);
        ASSERT_TRUE(r.ok()) << r.output;
        std::ifstream f(out);
        std::set<std::string> extra;
        for (std::string fd; f >> fd;)
            if (fd != "0" && fd != "1" && fd != "2" && !before.count(fd)) extra.insert(fd);
        fs::remove(out);
        // Two in the listing: the directory being listed and the file being written.
        EXPECT_EQ(extra.size(), 2u) << (mode == Output::Capture ? "capture" : "discard");
    }
}

TEST(RunProcess, ChildStartsWithDefaultSignals) {
    // The daemon blocks the stop signals for its signal thread and may ignore others.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    auto oldInt = ::signal(SIGINT, SIG_IGN);

    auto term = runProcess({"sh", "-c", "kill -TERM $$; echo survived"}, Output::Capture);
    auto intr = runProcess({"sh", "-c", "kill -INT $$; echo survived"}, Output::Capture);

    ::signal(SIGINT, oldInt);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(term.exitCode, -1) << term.output;
    EXPECT_EQ(intr.exitCode, -1) << intr.output;
}

// Restores the tool path when a test ends, however it ends.
struct ToolPathGuard {
    ~ToolPathGuard() { setToolPath(kToolPath); }
};

TEST(FoundOnPath, OnlyExecutableFilesCount) {
    char tmpl[] = "/tmp/tarvik-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl, second = dir / "second";
    fs::create_directory(second);
    std::ofstream(second / "tool") << "#!/bin/sh\n";
    fs::permissions(second / "tool", fs::perms(0755));
    std::ofstream(dir / "data") << "x";
    fs::permissions(dir / "data", fs::perms(0644));
    fs::create_directory(dir / "subdir");

    ToolPathGuard guard;
    setToolPath(dir.string() + ":" + second.string());
    struct Case {
        const char* name;
        bool want;
    };
    for (auto c :
         {Case{"tool", true}, Case{"data", false}, Case{"subdir", false}, Case{"missing", false},
          Case{"", false}, Case{"/bin/sh", true}, Case{"/bin", false}}) {
        EXPECT_EQ(foundOnPath(c.name), c.want) << c.name;
    }
    fs::remove_all(dir);
}

// The inherited PATH is whoever started us: a stand-in placed first on it is never run, and the
// tool itself sees only the tool path. A test's own tool path (relative entries skipped) is used.
TEST(ToolPath, InheritedPathIsIgnored) {
    char tmpl[] = "/tmp/tarvik-toolpath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    fs::path marker = dir / "ran";
    for (const char* name : {"ip", "tarvik-test-tool"}) {
        std::ofstream(dir / name) << "#!/bin/sh\n: > '" << marker.string() << "'\necho stand-in\n";
        fs::permissions(dir / name, fs::perms(0755));
    }

    std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    ASSERT_EQ(toolPath(), std::string(kToolPath));
    EXPECT_NE(findTool("ip"), (dir / "ip").string());
    EXPECT_EQ(findTool("tarvik-test-tool"), "");
    auto r = runProcess({"ip", "-V"}, Output::Capture);
    EXPECT_FALSE(fs::exists(marker)) << r.output;
    EXPECT_EQ(r.output.find("stand-in"), std::string::npos);
    EXPECT_FALSE(runProcess({"tarvik-test-tool"}, Output::Capture).started);
    EXPECT_FALSE(fs::exists(marker));

    auto env = runProcess({"sh", "-c", "echo \"$PATH\""}, Output::Capture);
    EXPECT_EQ(env.output, std::string(kToolPath) + "\n");
    ::setenv("PATH", saved.c_str(), 1);

    {
        ToolPathGuard guard;
        fs::current_path(dir);
        setToolPath("relative:.");
        EXPECT_EQ(findTool("ip"), "");
        setToolPath(dir.string());
        EXPECT_EQ(findTool("ip"), (dir / "ip").string());
        auto stand = runProcess({"ip"}, Output::Capture);
        EXPECT_TRUE(stand.ok());
        EXPECT_EQ(stand.output, "stand-in\n");
        EXPECT_TRUE(fs::exists(marker));
        fs::current_path("/");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::helper

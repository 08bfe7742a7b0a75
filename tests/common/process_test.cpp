#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr size_t kCap = 1 << 20;

// Programs looked up where the system keeps them, as the helper runs its tools.
ProcessOptions lookedUp(Output output, std::optional<milliseconds> deadline = milliseconds(5000)) {
    ProcessOptions o;
    o.output = output;
    o.searchPath = "/usr/bin:/bin";
    o.deadline = deadline;
    o.maxOutput = kCap;
    o.nullInput = true;
    return o;
}

// The result of a run that must have started.
ProcessResult ran(const std::vector<std::string>& argv, const ProcessOptions& options) {
    auto r = runProcess(argv, options);
    EXPECT_TRUE(r.ok()) << joinArgs(argv) << ": " << (r ? "" : r.error().text);
    return r ? *r : ProcessResult{};
}

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
    auto r = ran({"sh", "-c", "echo out; echo err >&2; exit 3"}, lookedUp(Output::Capture));
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.output, "out\nerr\n");

    auto quiet = ran({"sh", "-c", "echo out; echo err >&2"}, lookedUp(Output::Discard));
    EXPECT_TRUE(quiet.succeeded());
    EXPECT_EQ(quiet.output, "");

    // The desktop program's way: a path as given, our environment, no deadline or cap.
    auto plain = ran({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, {});
    EXPECT_EQ(plain.exitCode, 4);
    EXPECT_EQ(plain.output, "out\nerr\n");
}

TEST(RunProcess, PassesEachArgumentUntouched) {
    auto r = ran({"printf", "%s|", "a b", "$HOME", ";", "", "*"}, lookedUp(Output::Capture));
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "a b|$HOME|;||*|");
}

TEST(RunProcess, ProgramThatCannotStartIsAnError) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> searchPath;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {{"tarvik-test-no-such-program", "x"},
              "/usr/bin:/bin",
              "fork/exec tarvik-test-no-such-program: No such file or directory"},
             {{"/nonexistent/ip"},
              "/usr/bin:/bin",
              "fork/exec /nonexistent/ip: No such file or directory"},
             {{"/nonexistent/ip"},
              std::nullopt,
              "fork/exec /nonexistent/ip: No such file or directory"},
             // Without a search path a bare name is not looked up on ours.
             {{"sh", "-c", "true"}, std::nullopt, "fork/exec sh: No such file or directory"},
             {{}, "/usr/bin:/bin", "fork/exec: no program"}}) {
        ProcessOptions o;
        o.searchPath = c.searchPath;
        auto r = runProcess(c.argv, o);
        ASSERT_FALSE(r.ok()) << joinArgs(c.argv);
        EXPECT_EQ(r.error().text, c.error);
    }
}

// A program that hangs is killed at the deadline and counts as failed, whether its output is
// kept or not; the deadline is short here only so that the test is quick.
TEST(RunProcess, HungProgramIsKilledAtTheDeadline) {
    for (Output output : {Output::Capture, Output::Discard}) {
        auto r =
            ran({"sh", "-c", "echo started; exec sleep 600"}, lookedUp(output, milliseconds(300)));
        EXPECT_TRUE(r.timedOut);
        EXPECT_FALSE(r.succeeded());
        if (output == Output::Capture) {
            EXPECT_EQ(r.output, "started\nkilled after 300 ms");
        }
    }
    // One that finishes in time is untouched by it.
    auto quick = ran({"sh", "-c", "echo done"}, lookedUp(Output::Capture, std::chrono::minutes(1)));
    EXPECT_TRUE(quick.succeeded());
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.output, "done\n");
}

TEST(RunProcess, RunawayOutputIsCutAtTheLimit) {
    // yes never ends by itself: only losing its pipe stops it. Both ways of waiting cut it.
    for (auto deadline :
         {std::optional<milliseconds>(milliseconds(60000)), std::optional<milliseconds>()}) {
        auto r = ran({"yes", "0123456789"}, lookedUp(Output::Capture, deadline));
        EXPECT_FALSE(r.succeeded());
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.output.size(), kCap) << (deadline ? "with a deadline" : "without");
    }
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
        auto r = ran({"python3", "-c", probe}, lookedUp(mode));
        ASSERT_TRUE(r.succeeded()) << r.output;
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

    std::vector<ProcessResult> runs;
    for (const char* sig : {"TERM", "INT"}) {
        const std::string script = std::string("kill -") + sig + " $$; echo survived";
        runs.push_back(ran({"sh", "-c", script}, lookedUp(Output::Capture)));
        runs.push_back(ran({"/bin/sh", "-c", script}, {}));
    }

    ::signal(SIGINT, oldInt);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    for (const auto& r : runs) EXPECT_EQ(r.exitCode, -1) << r.output;
}

// A search path is also the child's whole PATH; without one the child sees ours.
TEST(RunProcess, SearchPathIsTheChildsPath) {
    auto fixed = ran({"sh", "-c", "echo \"$PATH\""}, lookedUp(Output::Capture));
    EXPECT_EQ(fixed.output, "/usr/bin:/bin\n");

    const char* ours = ::getenv("PATH");
    auto inherited = ran({"/bin/sh", "-c", "echo \"$PATH\""}, {});
    EXPECT_EQ(inherited.output, std::string(ours ? ours : "") + "\n");
}

TEST(StartDetached, StartsInTheBackgroundOrSaysWhyNot) {
    char tmpl[] = "/tmp/tarvik-detached-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path marker = fs::path(tmpl) / "ran";
    ASSERT_EQ(startDetached({"/bin/sh", "-c", ": > '" + marker.string() + "'"}), std::nullopt);
    for (int i = 0; i < 500 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(fs::exists(marker));
    fs::remove_all(tmpl);

    auto e = startDetached({"/nonexistent/tarvikd", "--once"});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text, "fork/exec /nonexistent/tarvikd: No such file or directory");
}

}  // namespace
}  // namespace tarvik

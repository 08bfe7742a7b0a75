// Split tunnelling's placing on the real cgroup v2 tree (as root): only the listing user's own
// processes go into the group, "exclude" takes no other user's and no root's, and they go back
// to the group they came from when the table goes or the entry is removed. Groups of the test's
// own, removed afterwards; nft's probe runs in a network namespace of the test's.
#include "helper/split/split_tunnel.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/split/exec_watch.h"
#include "tests/support/in_child.h"
#include "tests/support/needs.h"

namespace tarvik::helper::split {
namespace {

constexpr uid_t kUser = 60125, kOtherUser = 60126;

std::string cgroupOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return {};
}

std::string exeOf(pid_t pid) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A sleep of uid's, started in the group dir (when given) before it drops root.
pid_t sleeper(uid_t uid, const std::string& groupDir, const std::string& sleep) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!groupDir.empty()) {
            std::ofstream(groupDir + "/cgroup.procs") << ::getpid() << "\n";
        }
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        ::execl(sleep.c_str(), "sleep", "60", nullptr);
        ::_exit(127);
    }
    // Until it runs the program (bounded).
    for (int i = 0; i < 500 && exeOf(pid) != sleep; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
}

TEST(SplitTunnel, PlacesTheUsersOwnProgramsAndPutsThemBackWhereTheyCameFrom) {
    if (::geteuid() != 0) TARVIK_MISSING("root");
    std::string result = testing::inChild([]() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0) return std::string("skip: ") + std::strerror(errno);
        std::string failures;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures += what + "\n";
        };
        const std::string tag = std::to_string(::getpid());
        std::ifstream mi("/proc/self/mountinfo");
        auto c2 = findCgroup2(std::string((std::istreambuf_iterator<char>(mi)), {}));
        if (!c2) return std::string("skip: a cgroup v2 hierarchy");
        Group origin = groupIn(*c2, "tarvik-split-origin-" + tag);
        if (!openGroup(origin)) return std::string("cannot make the origin group");
        const std::string originPath = "/tarvik-split-origin-" + tag;
        char real[PATH_MAX];
        if (!::realpath("/bin/sleep", real)) return std::string("skip: sleep");
        const std::string sleep = real;

        pid_t mine = sleeper(kUser, origin.dir, sleep);
        pid_t theirs = sleeper(kOtherUser, "", sleep);
        pid_t roots = sleeper(0, "", sleep);
        {
            auto split = SplitTunnel::open(-1, "tarvik-split-unit-" + tag);
            const std::string groupPath = "/tarvik-split-unit-" + tag;
            if (!split->matchable()) {
                failures += "not matchable: " + split->view(0).unavailable + "\n";
            } else {
                auto members = [&] { return split->members(); };
                split->tableInPlace(true);
                auto added = split->add(kUser, {sleep, ""});
                check(added.ok(), "add");
                check(members() == std::vector<pid_t>{mine}, "only the user's own sleep is placed");
                check(!split->add(0, {sleep, ""}), "root's list refused");

                auto refused = [&](uint32_t uid, pid_t pid, const std::string& error) {
                    auto err = split->exclude(uid, pid);
                    check(err && err->text == error,
                          "exclude " + std::to_string(pid) + ": " + (err ? err->text : "placed"));
                };
                refused(kUser, theirs, "split tunnelling: not a process of yours");
                refused(kUser, roots, "split tunnelling: not a process of yours");
                refused(0, roots, "split tunnelling: root's processes are never placed");

                split->tableInPlace(false);
                check(members().empty(), "the group empties with the table");
                check(cgroupOf(mine) == originPath, "back where it came from: " + cgroupOf(mine));

                split->tableInPlace(true);
                check(cgroupOf(mine) == groupPath, "placed again when the table returns");
                check(split->remove(kUser, sleep).ok(), "remove");
                check(members().empty() && cgroupOf(mine) == originPath,
                      "an entry removed takes its programs out");

                // An "exclude" outlives changes of the list.
                check(split->exclude(kUser, mine) == std::nullopt, "exclude of the user's own");
                check(split->add(kUser, {"/usr/bin/other", ""}).ok() &&
                          split->remove(kUser, "/usr/bin/other").ok(),
                      "add and remove");
                check(cgroupOf(mine) == groupPath, "the excluded process stays");
                split->tableInPlace(false);
                check(cgroupOf(mine) == originPath, "and goes back with the table");
            }
            for (pid_t pid : {mine, theirs, roots}) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            // A group with no process left goes at once; a zombie may keep it a moment.
            for (const auto& dir : {split->group().dir, origin.dir})
                for (int i = 0; i < 300 && ::rmdir(dir.c_str()) != 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return failures.empty() ? std::string("ok") : failures;
    });
    if (result.starts_with("skip: ")) TARVIK_MISSING(result.substr(6));
    EXPECT_EQ(result, "ok");
}

// The connector's thread places a listed program as it starts, and leaves alone a program of
// the same user that is not listed.
TEST(SplitTunnel, TheExecWatchPlacesAListedProgramAsItStarts) {
    if (::geteuid() != 0) TARVIK_MISSING("root");
    std::string result = testing::inChild([]() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0) return std::string("skip: ") + std::strerror(errno);
        const std::string tag = std::to_string(::getpid());
        char sleepPath[PATH_MAX], tailPath[PATH_MAX];
        if (!::realpath("/bin/sleep", sleepPath) || !::realpath("/usr/bin/tail", tailPath))
            return std::string("skip: sleep and tail");
        // The watch's thread lives as long as this process: so does what it places into.
        SplitTunnel* split = SplitTunnel::open(-1, "tarvik-split-watch-" + tag).release();
        if (!split->matchable()) return "not matchable: " + split->view(0).unavailable;
        if (!split->add(kUser, {sleepPath, ""})) return std::string("add");
        split->tableInPlace(true);
        startExecWatch(*split);
        if (auto why = split->view(kUser).unavailable; !why.empty()) return "watch: " + why;

        std::string failures;
        pid_t listed = sleeper(kUser, "", sleepPath);
        const std::string groupPath = "/tarvik-split-watch-" + tag;
        bool placed = false;
        for (int i = 0; i < 500 && !placed; ++i) {
            placed = cgroupOf(listed) == groupPath;
            if (!placed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!placed) failures += "the listed program was not placed\n";
        // Not listed: a tail of the same user, started the same way, stays where it was.
        pid_t other = ::fork();
        if (other == 0) {
            if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
                ::_exit(1);
            ::execl(tailPath, "tail", "-f", "/dev/null", nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 500 && exeOf(other) != tailPath; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The listed one shows the watch has been through this exec's event by now.
        pid_t after = sleeper(kUser, "", sleepPath);
        for (int i = 0; i < 500 && cgroupOf(after) != groupPath; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (cgroupOf(other) == groupPath) failures += "a program not listed was placed\n";
        split->tableInPlace(false);
        for (pid_t pid : {listed, other, after}) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int i = 0; i < 300 && ::rmdir(split->group().dir.c_str()) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return failures.empty() ? std::string("ok") : failures;
    });
    if (result.starts_with("skip: ")) TARVIK_MISSING(result.substr(6));
    EXPECT_EQ(result, "ok");
}

}  // namespace
}  // namespace tarvik::helper::split

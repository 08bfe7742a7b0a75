// Split tunnelling's kernel side: where cgroup v2 is, moving a process (and so its children)
// into a group, and whether nftables can match sockets by that group. The real hierarchy is
// used, in a group of the test's own that is removed afterwards.
#include "helper/split/cgroup.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "helper/firewall.h"
#include "tests/support/in_child.h"
#include "tests/support/needs.h"

namespace tarvik::helper::split {
namespace {

TEST(SplitCgroup, FindsCgroup2WhereItIsMounted) {
    const std::string hybrid =
        "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
        "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    auto h = findCgroup2(hybrid);
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(h->mountPoint, "/sys/fs/cgroup/unified");
    EXPECT_EQ(h->nftPrefix, "unified");
    Group g = groupIn(*h);
    EXPECT_EQ(g.dir, "/sys/fs/cgroup/unified/tarvik-split");
    EXPECT_EQ(g.nftPath, "unified/tarvik-split");
    EXPECT_EQ(g.level, 1);

    // Optional fields before the separator, as systemd's shared mounts have.
    auto u = findCgroup2(
        "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->mountPoint, "/sys/fs/cgroup");
    EXPECT_EQ(groupIn(*u).nftPath, "tarvik-split");

    // Not the hierarchy's root, or not where nft looks: no group nft could name.
    for (const char* none : {
             "",
             "42 32 0:39 /user.slice /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
             "42 32 0:39 / /mnt/cg2 rw - cgroup2 cgroup2 rw\n",
             "42 32 0:39 / /sys/fs/cgroupx rw - cgroup2 cgroup2 rw\n",
             "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup cgroup rw\n",
             "garbage\n",
         }) {
        auto r = findCgroup2(none);
        ASSERT_FALSE(r) << none;
        EXPECT_EQ(r.error().text,
                  "split tunnelling: no cgroup v2 hierarchy mounted below /sys/fs/cgroup");
    }
    auto escaped = findCgroup2("42 32 0:39 / /sys/fs/cgroup/my\\040tree rw - cgroup2 cgroup2 rw\n");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->nftPrefix, "my tree");
}

std::string cgroupOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return {};
}

// A child that forks a grandchild after it was placed, so that both can be looked at.
TEST(SplitCgroup, APlacedProcessAndItsChildrenAreInTheGroupAndTheMatchLoads) {
    if (::geteuid() != 0) TARVIK_MISSING("root");
    std::ifstream mi("/proc/self/mountinfo");
    std::string mountinfo((std::istreambuf_iterator<char>(mi)), {});
    auto c2 = findCgroup2(mountinfo);
    if (!c2) TARVIK_MISSING("a cgroup v2 hierarchy");
    Group g = groupIn(*c2, "tarvik-split-test-" + std::to_string(::getpid()));
    auto fd = openGroup(g);
    ASSERT_TRUE(fd) << fd.error().text;

    // Orphans come back to this process, so that it reaps the grandchild itself.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int go[2], told[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(told), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char b;
        if (::read(go[0], &b, 1) != 1) ::_exit(1);
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::pause();
            ::_exit(0);
        }
        (void)!::write(told[1], &grandchild, sizeof grandchild);
        ::pause();
        ::_exit(0);
    }
    auto uid = processUid(child);
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, ::getuid());
    EXPECT_EQ(placeProcess(fd->get(), child), std::nullopt);
    const std::string want = "/" + g.dir.substr(c2->mountPoint.size() + 1);
    EXPECT_EQ(cgroupOf(child), want);
    (void)!::write(go[1], "x", 1);
    pid_t grandchild = 0;
    ASSERT_EQ(::read(told[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    EXPECT_EQ(cgroupOf(grandchild), want) << "children follow their parent";
    auto procs = groupProcs(fd->get());
    ASSERT_TRUE(procs);
    EXPECT_NE(procs->find(std::to_string(grandchild)), std::string::npos);
    EXPECT_NE(placeProcess(fd->get(), 0), std::nullopt);

    // The match, in a network namespace of its own (the machine's own ruleset is not touched);
    // /sys stays the machine's, where nft resolves the group's path.
    std::string probe = testing::inChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0) return std::string("skip: ") + std::strerror(errno);
        auto err = probeCgroupMatch(g.nftPath, g.level);
        auto missing = probeCgroupMatch(g.nftPath + "-missing", g.level);
        if (err) return err->text;
        return missing ? "ok; missing: " + missing->text : std::string("ok; missing matched");
    });
    if (probe.starts_with("skip: ")) TARVIK_MISSING(probe.substr(6));
    EXPECT_EQ(probe.substr(0, 15), "ok; missing: sp") << probe;
    EXPECT_NE(probeCgroupMatch("unified/x } accept; {", 1), std::nullopt);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::kill(grandchild, SIGKILL);
    ::waitpid(grandchild, nullptr, 0);
    fd->reset();
    bool removed = false;
    for (int i = 0; i < 600 && !removed; ++i) {
        removed = ::rmdir(g.dir.c_str()) == 0;
        if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(removed) << g.dir << ": " << std::strerror(errno);
}

}  // namespace
}  // namespace tarvik::helper::split

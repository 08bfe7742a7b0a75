// The process-event connector: an exec anywhere on the machine is heard at once; what is not a
// whole exec event is passed over.
#include "helper/split/proc_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/needs.h"

namespace tarvik::helper::split {
namespace {

std::vector<uint8_t> datagram(uint32_t what, pid_t tgid, size_t cut = 0) {
    std::vector<uint8_t> d(NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(proc_event));
    nlmsghdr nl{};
    nl.nlmsg_len = static_cast<uint32_t>(d.size());
    cn_msg cn{};
    cn.id.idx = CN_IDX_PROC;
    cn.id.val = CN_VAL_PROC;
    cn.len = sizeof(proc_event);
    proc_event ev{};
    ev.what = static_cast<decltype(ev.what)>(what);
    ev.event_data.exec.process_pid = tgid;
    ev.event_data.exec.process_tgid = tgid;
    std::memcpy(d.data(), &nl, sizeof nl);
    std::memcpy(d.data() + NLMSG_HDRLEN, &cn, sizeof cn);
    std::memcpy(d.data() + NLMSG_HDRLEN + sizeof cn, &ev, sizeof ev);
    d.resize(d.size() - cut);
    return d;
}

TEST(SplitProcEvents, OnlyWholeExecEventsAreRead) {
    auto exec = parseProcEvent(datagram(proc_event::PROC_EVENT_EXEC, 4242));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->pid, 4242);
    EXPECT_FALSE(parseProcEvent(datagram(proc_event::PROC_EVENT_FORK, 4242)));
    EXPECT_FALSE(parseProcEvent(datagram(proc_event::PROC_EVENT_EXEC, 0)));
    for (size_t cut : {size_t{1}, sizeof(proc_event), sizeof(proc_event) + sizeof(cn_msg) + 1})
        EXPECT_FALSE(parseProcEvent(datagram(proc_event::PROC_EVENT_EXEC, 4242, cut))) << cut;
    auto other = datagram(proc_event::PROC_EVENT_EXEC, 4242);
    other[NLMSG_HDRLEN] ^= 0xff;  // another connector's message
    EXPECT_FALSE(parseProcEvent(other));
    auto longer = datagram(proc_event::PROC_EVENT_EXEC, 4242);
    longer[0] = 0xff;  // says it is longer than what came
    EXPECT_FALSE(parseProcEvent(longer));
    EXPECT_FALSE(parseProcEvent({}));
}

// The time from an exec to its event is what bounds how much an excluded program can do before
// it is placed; here it has to arrive, well inside a generous bound.
TEST(SplitProcEvents, AnExecIsHeard) {
    if (::geteuid() != 0) TARVIK_MISSING("root");
    auto events = ProcEvents::open();
    if (!events) TARVIK_MISSING(events.error().text.c_str());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool heard = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!heard && std::chrono::steady_clock::now() < until) {
        auto ev = events->nextExec(std::chrono::seconds(1));
        ASSERT_TRUE(ev) << ev.error().text;
        heard = *ev && (*ev)->pid == child;
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace tarvik::helper::split

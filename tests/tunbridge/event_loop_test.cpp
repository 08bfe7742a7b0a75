// The loop's contract with watchers that go away: no event reaches a watcher after remove(),
// whether it was already fetched in the same round or its socket outlives the descriptor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tunbridge/event_loop.h"

namespace tarvik::tunbridge::test {
namespace {

struct SocketPair {
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void poke() const { (void)!::write(fds[0], "x", 1); }
    int fds[2] = {-1, -1};
};

// Whichever of two watchers runs first in a round ends the other, as a session can end another
// (an eviction) or itself a sibling watcher.
struct Rival final : Watcher {
    void onEvents(uint32_t) override {
        ++calls;
        if (gone) ++callsWhileGone;
        if (other->gone) return;
        loop->remove(otherFd, other);
        other->gone = true;
    }
    EventLoop* loop = nullptr;
    Rival* other = nullptr;
    int otherFd = -1;
    bool gone = false;
    int calls = 0, callsWhileGone = 0;
};

TEST(EventLoopTest, RemovedWatcherMissesEventsAlreadyFetched) {
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.ok());
    SocketPair a, b;
    Rival ra, rb;
    ra.loop = rb.loop = loop->get();
    ra.other = &rb;
    rb.other = &ra;
    ra.otherFd = b.fds[1];
    rb.otherFd = a.fds[1];
    ASSERT_FALSE((*loop)->add(a.fds[1], EPOLLIN, &ra));
    ASSERT_FALSE((*loop)->add(b.fds[1], EPOLLIN, &rb));
    a.poke();
    b.poke();
    EXPECT_EQ((*loop)->poll(1000), 2);  // both ready at once: one round
    EXPECT_EQ(ra.calls + rb.calls, 1);
    EXPECT_EQ(ra.callsWhileGone + rb.callsWhileGone, 0);
    // And later rounds do not see the removed one either.
    a.poke();
    b.poke();
    EXPECT_EQ((*loop)->poll(1000), 1);
    EXPECT_EQ(ra.callsWhileGone + rb.callsWhileGone, 0);
}

struct Counter final : Watcher {
    void onEvents(uint32_t) override { ++calls; }
    int calls = 0;
};

// A spawned child holds a copy of every descriptor until it execs: the socket then outlives our
// descriptor, and only an explicit end of the watch keeps its events from the freed watcher.
TEST(EventLoopTest, ResetWatchEndsBeforeTheSocketDoes) {
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.ok());
    SocketPair gone, control;
    Counter goneWatcher, controlWatcher;
    {
        WatchedFd w;
        ASSERT_FALSE(w.watch(**loop, UniqueFd(gone.fds[1]), EPOLLIN | EPOLLET, &goneWatcher));
        gone.fds[1] = -1;           // owned by w now
        int copy = ::dup(w.get());  // the child's copy
        ASSERT_GE(copy, 0);
        ASSERT_FALSE((*loop)->add(control.fds[1], EPOLLIN | EPOLLET, &controlWatcher));
        w.reset();
        gone.poke();
        control.poke();
        for (int i = 0; i < 100 && controlWatcher.calls == 0; ++i) (*loop)->poll(100);
        ::close(copy);
    }
    EXPECT_EQ(controlWatcher.calls, 1);
    EXPECT_EQ(goneWatcher.calls, 0);
}

}  // namespace
}  // namespace tarvik::tunbridge::test

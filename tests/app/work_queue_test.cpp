// The worker queues of the connection: order, what "idle" means to the tests' waitIdle, and what
// a closing program still takes.
#include "app/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvik::app {
namespace {

TEST(WorkQueue, IdleOnlyWithNothingQueuedAndNothingInHand) {
    WorkQueue<int> q;
    EXPECT_TRUE(q.idle());
    q.push(1);
    q.push(2);
    EXPECT_FALSE(q.idle());
    auto never = [] { return false; };
    EXPECT_EQ(q.take(never, false), 1);
    EXPECT_EQ(q.take(never, false), 2);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.idle()) << "the second item is still being worked on";
    q.done();
    EXPECT_TRUE(q.idle());
}

// Stopping: the event queue still hands out what was posted; the command lane hands out nothing
// more and leaves it to be drained.
TEST(WorkQueue, StoppingTakesByThePolicy) {
    auto stopped = [] { return true; };
    WorkQueue<int> events;
    events.push(7);
    EXPECT_EQ(events.take(stopped, false), 7);
    events.done();
    EXPECT_EQ(events.take(stopped, false), std::nullopt);

    WorkQueue<int> lane;
    lane.push(8);
    lane.push(9);
    EXPECT_EQ(lane.take(stopped, true), std::nullopt);
    EXPECT_EQ(lane.drain(), (std::deque<int>{8, 9}));
    EXPECT_TRUE(lane.idle());
}

TEST(WorkQueue, WakeEndsAWaitWhenTheStopComes) {
    WorkQueue<int> q;
    std::atomic<bool> stopping{false};
    std::optional<int> got = 0;
    std::thread worker([&] { got = q.take([&] { return stopping.load(); }, true); });
    stopping = true;
    q.wake();
    worker.join();
    EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace tarvik::app

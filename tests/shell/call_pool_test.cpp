// The threads that run the page's calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "shell/call_pool.h"

namespace tarvik::shell {
namespace {

using namespace std::chrono_literals;

// Far longer than a thread takes to start and run a few lines, even on a loaded machine.
constexpr auto kWait = 30s;

TEST(CallPool, ABlockedCallDoesNotHoldUpTheNext) {
    CallPool pool(4);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> second;
    ASSERT_TRUE(pool.submit([released] { released.wait(); }));
    ASSERT_TRUE(pool.submit([&second] { second.set_value(); }));
    EXPECT_EQ(second.get_future().wait_for(kWait), std::future_status::ready);
    release.set_value();
    pool.stop();
    EXPECT_EQ(pool.threads(), 0u);
}

TEST(CallPool, AtTheLimitCallsWaitTheirTurn) {
    CallPool pool(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.submit([&, released] {
        released.wait();
        ++ran;
    }));
    std::promise<void> done;
    ASSERT_TRUE(pool.submit([&] {
        ++ran;
        done.set_value();
    }));
    EXPECT_EQ(pool.threads(), 1u);
    EXPECT_EQ(ran.load(), 0);
    release.set_value();
    EXPECT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(ran.load(), 2);
}

TEST(CallPool, StopFinishesRunningCallsAndDropsQueuedOnes) {
    CallPool pool(1);
    std::promise<void> started;
    std::atomic<bool> finished{false};
    std::atomic<bool> queuedRan{false};
    ASSERT_TRUE(pool.submit([&] {
        started.set_value();
        // Still running when stop() has taken the threads and the queue: it lets go of its
        // threads before it waits for them, which shows as no threads left.
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (pool.threads() != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        finished = true;
    }));
    ASSERT_TRUE(pool.submit([&] { queuedRan = true; }));
    started.get_future().wait();
    pool.stop();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(queuedRan);
    EXPECT_FALSE(pool.submit([] {}));
}

}  // namespace
}  // namespace tarvik::shell

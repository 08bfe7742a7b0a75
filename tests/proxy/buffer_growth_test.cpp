// Read buffers grow from one budget for the process.
#include "proxy/relay/buffer_growth.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "proxy/limits.h"

namespace tarvik::proxy {
namespace {

constexpr std::size_t kStep = kTunnelReadMax - kTunnelReadMin;

// Buffers grow until the budget is spent; then only a forced growth goes through, and what a
// buffer gave back (shrinking, or going) lets the next one grow.
TEST(BufferGrowth, TheBudgetIsSharedAndGivenBack) {
    const std::size_t before = BufferGrowth::grownBytes();
    std::vector<std::unique_ptr<BufferGrowth>> buffers;
    while (BufferGrowth::grownBytes() - before + kStep <= kReadGrowthBudget) {
        buffers.push_back(std::make_unique<BufferGrowth>());
        ASSERT_TRUE(buffers.back()->grow(kTunnelReadMin, kTunnelReadMax));
        ASSERT_LT(buffers.size(), 10'000u);
    }
    BufferGrowth late;
    EXPECT_FALSE(late.grow(kTunnelReadMin, kTunnelReadMax)) << "grew past the budget";
    EXPECT_TRUE(late.grow(kTunnelReadMin, 2 * kTunnelReadMin, /*force=*/true));
    EXPECT_TRUE(late.grow(kTunnelReadMin, kTunnelReadMin)) << "no growth needs no budget";
    late.reset();

    buffers.back()->reset();
    EXPECT_TRUE(late.grow(kTunnelReadMin, kTunnelReadMax));
    buffers.pop_back();  // held nothing after its reset
    buffers.erase(buffers.begin());
    BufferGrowth next;
    EXPECT_TRUE(next.grow(kTunnelReadMin, kTunnelReadMax));
    buffers.clear();
    late.reset();
    next.reset();
    EXPECT_EQ(BufferGrowth::grownBytes(), before);
}

}  // namespace
}  // namespace tarvik::proxy

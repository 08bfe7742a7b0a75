#include "proxy/relay/buffer_growth.h"

#include <atomic>

#include "proxy/limits.h"

namespace tarvik::proxy {
namespace {

std::atomic<std::size_t> g_grown{0};

}  // namespace

bool BufferGrowth::grow(std::size_t from, std::size_t to, bool force) {
    if (to <= from) return true;
    const std::size_t extra = to - from;
    std::size_t now = g_grown.load(std::memory_order_relaxed);
    do {
        if (!force && now + extra > kReadGrowthBudget) return false;
    } while (!g_grown.compare_exchange_weak(now, now + extra, std::memory_order_relaxed));
    held_ += extra;
    return true;
}

void BufferGrowth::reset() {
    g_grown.fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
}

std::size_t BufferGrowth::grownBytes() {
    return g_grown.load(std::memory_order_relaxed);
}

}  // namespace tarvik::proxy

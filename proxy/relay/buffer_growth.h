// Read buffers start small and double while reads fill them, so that a bulk transfer makes few
// system calls. What they grow past their first size comes from one budget for the process: a
// few busy connections get large reads, while thousands of connections stalled behind a peer that
// reads nothing each keep the small buffer they started with.
#pragma once

#include <cstddef>

namespace tarvik::proxy {

// One buffer's growth, given back when it shrinks or goes.
class BufferGrowth {
  public:
    BufferGrowth() = default;
    BufferGrowth(const BufferGrowth&) = delete;
    BufferGrowth& operator=(const BufferGrowth&) = delete;
    ~BufferGrowth() { reset(); }

    // Whether the buffer may grow from `from` to `to` bytes; the growth is taken from the budget
    // if so. `force`: the caller cannot go on without it (counted, even past the budget).
    bool grow(std::size_t from, std::size_t to, bool force = false);
    void reset();  // the buffer is back to nothing

    // What all buffers hold past their first size, for tests.
    static std::size_t grownBytes();

  private:
    std::size_t held_ = 0;
};

}  // namespace tarvik::proxy

// When to look closer at a running tunnel. The helper's counters alone cannot tell a dead
// tunnel from an idle one, so they only decide when a probe through the tunnel is worth
// sending: soon when bytes go out and none come back, later when nothing moves at all.
#pragma once

#include <chrono>
#include <cstdint>

#include "app/limits.h"

namespace tarvik::app {

struct HealthWatch {
    using Clock = std::chrono::steady_clock;
    bool primed = false;
    int64_t up = 0, down = 0;
    Clock::time_point lastIn{};     // the downlink last moved (or the watch began)
    Clock::time_point lastProbe{};  // the last probe began
    bool sentSinceIn = false;       // the uplink moved since then
};

// A fresh watch, as when a tunnel comes up with these counters.
void resetHealth(HealthWatch& h, HealthWatch::Clock::time_point now, int64_t up, int64_t down);

// Takes the counters of one status answer; true when a probe should go out now.
bool observeHealth(HealthWatch& h, int64_t up, int64_t down, HealthWatch::Clock::time_point now,
                   const Limits& limits);

}  // namespace tarvik::app

#include "app/health.h"

namespace tarvik::app {

void resetHealth(HealthWatch& h, HealthWatch::Clock::time_point now, int64_t up, int64_t down) {
    h = HealthWatch{};
    h.primed = true;
    h.up = up;
    h.down = down;
    h.lastIn = now;
    h.lastProbe = now;
}

bool observeHealth(HealthWatch& h, int64_t up, int64_t down, HealthWatch::Clock::time_point now,
                   const Limits& limits) {
    if (!h.primed || down < h.down || up < h.up) {
        // First answer, or counters of a new tunnel: start over from here.
        h.primed = true;
        h.up = up;
        h.down = down;
        h.lastIn = now;
        h.sentSinceIn = false;
        return false;
    }
    if (down > h.down) {
        h.lastIn = now;
        h.sentSinceIn = false;
    } else if (up > h.up) {
        h.sentSinceIn = true;
    }
    h.up = up;
    h.down = down;
    auto quiet = now - h.lastIn;
    auto window = h.sentSinceIn ? limits.healthStall : limits.healthIdle;
    if (quiet < window) return false;
    // One probe per window: its own answer moves the downlink when the tunnel is alive.
    if (now - h.lastProbe < window) return false;
    h.lastProbe = now;
    return true;
}

}  // namespace tarvik::app

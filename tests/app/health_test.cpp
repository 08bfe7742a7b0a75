/*
 * Feeds observeHealth a run of byte counters at one-second steps and records the seconds at which
 * it asks for a probe. Each case starts from a fresh HealthWatch, which resetHealth primes with
 * the first counter pair, so index 0 is both the baseline and the first observation.
 */
#include "app/health.h"

#include <gtest/gtest.h>

namespace tarvik::app {
namespace {

using namespace std::chrono_literals;
using Clock = HealthWatch::Clock;

// Counters one second apart, and on which of those seconds a probe goes out.
struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> counters;  // up, down
    std::vector<int> probes;
};

TEST(HealthWatch, ProbesOnlyWhenNothingComesBack) {
    Limits limits;  // stall 2 s, idle 3 s
    const std::vector<Case> cases = {
        {"traffic both ways", {{0, 0}, {10, 10}, {20, 20}, {30, 30}, {40, 40}, {50, 50}}, {}},
        {"sending into silence", {{0, 0}, {10, 0}, {20, 0}, {30, 0}, {40, 0}}, {2, 4}},
        {"idle", {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {3, 6}},
        {"the probe's answer counts as traffic",
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {5, 9}, {5, 9}},
         {3}},
        {"a new tunnel's counters start over", {{0, 100}, {5, 100}, {0, 0}, {0, 0}}, {}},
    };
    for (const auto& c : cases) {
        HealthWatch h;
        auto t0 = Clock::now();
        resetHealth(h, t0, c.counters[0].first, c.counters[0].second);
        std::vector<int> probes;
        for (size_t i = 0; i < c.counters.size(); ++i) {
            auto [up, down] = c.counters[i];
            // Sending into silence gives probes at 2 and 4, idling at 3 and 6: a probe restarts
            // the wait instead of repeating every second.
            if (observeHealth(h, up, down, t0 + std::chrono::seconds(i), limits))
                probes.push_back(static_cast<int>(i));
        }
        EXPECT_EQ(probes, c.probes) << c.name;
    }
}

}  // namespace
}  // namespace tarvik::app

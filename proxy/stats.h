// Traffic counters by name, created with the instance and never removed, so that readers need no
// lock: the map is fixed before the first byte moves and only the atomics change afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tarvik::proxy {

class Stats {
  public:
    // Registers a counter; the pointer stays valid as long as this object. Only before start.
    std::atomic<int64_t>* add(std::string name);
    // The counter of that name, or null when there is none.
    const std::atomic<int64_t>* counter(std::string_view name) const;

  private:
    // Each counter on a cache line of its own: uplink and downlink are bumped from different
    // threads at once.
    struct alignas(64) Slot {
        std::atomic<int64_t> value{0};
    };
    std::map<std::string, std::unique_ptr<Slot>, std::less<>> counters_;
};

// The two counters of one outbound; either may be absent.
struct TrafficCounters {
    std::atomic<int64_t>* up = nullptr;
    std::atomic<int64_t>* down = nullptr;

    void addUp(std::size_t n) const {
        if (up) up->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    }
    void addDown(std::size_t n) const {
        if (down) down->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    }
};

}  // namespace tarvik::proxy

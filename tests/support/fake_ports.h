// A small stand-in for the data path, for tests of the engine and the helper.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "helper/data_path_port.h"

namespace tarvik::testing {

// Records what the engine asked for, in order ("open tun tarvik0 1500", "start core", ...).
struct Journal {
    std::mutex mu;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard l(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard l(mu);
        return std::exchange(events, {});
    }
};

struct FakeDataPath : helper::DataPathLauncher {
    Journal& journal;
    explicit FakeDataPath(Journal& j) : journal(j) {}

    // Failures to inject, by part; empty means succeed.
    std::string failOpen, failCore, failStack;
    // Open a real TUN device instead of pretending (needs root and /dev/net/tun).
    bool realTun = false;
    // What every new data path has carried.
    Traffic carried;
    config::TunnelSettings lastSettings;  // as the engine handed them over

    Result<std::unique_ptr<helper::RunningDataPath>> launch(
        const config::TunnelSettings& settings) override;
    std::array<int, 3> coreVersion() const override { return {9, 8, 7}; }
};

}  // namespace tarvik::testing

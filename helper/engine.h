// The tunnel engine: runs one data path at a time for tarvikd. Its operations may be called from
// any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/traffic.h"
#include "config/tunnel_document.h"
#include "helper/data_path_port.h"

namespace tarvik::helper {

inline constexpr std::string_view kTunName = "tarvik0";
inline constexpr int kTunMTU = 1500;

class Engine {
  public:
    explicit Engine(DataPathLauncher& launcher) : launcher_(launcher) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Status Start(const config::TunnelSettings& settings);
    void Stop();
    bool Running();
    // What the running tunnel carried; zero when none runs.
    Traffic traffic();
    std::string XrayVersion() const;

  private:
    DataPathLauncher& launcher_;
    std::mutex mu_;  // the engine lock; taken after the helper's tunnel lock, never before
    // Shared so that a traffic read can finish outside the lock while a stop goes on.
    std::shared_ptr<RunningDataPath> running_;
};

}  // namespace tarvik::helper

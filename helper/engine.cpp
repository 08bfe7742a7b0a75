#include "helper/engine.h"

#include <chrono>

#include "common/duration.h"
#include "common/log.h"

namespace tarvik::helper {

using Clock = std::chrono::steady_clock;

Status Engine::Start(const config::TunnelSettings& settings) {
    auto begun = Clock::now();  // before the lock: the logged times include any wait for it
    std::lock_guard lock(mu_);
    if (running_) return makeError("already running");
    auto launched = launcher_.launch(settings);
    if (!launched) return launched.error();
    running_ = std::move(*launched);
    log::line("core: tun " + std::string(kTunName) + " up");
    log::line("core: ready in " + formatDuration(Clock::now() - begun));
    return std::nullopt;
}

void Engine::Stop() {
    {
        std::lock_guard lock(mu_);
        // Under the lock: a start that follows finds the device, listeners and process gone.
        if (running_) running_->stop();
        running_.reset();
    }
    log::line("core: stopped");
}

bool Engine::Running() {
    std::lock_guard lock(mu_);
    return running_ != nullptr;
}

Traffic Engine::traffic() {
    std::shared_ptr<RunningDataPath> running;
    {
        std::lock_guard lock(mu_);
        running = running_;
    }
    return running ? running->traffic() : Traffic{};
}

std::string Engine::XrayVersion() const {
    auto v = launcher_.coreVersion();
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

}  // namespace tarvik::helper

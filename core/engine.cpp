/*
 * Brings up the proxy core first and the TUN device with its network stack second, and takes them
 * down in the opposite order. The core's handle is stored only once both halves are up, so that
 * one member is what Start, Running and Traffic read as "running". One mutex guards the three
 * handles, and a failed Start leaves them all empty, so Start can be called again.
 */
#include "core/engine.h"

#include "common/duration.h"
#include "common/log.h"

namespace tarvik::core {

using Clock = std::chrono::steady_clock;

Status Engine::Start(std::string_view document) {
    auto begun = Clock::now();  // before the lock: the logged times include any wait for it
    std::lock_guard lock(mu_);
    if (instance_) return makeError("already running");

    auto config = core_.load(kConfigFormat, document);
    if (!config) return wrap("config", config.error());
    auto instance = core_.create(**config);
    if (!instance) return wrap("xray", instance.error());
    // An instance whose start failed may still hold listening ports, so it is closed before the
    // error goes back; otherwise the next attempt could find them taken.
    if (auto err = (*instance)->start()) {
        (*instance)->close();
        return wrap("xray start", *err);
    }
    log::line("core: xray up in " + formatDuration(Clock::now() - begun));

    // The instance is still a local here, out of reach of Stop, so this path has to close it
    // itself.
    if (auto err = startTun()) {
        (*instance)->close();
        return err;
    }
    instance_ = std::move(*instance);
    log::line("core: ready in " + formatDuration(Clock::now() - begun));
    return std::nullopt;
}

Status Engine::startTun() {
    if (auto err = bridge_.setLogLevel(kBridgeLogLevel)) return err;
    auto url = parseProxyURL(std::string(kSocksURLFormat) + std::to_string(kSocksPort));
    if (!url) return url.error();
    auto proxy = bridge_.makeProxy(*url);
    if (!proxy) return wrap("proxy", proxy.error());
    // Set before the stack exists: the stack hands its traffic to the forwarder, which needs a
    // proxy to dial through from the first flow on.
    bridge_.setForwarderProxy(std::move(*proxy));

    auto device = bridge_.openTun(kTunName, kTunMTU);
    if (!device) return wrap("tun device", device.error());
    auto stack = bridge_.createStack(**device);
    if (!stack) {
        (*device)->close();
        return wrap("netstack", stack.error());
    }
    // The members are filled only after the last step that can fail, so an error never leaves half
    // a tunnel behind.
    device_ = std::move(*device);
    stack_ = std::move(*stack);
    log::line("core: tun " + device_->name() + " up");
    return std::nullopt;
}

// Each handle is checked on its own, so stopping an idle engine only writes the log line.
void Engine::Stop() {
    std::lock_guard lock(mu_);
    // Traffic stops entering before the stack and the proxy behind it go away.
    if (device_) {
        device_->close();
        device_.reset();
    }
    if (stack_) {
        stack_->close();
        stack_->wait();
        stack_.reset();
    }
    if (instance_) {
        instance_->close();
        instance_.reset();
    }
    log::line("core: stopped");
}

bool Engine::Running() {
    std::lock_guard lock(mu_);
    return instance_ != nullptr;
}

int64_t Engine::Traffic(std::string_view direction) {
    std::shared_ptr<ProxyInstance> instance;
    {
        std::lock_guard lock(mu_);
        // The copy keeps the instance, and with it the counter, alive after the lock is released,
        // even if Stop drops its own handle meanwhile.
        instance = instance_;
    }
    if (!instance) return 0;
    const ProxyStats* stats = instance->stats();
    if (!stats) return 0;
    auto* counter = stats->counter(direction == "up" ? kUplinkCounter : kDownlinkCounter);
    // Relaxed is enough because the number stands alone: no other data is read on the strength of
    // it.
    return counter ? counter->load(std::memory_order_relaxed) : 0;
}

std::string Engine::XrayVersion() const {
    auto v = core_.version();
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

}  // namespace tarvik::core

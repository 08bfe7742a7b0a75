// The tunnel engine: runs the proxy core from a configuration document and joins it to the
// TUN device through the TUN bridge. One per process; its operations may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/ports.h"

namespace tarvik::core {

inline constexpr std::string_view kConfigFormat = "json";
inline constexpr std::string_view kSocksURLFormat = "socks5://127.0.0.1:";
inline constexpr int kSocksPort = 1080;
inline constexpr std::string_view kTunName = "tarvik0";
inline constexpr int kTunMTU = 1500;
inline constexpr std::string_view kBridgeLogLevel = "warning";
inline constexpr std::string_view kUplinkCounter = "outbound>>>proxy>>>traffic>>>uplink";
inline constexpr std::string_view kDownlinkCounter = "outbound>>>proxy>>>traffic>>>downlink";

struct Engine {
    Engine(ProxyCore& core, TunBridge& bridge) : core_(core), bridge_(bridge) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Status Start(std::string_view document);
    void Stop();
    bool Running();
    // Bytes sent ("up") or received (any other direction) through the outbound "proxy".
    int64_t Traffic(std::string_view direction);
    std::string XrayVersion() const;

  private:
    Status startTun();  // under mu_

    ProxyCore& core_;
    TunBridge& bridge_;
    std::mutex mu_;  // the engine lock; taken after the helper's tunnel lock, never before
    std::shared_ptr<ProxyInstance> instance_;
    std::shared_ptr<TunDevice> device_;
    std::shared_ptr<NetStack> stack_;
};

}  // namespace tarvik::core

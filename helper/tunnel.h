// The tunnel for the whole machine: the engine plus address, routes and DNS, and the one record
// of what the helper changed.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/engine.h"

namespace tarvik::helper {

inline constexpr std::string_view kDeviceAddress = "10.66.0.2/24";
inline constexpr std::string_view kResolvConf = "/etc/resolv.conf";

// How DNS was changed for the running tunnel.
struct dnsState {
    std::string mode;    // "resolved", "file", or empty when DNS was left alone
    std::string backup;  // with "file": the previous bytes of /etc/resolv.conf
};

struct tunnelState {
    std::mutex mu;  // guards every field below; taken before the engine lock, never after
    bool running = false;
    std::string serverIP;
    std::chrono::system_clock::time_point since{};
    std::string gateway;
    std::string device;
    dnsState dns;
    bool closing = false;  // set once the process has begun to exit: no new tunnel may start
};

// Everything the tunnel code works on. One per process in tarvikd; tests build their own.
struct Tunnel {
    core::Engine& engine;
    // Root-only record of what a running tunnel changed, so that a helper killed outright can be
    // cleaned up after by the next start. Empty disables it.
    std::string recoveryFile;
    std::string resolvConf = std::string(kResolvConf);
    tunnelState st;
};

Status startTunnel(Tunnel& t, std::string_view config, std::string_view serverIP);
void stopTunnel(Tunnel& t);
bool isRunning(Tunnel& t);

// At start-up, before listening: undoes whatever the recovery file says a killed helper left.
void recoverLeftovers(Tunnel& t);

}  // namespace tarvik::helper

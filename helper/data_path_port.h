// What the tunnel engine starts a tunnel with: tarvikd wires in its sandboxed data-path process,
// the tests a stand-in.
#pragma once

#include <array>
#include <memory>

#include "common/error.h"
#include "common/traffic.h"
#include "config/tunnel_document.h"

namespace tarvik::helper {

// One running data path.
struct RunningDataPath {
    virtual ~RunningDataPath() = default;
    // The device goes first, so that traffic stops entering before the stack and the core behind
    // it go; everything is released when this returns. Safe to call twice.
    virtual void stop() = 0;
    // Zero once stopped.
    virtual Traffic traffic() = 0;
};

struct DataPathLauncher {
    virtual ~DataPathLauncher() = default;
    // Opens the tunnel device (kTunName, kTunMTU), then runs the proxy core for `settings` and
    // the bridge on the device. Errors read "tun device: ...", "xray start: ..." or
    // "netstack: ...", and leave nothing running.
    virtual Result<std::unique_ptr<RunningDataPath>> launch(
        const config::TunnelSettings& settings) = 0;
    // The proxy core's version as three numbers.
    virtual std::array<int, 3> coreVersion() const = 0;
};

}  // namespace tarvik::helper

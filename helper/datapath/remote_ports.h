// The proxy core and the TUN bridge as the engine sees them, run in the sandboxed data-path
// process. tarvikd keeps only what needs root: it creates the TUN device and hands over its
// descriptor; the document goes in, counters, "up" and errors come back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/ports.h"
#include "helper/datapath/sandbox.h"

namespace tarvik::helper::datapath {

struct RemotePorts;

// Called when a running process dies by itself, with its run number and what happened.
using LossHandler = std::function<void(uint64_t run, const std::string& why)>;

struct RemoteSetup {
    SandboxIdentity identity;
    LossHandler onLoss;
};

// One pair per process; set up once, before the first start.
void configureRemotePorts(RemoteSetup setup);
core::ProxyCore& remoteProxyCore();
core::TunBridge& remoteTunBridge();
// The run number of the process now running, 0 when none: a loss report for an older run is
// stale.
uint64_t currentRun();

}  // namespace tarvik::helper::datapath

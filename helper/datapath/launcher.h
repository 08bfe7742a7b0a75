// The data path as the engine sees it, run in the sandboxed data-path process. tarvikd keeps only
// what needs root: it opens the TUN device and hands over its descriptor with the settings;
// counters, "up" and errors come back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "helper/data_path_port.h"
#include "helper/datapath/sandbox.h"

namespace tarvik::helper::datapath {

// Called when a running process dies by itself, with its run number and what happened.
using LossHandler = std::function<void(uint64_t run, const std::string& why)>;

struct LauncherSetup {
    SandboxIdentity identity;
    LossHandler onLoss;
    bool tcpHandoff = false;  // carried to each start request
};

// One per process; set up once, before the first start.
void configureLauncher(LauncherSetup setup);
DataPathLauncher& processLauncher();
// The run number of the process now running, 0 when none: a loss report for an older run is
// stale.
uint64_t currentRun();

}  // namespace tarvik::helper::datapath

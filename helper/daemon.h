// tarvikd as a whole: command line, start-up checks, the socket server and its exit rules.
// The program's main() hands in the engine wired to the real proxy core and TUN bridge; the
// test daemon hands in doubles.
#pragma once

#include <functional>

#include "core/engine.h"
#include "helper/datapath/sandbox.h"

namespace tarvik::helper {

struct Tunnel;

// Called once the tunnel record exists, before recovery and before any client: tarvikd joins
// its data-path process to the tunnel here.
using DataPathWiring = std::function<void(Tunnel&, const datapath::SandboxIdentity&)>;

// Runs the helper until a signal or the --once rule ends it; returns the exit status.
int runDaemon(int argc, char** argv, core::Engine& engine, const DataPathWiring& wire = {});

}  // namespace tarvik::helper

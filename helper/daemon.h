// tarvikd as a whole: command line, start-up checks, the socket server and its exit rules.
// The program's main() hands in the engine wired to the real proxy core and TUN bridge; the
// test daemon hands in doubles.
#pragma once

#include <functional>
#include <string_view>

#include "helper/cli.h"
#include "helper/datapath/sandbox.h"
#include "helper/engine.h"

namespace tarvik::helper {

struct Tunnel;

// Called once the tunnel record exists, before recovery and before any client: tarvikd joins
// its data-path process to the tunnel here.
using DataPathWiring =
    std::function<void(Tunnel&, const datapath::SandboxIdentity&, const cli::Options&)>;

// `tarvikd --unblock [--socket PATH]` (as root): puts back what a helper of that socket left and
// removes its firewall table, for the package's removal. Refused while such a helper runs.
inline constexpr std::string_view kUnblockFlag = "--unblock";

// `tarvikd --boot-block [--state DIR]` (as root, from the unit ordered before the network):
// applies the block of Always require VPN when the kept setting is on, and exits. The service
// takes the table over when it starts.
inline constexpr std::string_view kBootBlockFlag = "--boot-block";

// Runs the helper until a signal or the --once rule ends it; returns the exit status. With
// kUnblockFlag first it unblocks the machine instead; with kBootBlockFlag first it applies the
// boot block.
int runDaemon(int argc, char** argv, Engine& engine, const DataPathWiring& wire = {});

}  // namespace tarvik::helper

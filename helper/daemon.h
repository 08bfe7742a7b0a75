// tarvikd as a whole: command line, start-up checks, the socket server and its exit rules.
// The program's main() hands in the engine wired to the real proxy core and TUN bridge; the
// test daemon hands in doubles.
#pragma once

#include "core/engine.h"

namespace tarvik::helper {

// Runs the helper until a signal or the --once rule ends it; returns the exit status.
int runDaemon(int argc, char** argv, core::Engine& engine);

}  // namespace tarvik::helper

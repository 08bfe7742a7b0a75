// tarvikd: the privileged helper, and (run again by itself) its unprivileged data path.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "helper/daemon.h"
#include "helper/datapath/child_main.h"
#include "helper/datapath/launcher.h"
#include "helper/engine.h"
#include "helper/tunnel.h"

namespace {

using namespace tarvik::helper;

void wireDataPath(Tunnel& tunnel, const datapath::SandboxIdentity& id, const cli::Options& opts) {
    datapath::configureLauncher(
        {.identity = id,
         .onLoss =
             [&tunnel](uint64_t run, const std::string& why) {
                 dataPathLost(tunnel, why, [run] { return datapath::currentRun() == run; });
             },
         .tcpHandoff = opts.tcpHandoff});
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == datapath::kDataPathFlag) return datapath::runDataPath(argc, argv);
    if (mode == datapath::kSandboxCheckFlag && argc == 2) {
        if (::geteuid() != 0) {
            std::fputs("tarvikd must run as root\n", stderr);
            return 1;
        }
        return datapath::runSandboxCheck();
    }
    static Engine engine(datapath::processLauncher());
    return runDaemon(argc, argv, engine, wireDataPath);
}

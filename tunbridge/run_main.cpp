// A stand-alone bridge: opens a TUN device and carries its traffic to a SOCKS5 proxy until
// SIGINT/SIGTERM. Used by the namespace tests and the benchmark.
//   tarvik_tunbridge_run NAME MTU socks5://HOST:PORT [LOGLEVEL [plain]]
// "plain" turns the TUN offloads off (for tests and the benchmark).
#include <signal.h>

#include <cstdio>
#include <string>

#include "common/log.h"
#include "core/ports.h"
#include "tunbridge/bridge_port.h"

using namespace tarvik;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s NAME MTU socks5://HOST:PORT [LOGLEVEL [plain]]\n", argv[0]);
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

    log::setClock(log::Clock::TimeOfDay);
    auto& bridge = tunbridge::processBridge();
    tunbridge::setTunOffload(!(argc > 5 && std::string(argv[5]) == "plain"));
    if (auto err = bridge.setLogLevel(argc > 4 ? argv[4] : "info")) {
        std::fprintf(stderr, "%s\n", err->text.c_str());
        return 2;
    }
    auto url = core::parseProxyURL(argv[3]);
    if (!url) {
        std::fprintf(stderr, "%s\n", url.error().text.c_str());
        return 2;
    }
    auto proxy = bridge.makeProxy(*url);
    if (!proxy) {
        std::fprintf(stderr, "proxy: %s\n", proxy.error().text.c_str());
        return 1;
    }
    bridge.setForwarderProxy(*proxy);
    auto device = bridge.openTun(argv[1], std::stoi(argv[2]));
    if (!device) {
        std::fprintf(stderr, "tun device: %s\n", device.error().text.c_str());
        return 1;
    }
    auto stack = bridge.createStack(**device);
    if (!stack) {
        std::fprintf(stderr, "netstack: %s\n", stack.error().text.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    (*device)->close();
    (*stack)->close();
    (*stack)->wait();
    return 0;
}

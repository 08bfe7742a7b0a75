// A stand-alone bridge: opens a TUN device and carries its traffic to a SOCKS5 proxy until
// SIGINT/SIGTERM. Used by the namespace tests and the benchmark.
//   tarvik_tunbridge_run NAME MTU socks5://HOST:PORT [LOGLEVEL [plain]]
// "plain" turns the TUN offloads off (for tests and the benchmark).
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "tunbridge/device_stack.h"

using namespace tarvik;

namespace {

std::optional<tunbridge::LogLevel> levelNamed(std::string_view level) {
    if (level == "debug") return tunbridge::LogLevel::Debug;
    if (level == "info") return tunbridge::LogLevel::Info;
    if (level == "warning" || level == "warn") return tunbridge::LogLevel::Warning;
    if (level == "error") return tunbridge::LogLevel::Error;
    if (level == "none" || level == "silent") return tunbridge::LogLevel::None;
    return std::nullopt;
}

// "socks5://HOST:PORT" (or socks5h), HOST numeric, an IPv6 one in brackets.
Result<tunbridge::ProxyAddress> proxyFromUrl(std::string_view url) {
    auto bad = [&] {
        return makeError("proxy \"" + std::string(url) + "\": expected socks5://HOST:PORT");
    };
    for (std::string_view scheme : {"socks5://", "socks5h://"})
        if (url.starts_with(scheme)) url.remove_prefix(scheme.size());
    auto colon = url.rfind(':');
    if (colon == std::string_view::npos) return bad();
    std::string_view host = url.substr(0, colon), port = url.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return bad();
    return tunbridge::proxyAt(host, static_cast<uint16_t>(value));
}

}  // namespace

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
    auto level = levelNamed(argc > 4 ? argv[4] : "info");
    if (!level) {
        std::fprintf(stderr, "unknown log level \"%s\"\n", argv[4]);
        return 2;
    }
    tunbridge::setLogLevel(*level);
    auto proxy = proxyFromUrl(argv[3]);
    if (!proxy) {
        std::fprintf(stderr, "%s\n", proxy.error().text.c_str());
        return 2;
    }
    // TUN offloads: about half the CPU per byte; "plain" measures without them.
    bool offload = !(argc > 5 && std::string_view(argv[5]) == "plain");
    auto tun = tunbridge::Tun::open(argv[1], std::stoi(argv[2]), offload);
    if (!tun) {
        std::fprintf(stderr, "tun device: %s\n", tun.error().text.c_str());
        return 1;
    }
    auto stack = tunbridge::DeviceStack::start(std::move(*tun), *proxy);
    if (!stack) {
        std::fprintf(stderr, "netstack: %s\n", stack.error().text.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    stack->reset();
    return 0;
}

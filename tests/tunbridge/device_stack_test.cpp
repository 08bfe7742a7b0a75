// The real bridge on a real device, in a network namespace of its own (unshare): started, tarvik0
// is up at MTU 1500 with a running stack; stopped, it is gone; and a second start in the same
// process works again. Root only; skipped otherwise (in the test command, a failure).
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/unique_fd.h"
#include "tests/support/needs.h"
#include "tunbridge/device_stack.h"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    if (!ok) ++failures;
}

struct Link {
    bool exists = false, up = false;
    int mtu = 0;
};

Link link(const char* name) {
    Link l;
    tarvik::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) return l;
    l.exists = true;
    l.up = ifr.ifr_flags & IFF_UP;
    if (ioctl(s.get(), SIOCGIFMTU, &ifr) == 0) l.mtu = ifr.ifr_mtu;
    return l;
}

}  // namespace

int main() {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
        return tarvik::testing::missingExit("device_stack_test", "root and /dev/net/tun");
    }
    if (unshare(CLONE_NEWNET) != 0) {
        return tarvik::testing::missingExit("device_stack_test", "a network namespace of its own");
    }
    using namespace tarvik;
    auto proxy = tunbridge::proxyAt("127.0.0.1", 1080);
    check(proxy.ok(), "proxy address");
    if (!proxy) return 1;

    for (int round = 1; round <= 2; ++round) {
        auto tun = tunbridge::Tun::open("tarvik0", 1500, true);
        check(tun.ok(), "open " + std::to_string(round) + (tun ? "" : ": " + tun.error().text));
        if (!tun) break;
        auto stack = tunbridge::DeviceStack::start(std::move(*tun), *proxy);
        check(stack.ok(),
              "start " + std::to_string(round) + (stack ? "" : ": " + stack.error().text));
        if (!stack) break;
        Link l = link("tarvik0");
        check(l.exists && l.up && l.mtu == 1500,
              "tarvik0 up at mtu 1500 (mtu " + std::to_string(l.mtu) + ")");
        stack->reset();
        check(!link("tarvik0").exists, "tarvik0 removed by stop");
    }
    check(!tunbridge::proxyAt("localhost", 1080).ok(), "only numeric proxy addresses");
    std::printf(failures ? "FAILED\n" : "all passed\n");
    return failures ? 1 : 0;
}

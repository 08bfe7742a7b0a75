// tarvikd with stand-ins for the proxy core and TUN bridge, for the daemon and namespace tests.
// Environment:
//   TARVIK_TESTD_REAL_TUN=1     open a real TUN device (so that ip can address and route it)
//   TARVIK_TESTD_UP / _DOWN     counter values of every started instance
//   TARVIK_TESTD_FAIL_START / _FAIL_OPEN   inject a failure with that text
//   PATH                        where tools are looked up, so that tests can place stand-ins;
//                               tarvikd itself only ever looks in helper::kToolPath
#include <cstdlib>
#include <string>

#include "core/engine.h"
#include "helper/daemon.h"
#include "helper/tools.h"
#include "tests/support/fake_ports.h"

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

int main(int argc, char** argv) {
    using namespace tarvik::testing;
    static Journal journal;
    static FakeProxyCore core(journal);
    static FakeTunBridge bridge(journal);
    bridge.realTun = env("TARVIK_TESTD_REAL_TUN") == "1";
    if (auto v = env("TARVIK_TESTD_UP"); !v.empty()) core.uplink = std::stoll(v);
    if (auto v = env("TARVIK_TESTD_DOWN"); !v.empty()) core.downlink = std::stoll(v);
    core.failStart = env("TARVIK_TESTD_FAIL_START");
    bridge.failOpen = env("TARVIK_TESTD_FAIL_OPEN");
    if (auto v = env("PATH"); !v.empty()) tarvik::helper::setToolPath(v);
    static tarvik::core::Engine engine(core, bridge);
    return tarvik::helper::runDaemon(argc, argv, engine);
}

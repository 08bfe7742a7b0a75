// tarvikd with a stand-in for the data path, for the daemon and namespace tests.
// Environment:
//   TARVIK_TESTD_REAL_TUN=1     open a real TUN device (so that ip can address and route it)
//   TARVIK_TESTD_UP / _DOWN     what every started tunnel has carried
//   TARVIK_TESTD_FAIL_START / _FAIL_OPEN   inject a failure of the core or the device with that
//   text PATH                        where tools are looked up, so that tests can place stand-ins;
//                               tarvikd itself only ever looks in helper::kToolPath
#include <cstdlib>
#include <string>

#include "helper/daemon.h"
#include "helper/engine.h"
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
    static FakeDataPath dataPath(journal);
    dataPath.realTun = env("TARVIK_TESTD_REAL_TUN") == "1";
    if (auto v = env("TARVIK_TESTD_UP"); !v.empty()) dataPath.carried.up = std::stoll(v);
    if (auto v = env("TARVIK_TESTD_DOWN"); !v.empty()) dataPath.carried.down = std::stoll(v);
    dataPath.failCore = env("TARVIK_TESTD_FAIL_START");
    dataPath.failOpen = env("TARVIK_TESTD_FAIL_OPEN");
    if (auto v = env("PATH"); !v.empty()) tarvik::helper::setToolPath(v);
    static tarvik::helper::Engine engine(dataPath);
    return tarvik::helper::runDaemon(argc, argv, engine);
}

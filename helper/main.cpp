// tarvikd: the privileged helper.
#include "core/engine.h"
#include "helper/daemon.h"
#include "helper/platform.h"

int main(int argc, char** argv) {
    static tarvik::core::Engine engine(tarvik::helper::platformProxyCore(),
                                       tarvik::helper::platformTunBridge());
    return tarvik::helper::runDaemon(argc, argv, engine);
}

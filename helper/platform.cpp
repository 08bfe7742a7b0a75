/*
 * Binds the helper's two core ports to process-wide objects, handed out by reference.
 */
#include "helper/platform.h"

#include "proxy/core_port.h"
#include "tunbridge/bridge_port.h"

namespace tarvik::helper {

core::ProxyCore& platformProxyCore() {
    return proxy::processCore();
}

core::TunBridge& platformTunBridge() {
    return tunbridge::processBridge();
}

}  // namespace tarvik::helper

// The proxy core and TUN bridge that tarvikd runs with.
#pragma once

#include "core/ports.h"

namespace tarvik::helper {

core::ProxyCore& platformProxyCore();
core::TunBridge& platformTunBridge();

}  // namespace tarvik::helper

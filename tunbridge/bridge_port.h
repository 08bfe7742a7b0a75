// The TUN bridge as the tunnel engine sees it (core::TunBridge): one per process.
#pragma once

#include "core/ports.h"

namespace tarvik::tunbridge {

core::TunBridge& processBridge();

// Whether devices opened from now on use TUN offloads (virtio-net header, TSO in both
// directions). On by default.
void setTunOffload(bool on);

}  // namespace tarvik::tunbridge

// Our proxy core behind the engine's seam.
#pragma once

#include "core/ports.h"

namespace tarvik::proxy {

// The process-wide proxy core; instances it creates are independent of each other.
core::ProxyCore& processCore();

}  // namespace tarvik::proxy

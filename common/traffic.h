// Bytes carried by a tunnel since it started, as the proxy core counts them at its outbound.
#pragma once

#include <cstdint>

namespace tarvik {

struct Traffic {
    int64_t up = 0;    // sent towards the server
    int64_t down = 0;  // received from it
};

}  // namespace tarvik

// Socket options the outbounds and listeners need, as plain calls on a descriptor.
#pragma once

#include <cstdint>
#include <system_error>

namespace tarvik::proxy {

// SO_MARK, so that policy routing can tell our own traffic from the tunnel's.
std::error_code setMark(int fd, uint32_t mark);

}  // namespace tarvik::proxy

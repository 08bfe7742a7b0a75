#include "proxy/net/socket_options.h"

#include <sys/socket.h>

#include <cerrno>

namespace tarvik::proxy {

std::error_code setMark(int fd, uint32_t mark) {
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return std::error_code(errno, std::system_category());
    return {};
}

}  // namespace tarvik::proxy

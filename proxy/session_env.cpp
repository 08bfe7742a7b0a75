/*
 * Checks the level before building the prefixed line, so a disabled message costs no string work.
 */
#include "proxy/session_env.h"

#include <string>

#include "common/log.h"

namespace tarvik::proxy {

void SessionEnv::log(LogLevel level, std::string_view message) const {
    if (!logs(level)) return;
    std::string line = "proxy: ";
    line.append(message);
    log::line(line);
}

}  // namespace tarvik::proxy

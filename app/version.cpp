/*
 * Builds the text afresh on each call from the proxy module's own numbers.
 */
#include "app/version.h"

#include "proxy/version.h"

namespace tarvik::app {

std::string xrayVersion() {
    return std::to_string(proxy::kVersionMajor) + "." + std::to_string(proxy::kVersionMinor) + "." +
           std::to_string(proxy::kVersionPatch);
}

}  // namespace tarvik::app

// The desktop program's version and the version of the proxy core it is built with.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::app {

inline constexpr std::string_view kVersion = "0.4.3";

// The proxy core's three version numbers joined by dots.
std::string xrayVersion();

}  // namespace tarvik::app

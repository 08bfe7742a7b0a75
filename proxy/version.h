// Name and version of our proxy core, shown in the About line and reported as XrayVersion.
#pragma once

#include <string_view>

namespace tarvik::proxy {

inline constexpr std::string_view kProductName = "tarvik-core";
inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 1;
inline constexpr int kVersionPatch = 0;

}  // namespace tarvik::proxy

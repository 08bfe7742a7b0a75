// Elapsed times printed the way our logs show them: "850ns", "1.5ms", "2.25s", "1m30s", "1h2m3.5s".
#pragma once

#include <chrono>
#include <string>

namespace tarvik {

std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tarvik

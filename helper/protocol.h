// The helper protocol as tarvikd speaks it: the messages are the shared ones (helperproto/), used
// as they are; this adds what only the daemon knows.
#pragma once

#include <string_view>

#include "helperproto/command.h"
#include "helperproto/reply.h"
#include "helperproto/request.h"

namespace tarvik::helper {

inline constexpr std::string_view kHelperVersion = "0.1.0";

}  // namespace tarvik::helper

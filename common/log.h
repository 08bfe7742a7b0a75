// The process-wide logger: plain lines on standard error with a time prefix.
#pragma once

#include <string_view>

namespace tarvik::log {

enum class Clock {
    TimeOfDay,  // "15:04:05 " (the helper)
    DateTime,   // "2006/01/02 15:04:05 " (the desktop program)
};

void setClock(Clock clock);

// Writes one line: prefix, message, line feed, in a single write.
void line(std::string_view message);

}  // namespace tarvik::log

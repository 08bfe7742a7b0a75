// The process-wide logger: plain lines on standard error with a time prefix.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::log {

enum class Clock {
    TimeOfDay,  // "15:04:05 " (the helper)
    DateTime,   // "2006/01/02 15:04:05 " (the desktop program)
    None,       // no prefix: a process whose lines another one stamps and logs
};

void setClock(Clock clock);

// Writes one line: prefix, message, line feed, in a single write.
void line(std::string_view message);

// Text from another process made safe for one log line: every byte outside printable ASCII
// becomes \xHH (so no line feed, carriage return, escape sequence or NUL gets through), and the
// result is at most maxBytes long, ending in " [cut]" when something had to go. An escape is
// never split. maxBytes below the marker's length gives just the cut marker's beginning.
std::string printableLine(std::string_view text, size_t maxBytes);

// Lets one line through per second, whichever thread asks: for refusals that a flood would
// otherwise turn into a flood of lines.
class OncePerSecond {
  public:
    bool due();

  private:
    std::atomic<int64_t> lastMs_{INT64_MIN / 2};
};

}  // namespace tarvik::log

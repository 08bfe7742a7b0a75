// The loop both watchers run: wait for events on a descriptor, and report each burst of them
// once, after a quiet spell but no later than a cap, until asked to stop.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace tarvik::helper {

struct DebounceTiming {
    std::chrono::milliseconds quiet;
    std::chrono::milliseconds maxDelay;
};

// Returns once stopFd is readable or poll fails (logged with tag). drain reads what is queued on
// fd and says whether it was a change; it sets its argument when fd can no longer be read, after
// which only stopFd is waited on. report runs once per burst, on the caller's thread.
void runDebounced(int stopFd, int fd, DebounceTiming timing,
                  const std::function<bool(bool& broken)>& drain,
                  const std::function<void()>& report, std::string_view tag);

}  // namespace tarvik::helper

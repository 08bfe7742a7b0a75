/*
 * One poll loop keeps the times of the first and the latest change in a burst, and waits for the
 * nearer of the two deadlines they give, so a steady stream of changes cannot put off the report
 * forever.
 */
#include "helper/debounce.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "common/log.h"
#include "helper/fileio.h"

namespace tarvik::helper {
namespace {

using Clock = std::chrono::steady_clock;

int pollTimeout(Clock::time_point due) {
    // Rounded up, or a remaining 0.4 ms would become 0 and the loop would spin. A deadline already
    // past gives 0, since a negative timeout makes poll wait without end.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

void runDebounced(int stopFd, int fd, DebounceTiming timing,
                  const std::function<bool(bool& broken)>& drain,
                  const std::function<void()>& report, std::string_view tag) {
    bool pending = false;           // changes seen and not yet reported
    Clock::time_point first, last;  // of those changes
    bool broken = false;
    for (;;) {
        auto due = std::min(last + timing.quiet, first + timing.maxDelay);
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
        // A descriptor that broke is no longer waited on; only the stop request is.
        int n = ::poll(fds, broken ? 1 : 2, pending ? pollTimeout(due) : -1);
        if (n < 0 && errno != EINTR) {
            log::line(std::string(tag) + ": " + sysError("poll", errno).text);
            return;
        }
        // Stop wins over draining, and a burst still pending is dropped unreported.
        if (n > 0 && fds[0].revents != 0) return;
        if (n > 0 && !broken && fds[1].revents != 0 && drain(broken)) {
            last = Clock::now();
            if (!pending) first = last;
            pending = true;
        }
        if (pending && Clock::now() >= std::min(last + timing.quiet, first + timing.maxDelay)) {
            pending = false;
            report();
        }
    }
}

}  // namespace tarvik::helper

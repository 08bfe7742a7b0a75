#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

namespace tarvik::log {
namespace {
std::atomic<Clock> gClock{Clock::DateTime};

std::string prefix() {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char buf[32];
    const char* fmt = gClock.load() == Clock::TimeOfDay ? "%H:%M:%S " : "%Y/%m/%d %H:%M:%S ";
    size_t n = ::strftime(buf, sizeof buf, fmt, &local);
    return std::string(buf, n);
}
}  // namespace

void setClock(Clock clock) {
    gClock.store(clock);
}

void line(std::string_view message) {
    std::string out = prefix();
    out.append(message);
    out.push_back('\n');
    // One write per line keeps lines whole when several threads log at once.
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace tarvik::log

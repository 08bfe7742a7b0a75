/*
 * Passes a burst of lines per time window to a sink and counts the rest, which a later call
 * reports, as no timer runs.
 */
#include "helper/refusal_log.h"

#include <utility>

#include "common/log.h"

namespace tarvik::helper {

RefusalLog::RefusalLog() : RefusalLog(Options{}) {}

RefusalLog::RefusalLog(Options options) : opts_(std::move(options)) {
    if (!opts_.sink) opts_.sink = [](const std::string& l) { log::line(l); };
    if (!opts_.now) opts_.now = [] { return Clock::now(); };
}

// Call with mu_ held; the sink runs under it too, so it must not call back into this object.
void RefusalLog::rollLocked(Clock::time_point now) {
    if (now - windowStart_ < opts_.window) return;
    if (suppressed_ > 0) opts_.sink(std::to_string(suppressed_) + " more refused");
    windowStart_ = now;
    written_ = 0;
    suppressed_ = 0;
}

void RefusalLog::refused(const std::string& line) {
    std::lock_guard lock(mu_);
    rollLocked(opts_.now());
    // With a burst of 5, seven lines in one window write five and leave suppressed_ at 2.
    if (written_ < opts_.burst) {
        ++written_;
        opts_.sink(line);
    } else {
        ++suppressed_;
    }
}

void RefusalLog::flush() {
    std::lock_guard lock(mu_);
    rollLocked(opts_.now());
}

RefusalLog& refusalLog() {
    static RefusalLog instance;
    return instance;
}

}  // namespace tarvik::helper

// A periodic timer that keeps at most one pending firing: firings that fall due while the loop
// is busy are dropped, not made up, and the schedule keeps its phase.
#pragma once

#include <chrono>

namespace tarvik::app {

class PeriodicTimer {
  public:
    using Clock = std::chrono::steady_clock;

    PeriodicTimer(Clock::time_point start, Clock::duration period)
        : start_(start), period_(period), due_(start + period) {}

    Clock::time_point due() const { return due_; }
    bool ready(Clock::time_point now) const { return now >= due_; }
    // Takes the pending firing at `now`; the next one is the first period boundary after it.
    void take(Clock::time_point now) {
        auto periods = (now - start_) / period_ + 1;
        due_ = start_ + periods * period_;
    }

  private:
    Clock::time_point start_;
    Clock::duration period_;
    Clock::time_point due_;
};

}  // namespace tarvik::app

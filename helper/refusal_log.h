// Log lines about refused clients, rate-limited: a flood of connections must not turn into a
// flood of log lines. Past the limit lines are only counted, and the count is logged as
// "N more refused" once a line may be written again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace tarvik::helper {

class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        size_t burst = 5;                              // lines per window
        std::chrono::milliseconds window{1000};        // length of one window
        std::function<void(const std::string&)> sink;  // log::line when empty
        std::function<Clock::time_point()> now;        // Clock::now when empty
    };

    RefusalLog();
    explicit RefusalLog(Options options);

    // Writes the line, or counts it when this window already had its lines.
    void refused(const std::string& line);

    // Writes the summary of what was counted, once the window it was counted in is over; the
    // next refused() does this by itself.
    void flush();

  private:
    void rollLocked(Clock::time_point now);

    Options opts_;
    std::mutex mu_;
    Clock::time_point windowStart_{};
    size_t written_ = 0;
    size_t suppressed_ = 0;
};

// The daemon's one instance.
RefusalLog& refusalLog();

}  // namespace tarvik::helper

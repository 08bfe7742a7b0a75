// A stream connection to a unix socket with deadlines and a buffered line reader.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "common/error.h"

namespace tarvik::app {

class UnixConn {
  public:
    using Clock = std::chrono::steady_clock;

    // Connects within `timeout`. `stop`, when set, ends any wait early (the program is ending).
    static Result<UnixConn> dial(const std::string& path, std::chrono::milliseconds timeout,
                                 const std::atomic<bool>* stop = nullptr);

    UnixConn(UnixConn&& o) noexcept;
    UnixConn& operator=(UnixConn&& o) noexcept;
    UnixConn(const UnixConn&) = delete;
    UnixConn& operator=(const UnixConn&) = delete;
    ~UnixConn();

    Status writeAll(std::string_view data, Clock::time_point deadline);
    // Up to and including the next line feed (which is not returned). Bytes after it stay in the
    // buffer for the next call. A line longer than maxLine is an error.
    Result<std::string> readLine(Clock::time_point deadline, size_t maxLine);
    void close();
    bool open() const { return fd_ >= 0; }

  private:
    UnixConn(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {}
    // Waits for `events` until the deadline, in short slices so that `stop` is seen.
    Status wait(short events, Clock::time_point deadline);

    int fd_ = -1;
    const std::atomic<bool>* stop_ = nullptr;
    std::string buf_;  // read but not yet returned
};

inline constexpr size_t kReadBuffer = 4096;

}  // namespace tarvik::app

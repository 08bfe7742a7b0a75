// Standard error as a test reads it: while a tap lives, everything written to file descriptor 2
// (by any thread, and by children started meanwhile) is kept, and optionally passed on to where
// it went before. A test waits for a log line instead of guessing when it will have come.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarvik::testing {

class StderrTap {
  public:
    // echo: also write everything to the standard error the tap replaced.
    explicit StderrTap(bool echo) : echo_(echo) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::fflush(stderr);
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        ::dup2(fds[1], STDERR_FILENO);  // the copy on 2 is inherited by children, as stderr is
        ::close(fds[1]);
        read_ = fds[0];
        reader_ = std::thread([this] { pump(); });
    }

    // Puts the old standard error back; what is still in the pipe is read first. Children that
    // still hold the pipe do not keep this from returning.
    ~StderrTap() {
        if (read_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        stop_ = true;
        reader_.join();
        ::close(read_);
        ::close(saved_);
    }

    StderrTap(const StderrTap&) = delete;
    StderrTap& operator=(const StderrTap&) = delete;

    // Everything written so far, up to the last write that returned before this call.
    std::string text() {
        readAvailable();
        std::lock_guard lock(mu_);
        return text_;
    }

    // Waits until `what` has been written at least `times` times; false when the time is up.
    bool waitFor(std::string_view what, int times, std::chrono::milliseconds limit) {
        readAvailable();
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return count(text_, what) >= times; });
    }

    static int count(std::string_view text, std::string_view what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

  private:
    void pump() {
        for (;;) {
            pollfd p{read_, POLLIN, 0};
            int ready = ::poll(&p, 1, 20);
            if (ready == 0 && stop_) return;  // nothing left from before the old stderr came back
            if (ready > 0 && !readAvailable()) return;
        }
    }

    // Reads what the pipe holds right now; false once every writer has closed it.
    bool readAvailable() {
        std::lock_guard reading(readMu_);
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(read_, buf, sizeof buf);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            if (echo_ && saved_ >= 0) (void)!::write(saved_, buf, static_cast<size_t>(n));
            {
                std::lock_guard lock(mu_);
                text_.append(buf, static_cast<size_t>(n));
            }
            cv_.notify_all();
        }
    }

    const bool echo_;
    int saved_ = -1;
    int read_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex readMu_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
    std::thread reader_;
};

}  // namespace tarvik::testing

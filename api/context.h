// Cancellation for one operation: a cancel signal shared with its parent and an optional deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "common/error.h"

namespace tarvik::api {

class Context {
  public:
    using Clock = std::chrono::steady_clock;

    // Never fires by itself; cancel() fires it and every context derived from it.
    Context() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

    // Same cancel signal, with a deadline no later than this one's.
    Context withTimeout(std::chrono::milliseconds d) const {
        Context c = *this;
        auto when = Clock::now() + d;
        if (!c.deadline_ || when < *c.deadline_) c.deadline_ = when;
        return c;
    }

    void cancel() const { cancelled_->store(true); }
    bool cancelled() const { return cancelled_->load(); }
    const std::optional<Clock::time_point>& deadline() const { return deadline_; }

    // None while the context is live; otherwise why it fired.
    tarvik::Status err() const {
        if (cancelled()) return makeError("context canceled");
        if (deadline_ && Clock::now() >= *deadline_) return makeError("context deadline exceeded");
        return std::nullopt;
    }

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::optional<Clock::time_point> deadline_;
};

}  // namespace tarvik::api

// Tells tarvikd when the machine's links, addresses or routes change, so that it can look at
// them again. Says only that something changed, never what: the caller reads the state itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "common/error.h"
#include "helper/fileio.h"

namespace tarvik::helper {

class NetWatch {
    struct Token {
        explicit Token() = default;
    };

  public:
    using Callback = std::function<void()>;

    // A burst of changes gives one call: after `quiet` without a further change, but no later
    // than `maxDelay` after the burst's first change.
    struct Timing {
        std::chrono::milliseconds quiet{300};
        std::chrono::milliseconds maxDelay{1000};
    };

    // Subscribes to link, address and route changes of both families in the caller's network
    // namespace. onChange runs on the watcher's own thread, holding no lock of ours; it must
    // not throw and must not destroy the watcher.
    static Result<std::unique_ptr<NetWatch>> start(Callback onChange, Timing timing);
    static Result<std::unique_ptr<NetWatch>> start(Callback onChange) {
        return start(std::move(onChange), Timing{});
    }

    // Through start() only: the token keeps it private while make_unique can reach it.
    NetWatch(Token, UniqueFd netlink, UniqueFd stop, Callback onChange, Timing timing);
    NetWatch(const NetWatch&) = delete;
    NetWatch& operator=(const NetWatch&) = delete;
    // Stops and joins the thread; a call still waiting for its burst to end is dropped.
    ~NetWatch();

  private:
    void run();
    // Reads what is queued; true when it held a change (or the kernel dropped some).
    // Sets `broken` when the socket can no longer be read.
    bool drain(bool& broken);

    UniqueFd netlink_;
    UniqueFd stop_;  // eventfd: readable once the destructor wants the thread gone
    Callback onChange_;
    Timing timing_;
    std::thread thread_;
};

}  // namespace tarvik::helper

// Wake-ups from suspend, as logind announces them on the system bus (PrepareForSleep with
// false). Without a system bus there is nothing to watch, and nothing is reported.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace tarvik::app {

class SleepWatch {
  public:
    // Calls onResume, on the watch's own thread, each time the machine has woken up.
    explicit SleepWatch(std::function<void()> onResume);
    ~SleepWatch();  // stops listening and joins the thread
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    struct Loop;

  private:
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace tarvik::app

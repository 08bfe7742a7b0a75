// The connection's worker: one thread feeds events to the state machine and starts the actions it
// decides; a second carries the connection's helper commands out one at a time, in order. The
// work itself (a connect attempt, a stop, the state the page sees) belongs to the program and is
// reached through ConnHost.
//
// Locks: laneMu (one helper command) is taken before any of the program's; jobsMu is innermost
// and guards the job contexts only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/context.h"
#include "app/conn_machine.h"
#include "app/tasks.h"
#include "app/work_queue.h"
#include "common/error.h"
#include "helperproto/reply.h"

namespace tarvik::app {

using HelperResult = Result<helperproto::helperResp>;

// What the worker asks of the program. Calls come from the worker's thread, except attempt(),
// awaitHelper() and report(), which run on tasks of their own.
class ConnHost {
  public:
    virtual ~ConnHost() = default;
    // The machine's view changed or a step records or clears a session: one snapshot for both.
    virtual void showStep(const conn::Machine& m, const std::vector<conn::Action>& actions) = 0;
    virtual void attempt(const conn::StartConnect& a, const api::Context& ctx) = 0;
    // Runs on the lane. mayLaunch: the helper may be started to hear it.
    virtual HelperResult stopTunnel(bool mayLaunch) = 0;
    virtual void awaitHelper(uint64_t job, const api::Context& ctx) = 0;
    virtual void report(const conn::SendReport& r) = 0;
    virtual void toast(std::string text) = 0;
    virtual void sessionRecorded() = 0;
    virtual void sessionCleared() = 0;
    virtual void checkTunnel() = 0;
    // Sleeps, ending early when ctx is cancelled or the program closes.
    virtual void pause(std::chrono::milliseconds d, const api::Context& ctx) = 0;
    // Contexts were cancelled: pauses waiting on them should look again.
    virtual void jobsCancelled() = 0;
};

class ConnWorker {
  public:
    // stopping: the program's "closing" flag, read by the worker, set by the program before
    // close().
    ConnWorker(ConnHost& host, const std::atomic<bool>& stopping);
    ConnWorker(const ConnWorker&) = delete;
    ConnWorker& operator=(const ConnWorker&) = delete;

    // Starts the two threads on tasks, which must outlive them.
    void start(Tasks& tasks);
    void post(conn::Event e);
    // Cancels every job, posts Close and wakes both threads. The machine still hears what was
    // already posted; the lane sends only the stops the user asked for.
    void close();

    // Runs op on the lane. wait: blocks for its result (a cancelled ctx or a closing program
    // ends the wait). owed: a stop the user asked for, which still goes out when the program
    // closes right after (over an open connection only; closing never launches the helper).
    HelperResult onLane(std::function<HelperResult()> op, const api::Context& ctx, bool wait,
                        bool owed = false);

    // Nothing queued and nothing being worked on, on either thread.
    bool idle() { return events_.idle() && lane_.idle(); }
    // The job of the machine's last step.
    int64_t generation() const { return generation_.load(); }

  private:
    struct LaneOp {
        std::function<void()> run;
        bool owed = false;
    };

    void runMachine();
    void execute(const conn::Action& a);
    void runLane();
    api::Context jobContext(uint64_t job);
    void cancelJobs(bool all, uint64_t job);

    ConnHost& host_;
    const std::atomic<bool>& stopping_;
    Tasks* tasks_ = nullptr;  // set by start()

    conn::Machine machine_;  // the machine thread's alone
    WorkQueue<conn::Event> events_;
    WorkQueue<LaneOp> lane_;
    std::mutex laneMu_;  // one helper command of the connection at a time
    std::mutex jobsMu_;
    std::map<uint64_t, api::Context> jobs_;  // under jobsMu_
    std::atomic<int64_t> generation_{0};
};

}  // namespace tarvik::app

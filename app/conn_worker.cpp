// The connection's worker. Nothing here waits on the network or the helper: that work runs on
// tasks and comes back as events.
#include "app/conn_worker.h"

#include <condition_variable>
#include <memory>
#include <utility>

namespace tarvik::app {
namespace {

bool sameView(const conn::Machine& a, const conn::Machine& b) {
    return a.phase == b.phase && a.stage == b.stage && a.reason == b.reason &&
           a.attempt == b.attempt;
}

}  // namespace

ConnWorker::ConnWorker(ConnHost& host, const std::atomic<bool>& stopping)
    : host_(host), stopping_(stopping) {}

void ConnWorker::start(Tasks& tasks) {
    tasks_ = &tasks;
    tasks.spawn([this] { runMachine(); }, /*longLived=*/true);
    tasks.spawn([this] { runLane(); }, /*longLived=*/true);
}

void ConnWorker::post(conn::Event e) {
    events_.push(std::move(e));
}

void ConnWorker::close() {
    cancelJobs(true, 0);
    post(conn::Close{});
    lane_.wake();
    events_.wake();
}

void ConnWorker::runMachine() {
    for (;;) {
        // A closing program still hears every event already posted: its Close among them.
        std::optional<conn::Event> e = events_.take([&] { return stopping_.load(); }, false);
        if (!e) return;
        conn::Step step = conn::next(machine_, *e);
        bool changed = !sameView(machine_, step.state);
        machine_ = std::move(step.state);
        bool session = false;
        for (const auto& a : step.actions) {
            session |= std::holds_alternative<conn::RecordUp>(a) ||
                       std::holds_alternative<conn::ClearSession>(a);
        }
        if (changed || session) host_.showStep(machine_, step.actions);
        generation_ = static_cast<int64_t>(machine_.job);
        for (const auto& a : step.actions) execute(a);
        {
            // Jobs before the current one have ended or were cancelled above.
            std::lock_guard lock(jobsMu_);
            jobs_.erase(jobs_.begin(), jobs_.lower_bound(machine_.job));
        }
        events_.done();
        if (stopping_ && machine_.closed && events_.empty()) return;
    }
}

void ConnWorker::execute(const conn::Action& action) {
    if (auto* a = std::get_if<conn::StartConnect>(&action)) {
        if (stopping_) return;
        // Made here, before anything can cancel the job, so that a cancel always reaches it.
        api::Context ctx = jobContext(a->job);
        tasks_->spawn([this, a = *a, ctx] { host_.attempt(a, ctx); });
    } else if (auto* a = std::get_if<conn::CancelJob>(&action)) {
        cancelJobs(false, a->job);
    } else if (std::holds_alternative<conn::CancelAll>(action)) {
        cancelJobs(true, 0);
    } else if (auto* a = std::get_if<conn::StopTunnel>(&action)) {
        uint64_t job = a->job;
        bool mayLaunch = a->mayLaunch;
        auto stop = [this, mayLaunch] { return host_.stopTunnel(mayLaunch && !stopping_); };
        if (stopping_) {
            // The window closed right behind the user's Disconnect: the lane has ended, and the
            // stop goes out from here over the open connection, or not at all.
            std::lock_guard lane(laneMu_);
            (void)stop();
            return;
        }
        // Queued behind any start still running, so the two reach the helper in order. The
        // user asked for it: it goes out even if the window closes before its turn.
        (void)onLane(stop, api::Context(), false, /*owed=*/true);
        lane_.push({[this, job] { post(conn::Stopped{job}); }, false});
    } else if (auto* a = std::get_if<conn::ScheduleRetry>(&action)) {
        api::Context ctx = jobContext(a->job);
        tasks_->spawn([this, a = *a, ctx] {
            host_.pause(a.delay, ctx);
            post(conn::RetryDue{a.job});
        });
    } else if (auto* a = std::get_if<conn::SendReport>(&action)) {
        tasks_->spawn([this, a = *a] { host_.report(a); });
    } else if (auto* a = std::get_if<conn::ShowToast>(&action)) {
        host_.toast(a->text);
    } else if (std::holds_alternative<conn::RecordUp>(action)) {
        host_.sessionRecorded();
    } else if (std::holds_alternative<conn::ClearSession>(action)) {
        host_.sessionCleared();
    } else if (std::holds_alternative<conn::CheckTunnel>(action)) {
        host_.checkTunnel();
    } else if (auto* a = std::get_if<conn::AwaitHelper>(&action)) {
        if (stopping_) return;
        api::Context ctx = jobContext(a->job);
        tasks_->spawn([this, job = a->job, ctx] { host_.awaitHelper(job, ctx); });
    }
}

api::Context ConnWorker::jobContext(uint64_t job) {
    std::lock_guard lock(jobsMu_);
    auto it = jobs_.find(job);
    if (it != jobs_.end()) return it->second;
    api::Context ctx;
    if (stopping_) ctx.cancel();
    jobs_.emplace(job, ctx);
    return ctx;
}

void ConnWorker::cancelJobs(bool all, uint64_t job) {
    {
        std::lock_guard lock(jobsMu_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (all || it->first <= job) {
                it->second.cancel();
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    host_.jobsCancelled();
}

void ConnWorker::runLane() {
    for (;;) {
        std::optional<LaneOp> op = lane_.take([&] { return stopping_.load(); }, true);
        if (!op) {
            // A closing program asks the helper for nothing more, except the "stop"s the user
            // already asked for: the tunnel was shown as going down.
            std::lock_guard lane(laneMu_);
            for (auto& o : lane_.drain())
                if (o.owed) o.run();
            return;
        }
        {
            std::lock_guard lane(laneMu_);
            op->run();
        }
        lane_.done();
    }
}

HelperResult ConnWorker::onLane(std::function<HelperResult()> op, const api::Context& ctx,
                                bool wait, bool owed) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<HelperResult> result;
    };
    auto slot = std::make_shared<Slot>();
    lane_.push({[this, slot, ctx, owed, op = std::move(op)] {
                    // A command whose asker has given up is never sent: no start for a
                    // cancelled connect, and nothing once the program is closing but
                    // what the user already asked for.
                    HelperResult r = (ctx.cancelled() || (stopping_ && !owed))
                                         ? HelperResult(makeError("helper: cancelled"))
                                         : op();
                    std::lock_guard l(slot->mu);
                    slot->result = std::move(r);
                    slot->cv.notify_all();
                },
                owed});
    if (!wait) return makeError("helper: queued");
    std::unique_lock lock(slot->mu);
    while (!slot->result) {
        if (ctx.cancelled() || stopping_) return makeError("helper: cancelled");
        slot->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return std::move(*slot->result);
}

}  // namespace tarvik::app

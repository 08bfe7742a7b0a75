// The connection's worker: the one thread that feeds events to the state machine, writes the
// connection state it decides and starts the actions it asks for. Nothing here waits on the
// network or the helper: that work runs on tasks and comes back as events.
#include "app/app.h"

#include <thread>

#include "common/log.h"

namespace tarvik::app {
namespace {

bool sameView(const conn::Machine& a, const conn::Machine& b) {
    return a.phase == b.phase && a.stage == b.stage && a.reason == b.reason &&
           a.attempt == b.attempt;
}

}  // namespace

void App::post(conn::Event e) {
    events_.push(std::move(e));
}

bool App::machineIdle() {
    return events_.idle() && lane_.idle();
}

bool App::waitIdle(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // Tasks post events and events start tasks: idle is both at once, twice in a row.
    int calm = 0;
    while (std::chrono::steady_clock::now() < end) {
        bool idle = machineIdle() && tasks_.waitIdle(std::chrono::milliseconds(0)) && machineIdle();
        calm = idle ? calm + 1 : 0;
        if (calm >= 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void App::runMachine() {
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
        if (changed || session) {
            // One snapshot for the new state and the session it brings: "up" never shows
            // without its exit address, nor "down" with the old one.
            const conn::Machine& m = machine_;
            bool working =
                m.phase == conn::Phase::Connecting || m.phase == conn::Phase::Reconnecting;
            int64_t now = opts_.nowMs();
            mutate([&](State& s) {
                s.Connection = m.phase;
                s.Stage = working ? std::optional(m.stage) : std::nullopt;
                s.Reason = m.reason;
                s.Attempt = m.attempt;
                for (const auto& a : step.actions) {
                    if (auto* up = std::get_if<conn::RecordUp>(&a)) recordUp(s, *up, now);
                    if (std::holds_alternative<conn::ClearSession>(a)) clearSession(s);
                }
            });
        }
        {
            std::lock_guard lock(mu_);
            generation_ = static_cast<int64_t>(machine_.job);
        }
        for (const auto& a : step.actions) execute(a);
        {
            // Jobs before the current one have ended or were cancelled above.
            std::lock_guard lock(mu_);
            jobs_.erase(jobs_.begin(), jobs_.lower_bound(machine_.job));
        }
        events_.done();
        if (stopping_ && machine_.closed && events_.empty()) return;
    }
}

void App::execute(const conn::Action& action) {
    if (auto* a = std::get_if<conn::StartConnect>(&action)) {
        if (stopping_) return;
        // Made here, before anything can cancel the job, so that a cancel always reaches it.
        api::Context ctx = jobContext(a->job);
        tasks_.spawn([this, a = *a, ctx] { connectAttempt(a.job, a.code, a.avoid, ctx); });
    } else if (auto* a = std::get_if<conn::CancelJob>(&action)) {
        cancelJobs(false, a->job);
    } else if (std::holds_alternative<conn::CancelAll>(action)) {
        cancelJobs(true, 0);
    } else if (auto* a = std::get_if<conn::StopTunnel>(&action)) {
        uint64_t job = a->job;
        bool mayLaunch = a->mayLaunch;
        auto stop = [this, mayLaunch]() -> Result<helperproto::helperResp> {
            if (!mayLaunch || stopping_) {
                std::lock_guard helper(helperMu_);
                if (!helperConn_) return makeError("helper: not connected");
            }
            return helperCmd(helperproto::Command::Stop, "", "");
        };
        if (stopping_) {
            // The window closed right behind the user's Disconnect: the lane has ended, and the
            // stop goes out from here over the open connection, or not at all.
            std::lock_guard conn(connMu_);
            (void)stop();
            return;
        }
        // Queued behind any start still running, so the two reach the helper in order. The
        // user asked for it: it goes out even if the window closes before its turn.
        (void)onLane(stop, api::Context(), false, /*owed=*/true);
        lane_.push({[this, job] { post(conn::Stopped{job}); }, false});
    } else if (auto* a = std::get_if<conn::ScheduleRetry>(&action)) {
        api::Context ctx = jobContext(a->job);
        tasks_.spawn([this, a = *a, ctx] {
            pause(a.delay, ctx);
            post(conn::RetryDue{a.job});
        });
    } else if (auto* a = std::get_if<conn::SendReport>(&action)) {
        tasks_.spawn([this, a = *a] { report(a.code, a.event, a.reason); });
    } else if (auto* a = std::get_if<conn::ShowToast>(&action)) {
        toast(a->text);
    } else if (std::holds_alternative<conn::RecordUp>(action)) {
        save();  // the state itself went out with the phase
    } else if (std::holds_alternative<conn::ClearSession>(action)) {
        api_.dropConnections();
        if (!stopping_) refreshHomeIP();
    } else if (std::holds_alternative<conn::CheckTunnel>(action)) {
        probeTunnel();
    } else if (auto* a = std::get_if<conn::AwaitHelper>(&action)) {
        if (stopping_) return;
        api::Context ctx = jobContext(a->job);
        tasks_.spawn([this, job = a->job, ctx] { awaitHelper(job, ctx); });
    }
}

api::Context App::jobContext(uint64_t job) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job);
    if (it != jobs_.end()) return it->second;
    api::Context ctx;
    if (stopping_) ctx.cancel();
    jobs_.emplace(job, ctx);
    return ctx;
}

void App::cancelJobs(bool all, uint64_t job) {
    {
        std::lock_guard lock(mu_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (all || it->first <= job) {
                it->second.cancel();
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Pauses of the cancelled jobs wake up.
    { std::lock_guard lock(stopMu_); }
    stopCv_.notify_all();
}

void App::runLane() {
    for (;;) {
        std::optional<LaneOp> op = lane_.take([&] { return stopping_.load(); }, true);
        if (!op) {
            // A closing program asks the helper for nothing more, except the "stop"s the user
            // already asked for: the tunnel was shown as going down.
            std::lock_guard conn(connMu_);
            for (auto& o : lane_.drain())
                if (o.owed) o.run();
            return;
        }
        {
            std::lock_guard conn(connMu_);
            op->run();
        }
        lane_.done();
    }
}

Result<helperproto::helperResp> App::onLane(std::function<Result<helperproto::helperResp>()> op,
                                            const api::Context& ctx, bool wait, bool owed) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<helperproto::helperResp>> result;
    };
    auto slot = std::make_shared<Slot>();
    lane_.push({[this, slot, ctx, owed, op = std::move(op)] {
                    // A command whose asker has given up is never sent: no start for a
                    // cancelled connect, and nothing once the program is closing but
                    // what the user already asked for.
                    Result<helperproto::helperResp> r =
                        (ctx.cancelled() || (stopping_ && !owed))
                            ? Result<helperproto::helperResp>(makeError("helper: cancelled"))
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

void App::connectAttempt(uint64_t job, std::string code, const std::string& avoid,
                         const api::Context& ctx) {
    auto failed = [&](const std::string& c, const std::string& why) {
        if (ctx.cancelled()) return;
        log::line("connect failed: " + why);
        post(conn::Failed{job, c, why});
    };
    if (code.empty() || code == "auto") {
        auto best = autoServer(avoid);
        if (!best) return failed("", "no location available yet");
        code = best->server->Code;
    }
    std::shared_ptr<const config::Server> server;
    {
        std::lock_guard lock(mu_);
        for (const auto& v : st_.Servers) {
            if (v.server->Code == code) server = v.server;  // the last one when listed twice
        }
    }
    if (!server) return failed("", "unknown location " + code);
    mutate([&](State& s) {
        s.Selected = code;
        s.VlipID++;
    });
    save();

    auto uuid = credentials(ctx);
    if (ctx.cancelled()) return;
    if (!uuid) return failed(code, uuid.error().text);
    post(conn::Progress{job, conn::Stage::Helper});

    std::string config = config::XrayConfig(*uuid, *server);
    std::string ip = server->IP;
    auto started = onLane(
        [this, config, ip]() -> Result<helperproto::helperResp> {
            if (auto e = connectHelper()) return *e;
            return helperCmd(helperproto::Command::Start, config, ip);
        },
        ctx, true);
    if (ctx.cancelled()) return;
    if (!started) return failed(code, started.error().text);
    if (!started->ok) return failed(code, started->error);
    post(conn::Progress{job, conn::Stage::Exit});

    auto exitIP = exitIPThroughTunnel(ctx);
    if (ctx.cancelled()) return;
    if (!exitIP) return failed(code, exitIP.error().text);

    auto status =
        onLane([this] { return helperCmd(helperproto::Command::Status, "", ""); }, ctx, true);
    if (ctx.cancelled()) return;
    if (status && status->ok) {
        std::lock_guard lock(mu_);
        lastDown_ = status->down;
        lastUp_ = status->up;
    }
    post(conn::Up{job, code, *exitIP});
}

void App::recordUp(State& s, const conn::RecordUp& r, int64_t now) {
    s.ExitIP = r.exitIP;
    if (r.fresh || s.SessionStart == 0) {
        s.SessionStart = now;
        s.SessionDown = s.SessionUp = 0;
        s.DownMbps = s.UpMbps = 0;
        s.History.assign(kHistoryLength, 0.0);
    }
    std::vector<std::string> recent{r.code};
    if (s.Recent) {
        for (const auto& c : *s.Recent) {
            if (recent.size() >= opts_.limits.recentMax) break;
            if (c != r.code) recent.push_back(c);
        }
    }
    s.Recent = std::move(recent);
    resetHealth(health_, HealthWatch::Clock::now(), lastUp_, lastDown_);
}

void App::clearSession(State& s) {
    s.SessionStart = 0;
    s.ExitIP.clear();
    s.DownMbps = s.UpMbps = 0;
}

}  // namespace tarvik::app

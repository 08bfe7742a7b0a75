/*
 * Computes what a connection event leads to, without side effects: the new machine and the ordered
 * actions for the worker. next() settles Close and Toggle itself, then hands other events to the
 * handler of the current phase, where an event without a branch changes nothing. Handlers edit a
 * copy and end in idle() or in a shared transition such as connectTo, dropNow or stopAndWait.
 * These cancel running work under its old job number before taking a new one, so a late outcome no
 * longer matches.
 */
#include "app/conn_machine.h"

#include <algorithm>
#include <utility>

namespace tarvik::app::conn {
namespace {

constexpr const char* kTurnedOff = "VPN was turned off by the system";
constexpr const char* kHelperRestarted = "The helper restarted";

// Joins lambdas into one visitor. An exact parameter type wins over the generic `const auto&`
// lambda, which therefore catches only the events a handler doesn't name.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Built one by one: lists of variants in braces upset the compiler's initialisation analysis.
template <class... A>
std::vector<Action> acts(A&&... a) {
    std::vector<Action> out;
    (out.emplace_back(std::forward<A>(a)), ...);
    return out;
}

// The work of the current job, if any, is given up.
void cancelWork(Machine& m, std::vector<Action>& actions) {
    // Reads the phase and job as they were, so callers must run this before changing either. A
    // stop under way is no job to cancel: Disconnecting adds nothing here.
    if (m.phase == Phase::Connecting || m.phase == Phase::Reconnecting || m.awaiting)
        actions.push_back(CancelJob{m.job});
    m.awaiting = false;
}

// A fresh connect to `code`: a new job, whatever ran before is cancelled.
Step connectTo(Machine m, const std::string& code, std::vector<Action> actions = {}) {
    cancelWork(m, actions);
    // m.tunnel is left alone: a tunnel held from before still has to be stopped if this connect
    // fails or is given up.
    m.phase = Phase::Connecting;
    m.stage = Stage::Account;
    m.code = code.empty() ? "auto" : code;
    m.reason.clear();
    m.avoid.clear();
    m.attempt = 0;
    m.then.clear();
    ++m.job;
    actions.push_back(StartConnect{m.job, m.code, ""});
    return {std::move(m), std::move(actions)};
}

// Gives up the connection at once; the "stop" it may owe runs behind, in the helper's order.
Step dropNow(Machine m, std::vector<Action> actions = {}) {
    cancelWork(m, actions);
    // Taken even when nothing is started, so that outcomes still on their way carry an old number.
    ++m.job;
    // Nobody waits for this stop: its Stopped finds a phase that ignores it.
    if (m.tunnel) actions.push_back(StopTunnel{m.job});
    actions.push_back(ClearSession{});
    m.phase = Phase::Disconnected;
    m.stage = Stage::Account;
    m.reason.clear();
    m.avoid.clear();
    m.attempt = 0;
    m.tunnel = false;
    m.then.clear();
    return {std::move(m), std::move(actions)};
}

// Asks the helper to stop and waits for its answer (it lets go of a blocked machine).
Step stopAndWait(Machine m, std::vector<Action> actions = {}) {
    cancelWork(m, actions);
    ++m.job;
    // Sent whatever m.tunnel says, since a blocked machine needs it too. The session is cleared
    // only when Stopped arrives with this job number.
    actions.push_back(StopTunnel{m.job, true});
    m.phase = Phase::Disconnecting;
    m.stage = Stage::Account;
    m.then.clear();
    return {std::move(m), std::move(actions)};
}

// code: the location the tunnel went to, when it is known only now (found blocked at start).
Step toBlocked(Machine m, std::string reason, const std::string& code = "") {
    std::vector<Action> actions;
    // Read before the phase is overwritten. A repair counts as up because its session has not been
    // cleared yet; a machine found blocked at start has none to clear.
    bool wasUp = m.phase == Phase::Connected || m.phase == Phase::Reconnecting;
    cancelWork(m, actions);
    if (wasUp) actions.push_back(ClearSession{});
    m.phase = Phase::Blocked;
    m.reason = std::move(reason);
    m.attempt = 0;
    m.tunnel = true;  // only a "stop" (or a start) opens the machine again
    if (!code.empty()) m.code = code;
    return {std::move(m), std::move(actions)};
}

// The restarted helper answers: the tunnel the user wanted is repaired by itself.
Step rejoin(Machine m) {
    // Cleared without a CancelJob, because the wait has just ended with its own answer.
    m.awaiting = false;
    m.phase = Phase::Reconnecting;
    m.stage = Stage::Account;
    m.reason = kHelperRestarted;
    m.attempt = 0;
    m.avoid.clear();
    // The wait used up the old number; the repair gets its own.
    ++m.job;
    std::vector<Action> actions;
    actions.push_back(StartConnect{m.job, m.code.empty() ? "auto" : m.code, ""});
    return {std::move(m), std::move(actions)};
}

// Keeps whatever the caller changed in m and asks for no work; stale outcomes end here too.
Step idle(Machine m) {
    return {std::move(m), {}};
}

Step whenDown(Machine m, const Event& e) {
    return std::visit(
        Overload{
            [&](const Connect& c) { return connectTo(m, c.code); },
            [&](const Reconnect&) { return m.code.empty() ? idle(m) : connectTo(m, m.code); },
            [&](const Disconnect&) {
                m.phase = Phase::Disconnected;
                m.reason.clear();
                return idle(m);
            },
            [&](const Blocked& b) { return toBlocked(m, b.reason, b.code); },
            [&](const Adopt& a) {
                // The tunnel already runs, so nothing is started; setting m.tunnel makes a later
                // drop send its stop.
                m.phase = Phase::Connected;
                m.code = a.code;
                m.reason.clear();
                m.tunnel = true;
                return idle(m);
            },
            [&](const auto&) { return idle(m); },
        },
        e);
}

// Serves first connects and repairs alike; they part on success (fresh or not), on failure and on
// Blocked.
Step whenConnecting(Machine m, const Event& e) {
    return std::visit(
        Overload{
            [&](const Connect& c) { return connectTo(m, c.code); },
            [&](const Disconnect&) { return dropNow(m); },
            [&](const Progress& p) {
                if (p.job != m.job) return idle(m);
                m.stage = p.stage;
                // Past the account stage the helper may already hold something, so a Disconnect
                // from here on must send a stop.
                if (p.stage != Stage::Account) m.tunnel = true;
                return idle(m);
            },
            [&](const Up& u) -> Step {
                if (u.job != m.job) return idle(m);
                // Must be read before the phase changes: only a first connect opens a new session,
                // a repair continues the old one.
                bool fresh = m.phase == Phase::Connecting;
                m.phase = Phase::Connected;
                m.stage = Stage::Account;
                m.code = u.code;
                m.reason.clear();
                m.avoid.clear();
                m.attempt = 0;
                m.tunnel = true;
                return {m,
                        acts(RecordUp{u.code, u.exitIP, fresh}, SendReport{u.code, "connect", ""})};
            },
            [&](const Failed& f) -> Step {
                if (f.job != m.job) return idle(m);
                std::vector<Action> actions;
                if (!f.code.empty()) actions.push_back(SendReport{f.code, "fail", f.error});
                if (m.phase == Phase::Reconnecting) {
                    // Keep repairing: the same location a few times, then whichever answers.
                    m.attempt++;
                    m.reason = f.error;
                    // With a limit of 3, failures one and two keep the location and wait 1 s and 2
                    // s. The third moves it to avoid, switches to "auto" and waits 4 s. Later
                    // failures find "auto" and leave avoid as it is.
                    if (m.attempt >= kSameLocationRepairs) {
                        if (m.code != "auto") m.avoid = m.code;
                        m.code = "auto";
                    }
                    m.stage = Stage::Account;
                    ++m.job;
                    // The repair starts only when RetryDue returns with this number. A Disconnect
                    // during the pause raises the number, so the late RetryDue is ignored.
                    actions.push_back(ScheduleRetry{m.job, repairDelay(m.attempt)});
                    return {m, std::move(actions)};
                }
                ++m.job;
                if (m.tunnel) actions.push_back(StopTunnel{m.job});
                actions.push_back(ShowToast{"Connection failed: " + f.error});
                m.phase = Phase::Error;
                m.stage = Stage::Account;
                m.reason = f.error;
                // The stop queued above has taken over the debt; left set, the next drop would
                // send another.
                m.tunnel = false;
                return {m, std::move(actions)};
            },
            [&](const RetryDue& r) -> Step {
                if (r.job != m.job || m.phase != Phase::Reconnecting) return idle(m);
                return {m, acts(StartConnect{m.job, m.code, m.avoid})};
            },
            [&](const Blocked& b) {
                // A connect's own start opens the machine again; a repair gives way, since the
                // helper that held the tunnel has gone.
                return m.phase == Phase::Reconnecting ? toBlocked(m, b.reason) : idle(m);
            },
            [&](const auto&) { return idle(m); },
        },
        e);
}

Step whenConnected(Machine m, const Event& e) {
    return std::visit(Overload{
                          [&](const Connect& c) { return connectTo(m, c.code); },
                          [&](const Disconnect&) {
                              return stopAndWait(m, acts(SendReport{m.code, "disconnect", ""}));
                          },
                          [&](const Dead& d) -> Step {
                              // m.tunnel and m.code stay, and the first repair starts without a
                              // pause; only failed repairs are delayed.
                              m.phase = Phase::Reconnecting;
                              m.stage = Stage::Account;
                              m.reason = d.reason;
                              m.attempt = 0;
                              ++m.job;
                              return {m, acts(StartConnect{m.job, m.code, ""})};
                          },
                          [&](const Blocked& b) { return toBlocked(m, b.reason); },
                          [&](const Gone&) { return dropNow(m, acts(ShowToast{kTurnedOff})); },
                          [&](const Check&) -> Step {
                              return {m, acts(CheckTunnel{})};
                          },
                          [&](const auto&) { return idle(m); },
                      },
                      e);
}

Step whenDisconnecting(Machine m, const Event& e) {
    return std::visit(Overload{
                          [&](const Connect& c) {
                              // Only noted, because the stop must finish first. A later Connect
                              // replaces it and a Disconnect clears it.
                              m.then = c.code.empty() ? "auto" : c.code;
                              return idle(m);
                          },
                          [&](const Disconnect&) {
                              m.then.clear();
                              return idle(m);
                          },
                          [&](const Stopped& s) -> Step {
                              // A stop from an earlier drop can still report here; only the one
                              // being waited for may end this phase.
                              if (s.job != m.job) return idle(m);
                              // Copied first, since dropNow clears it.
                              std::string then = m.then;
                              // The helper has stopped, so dropNow must not send a second stop.
                              m.tunnel = false;
                              auto down = dropNow(m);
                              if (then.empty()) return down;
                              // Passing the actions on keeps ClearSession ahead of StartConnect.
                              // If stop 7 was awaited, dropNow takes 8 and the connect runs as 9.
                              return connectTo(down.state, then, std::move(down.actions));
                          },
                          [&](const auto&) { return idle(m); },
                      },
                      e);
}

Step whenBlocked(Machine m, const Event& e) {
    return std::visit(
        Overload{
            [&](const Connect& c) { return connectTo(m, c.code); },
            [&](const Reconnect&) { return connectTo(m, m.code); },
            [&](const Disconnect&) { return stopAndWait(m); },
            [&](const Blocked& b) {
                m.reason = b.reason;
                return idle(m);
            },
            [&](const Rejoin&) -> Step {
                // A second wait would raise the job number and make the first one's answer stale.
                if (m.awaiting) return idle(m);
                ++m.job;
                m.awaiting = true;
                return {m, acts(AwaitHelper{m.job})};
            },
            [&](const HelperBack& h) { return m.awaiting && h.job == m.job ? rejoin(m) : idle(m); },
            [&](const Gone&) {
                // The helper holds nothing any more, so dropNow sends no stop; it still cancels a
                // running wait.
                m.tunnel = false;
                return dropNow(m);
            },
            [&](const auto&) { return idle(m); },
        },
        e);
}

}  // namespace

std::chrono::milliseconds repairDelay(int n) {
    // Keeps the shift between 0 and 15, so a large count can't overflow. For example n = 5 gives
    // 16 s, while n = 6 gives 32 s, cut to 30 s; zero or less counts as 1.
    n = std::clamp(n, 1, 16);
    auto d = std::chrono::milliseconds(1000) * (1LL << (n - 1));
    return std::min<std::chrono::milliseconds>(d, std::chrono::seconds(30));
}

Step next(const Machine& m, const Event& e) {
    // Closed is final: later events change nothing and cause no actions.
    if (m.closed) return {m, {}};
    if (std::holds_alternative<Close>(e)) {
        Machine c = m;
        c.closed = true;
        return {c, acts(CancelAll{})};
    }
    if (const auto* t = std::get_if<Toggle>(&e)) {
        // Tested before the empty code, so the toggle can end a connection even when there is no
        // location to connect to.
        if (toggleMeaning(m.phase) == ToggleMeaning::Disconnect) return next(m, Disconnect{});
        if (t->code.empty()) return {m, {}};
        return next(m, Connect{t->code});
    }
    switch (m.phase) {
        case Phase::Disconnected:
        case Phase::Error:
            return whenDown(m, e);
        case Phase::Connecting:
        case Phase::Reconnecting:
            return whenConnecting(m, e);
        case Phase::Connected:
            return whenConnected(m, e);
        case Phase::Disconnecting:
            return whenDisconnecting(m, e);
        case Phase::Blocked:
            return whenBlocked(m, e);
    }
    return {m, {}};
}

}  // namespace tarvik::app::conn

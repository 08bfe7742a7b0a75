// The connection's state machine: every change of the connection state is one call of next(),
// which is pure; the worker carries out the actions it returns and feeds their outcomes back
// as events. Outcomes carry the job they belong to, so that those of a cancelled job are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/conn_phase.h"

namespace tarvik::app::conn {

struct Machine {
    Phase phase = Phase::Disconnected;
    Stage stage = Stage::Account;
    std::string code;    // the location connected or being connected to; "auto" picks one
    std::string reason;  // reconnecting, blocked, error: why, in words for the page
    int attempt = 0;     // reconnecting: repairs that failed so far
    uint64_t job = 0;    // the connect, repair or stop under way; outcomes of others are stale
    // The helper may hold a tunnel started for us: a "stop" is owed when we give it up.
    bool tunnel = false;
    std::string avoid;  // reconnecting: the location that stopped answering
    std::string then;   // disconnecting: the location to connect to once stopped, or empty
    // blocked: waiting (job) for a restarted helper to answer again, to reconnect by itself.
    bool awaiting = false;
    bool closed = false;
};

// ---- events ----
struct Connect {
    std::string code;
};
struct Disconnect {};
struct Reconnect {};  // the page's "Reconnect" in blocked or error
// The power button or the tray's first item: a disconnect or a connect as the phase has it
// (toggleMeaning). code: where a connect goes, chosen by the controller; empty when nothing can
// be, and then a toggle that means connect does nothing.
struct Toggle {
    std::string code;
};
struct Progress {
    uint64_t job;
    Stage stage;
};
struct Up {
    uint64_t job;
    std::string code;  // the location reached ("auto" resolved)
    std::string exitIP;
};
struct Failed {
    uint64_t job;
    std::string code;  // empty when no location could be chosen
    std::string error;
};
struct Stopped {
    uint64_t job;
};
struct RetryDue {
    uint64_t job;
};
struct Dead {  // the health check found no traffic through the tunnel
    std::string reason;
};
struct Adopt {  // at start the helper already runs a tunnel
    std::string code;
};
struct Blocked {  // the helper holds the machine closed with no tunnel
    std::string reason;
    std::string code;  // found at start: the location the tunnel went to, when known
};
// While blocked: the helper is the installed service, which comes back by itself after a
// restart and needs no password: wait for it and make the tunnel again.
struct Rejoin {};
struct HelperBack {  // the helper answers again
    uint64_t job;
};
struct Gone {};   // the helper runs no tunnel and holds nothing: turned off elsewhere
struct Check {};  // the network changed or the machine woke up
struct Close {};  // the window is closing

using Event = std::variant<Connect, Disconnect, Reconnect, Toggle, Progress, Up, Failed, Stopped,
                           RetryDue, Dead, Adopt, Blocked, Rejoin, HelperBack, Gone, Check, Close>;

// ---- actions ----
struct StartConnect {
    uint64_t job;
    std::string code;
    std::string avoid;  // for "auto": a location that just failed
};
struct CancelJob {
    uint64_t job;
};
struct StopTunnel {
    uint64_t job;
    // Starting a helper for it is worth a password prompt only when the user waits for it.
    bool mayLaunch = false;
};
struct ScheduleRetry {
    uint64_t job;
    std::chrono::milliseconds delay;
};
struct SendReport {
    std::string code, event, reason;
};
struct ShowToast {
    std::string text;
};
struct RecordUp {  // exit address, session start, recent list
    std::string code, exitIP;
    bool fresh;  // a new session, not a repaired one
};
struct ClearSession {};
struct CheckTunnel {};
struct CancelAll {};
struct AwaitHelper {  // dial the helper (never launch it) until it answers: HelperBack
    uint64_t job;
};

using Action = std::variant<StartConnect, CancelJob, StopTunnel, ScheduleRetry, SendReport,
                            ShowToast, RecordUp, ClearSession, CheckTunnel, CancelAll, AwaitHelper>;

struct Step {
    Machine state;
    std::vector<Action> actions;
};

// Repairs to the same location before the automatic choice is tried.
inline constexpr int kSameLocationRepairs = 3;
// The pause before repair n (1-based): 1 s, doubling, at most 30 s.
std::chrono::milliseconds repairDelay(int n);

Step next(const Machine& m, const Event& e);

}  // namespace tarvik::app::conn

/*
 * Drives the connection's state machine by plain calls: next() takes a machine and an event and
 * returns the new machine together with the actions its caller has to carry out, so no thread,
 * clock or helper is involved. A table covers single transitions, and the tests after it feed each
 * result into the next event to follow repairs, a connect asked during a stop, and a restarted
 * helper. Job numbers tie actions to their answers: an answer with an outdated number changes
 * nothing. The order of the actions is checked as well as their content.
 */
#include "app/conn_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik::app::conn {
namespace {

// Merges several lambdas into one callable with an overload for each action type. std::visit must
// be able to handle every alternative, so a new kind of action without a matching lambda in word()
// stops the build here and cannot slip through the table unnoticed.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas passed in; C++17 needs this guide spelled
// out for an aggregate.
template <class... F>
Overload(F...) -> Overload<F...>;

// Actions as short words, so that a case reads as one line.
std::string word(const Action& a) {
    return std::visit(
        Overload{
            [](const StartConnect& s) {
                // The avoided location is added only when there is one: job 9 with code auto and
                // avoid a reads "start 9 auto not a".
                return "start " + std::to_string(s.job) + " " + s.code +
                       (s.avoid.empty() ? "" : " not " + s.avoid);
            },
            [](const CancelJob& c) { return "cancel " + std::to_string(c.job); },
            [](const StopTunnel& s) {
                // The exclamation mark stands for mayLaunch. The table expects it where the user
                // ends a connected or blocked state, and expects a plain stop where a connect or
                // repair is given up or has failed.
                return std::string(s.mayLaunch ? "stop! " : "stop ") + std::to_string(s.job);
            },
            [](const ScheduleRetry& r) {
                // The delay is printed as a bare count of milliseconds, so a pause of one second
                // reads 1000.
                return "retry " + std::to_string(r.job) + " " + std::to_string(r.delay.count());
            },
            [](const SendReport& r) { return "report " + r.event + " " + r.code; },
            [](const ShowToast& t) { return "toast " + t.text; },
            [](const RecordUp& r) { return std::string(r.fresh ? "up " : "repaired ") + r.code; },
            [](const ClearSession&) { return std::string("clear"); },
            [](const CheckTunnel&) { return std::string("probe"); },
            [](const CancelAll&) { return std::string("cancel all"); },
            [](const AwaitHelper& w) { return "await " + std::to_string(w.job); },
        },
        a);
}

// Puts a machine straight into a state without playing the events that lead there. tunnel tells
// whether the helper has been asked for a start, and it decides if leaving the state owes a stop:
// a connect that fails with it false gives no stop, with it true it does.
Machine in(Phase p, uint64_t job = 1, bool tunnel = false, std::string code = "a",
           Stage stage = Stage::Account, int attempt = 0) {
    Machine m;
    m.phase = p;
    m.job = job;
    m.tunnel = tunnel;
    m.code = std::move(code);
    m.stage = stage;
    m.attempt = attempt;
    return m;
}

// Blocked, waiting (job) for a restarted helper.
Machine awaiting(Phase p, uint64_t job) {
    // The job given is the number of the wait itself, so with 6 only HelperBack{6} is an answer to
    // it and HelperBack{5} is stale.
    Machine m = in(p, job, true);
    m.awaiting = true;
    return m;
}

// Of the new machine only the phase is compared with to; fields such as code, attempt and reason
// are left to the tests after the table.
struct Case {
    const char* name;
    Machine from;
    Event event;
    Phase to;
    std::vector<std::string> actions;
};

TEST(ConnMachine, Transitions) {
    using P = Phase;
    using S = Stage;
    // New work takes the machine's number plus one: a connect at job 4 gives start 5, and a
    // failure at job 2 with a tunnel gives stop 3. A due retry is different, as it keeps the
    // number it was scheduled under, so retry 7 leads to start 7. A connect that replaces another
    // sends cancel and start but no stop, because the new start takes the place of the old one. An
    // empty list means that no action may come out at all.
    const std::vector<Case> cases = {
        // Connecting from rest.
        {"connect from down", in(P::Disconnected, 4), Connect{"b"}, P::Connecting, {"start 5 b"}},
        {"connect from error", in(P::Error, 4), Connect{"b"}, P::Connecting, {"start 5 b"}},
        {"disconnect while down does nothing",
         in(P::Disconnected),
         Disconnect{},
         P::Disconnected,
         {}},
        {"steps of the connect", in(P::Connecting, 2), Progress{2, S::Exit}, P::Connecting, {}},
        {"a stale step is ignored", in(P::Connecting, 3), Progress{2, S::Exit}, P::Connecting, {}},
        {"up",
         in(P::Connecting, 2, true, "a", S::Exit),
         Up{2, "a", "203.0.113.5"},
         P::Connected,
         {"up a", "report connect a"}},
        {"a cancelled connect's up is ignored",
         in(P::Connecting, 3),
         Up{2, "a", "x"},
         P::Connecting,
         {}},
        {"failure before the helper owes no stop",
         in(P::Connecting, 2),
         Failed{2, "a", "e"},
         P::Error,
         {"report fail a", "toast Connection failed: e"}},
        {"failure after the start stops it",
         in(P::Connecting, 2, true, "a", S::Exit),
         Failed{2, "a", "e"},
         P::Error,
         {"report fail a", "stop 3", "toast Connection failed: e"}},
        {"a stale failure is ignored",
         in(P::Connecting, 3),
         Failed{2, "a", "e"},
         P::Connecting,
         {}},

        // Cancel: a later request overtakes the connect at once.
        {"disconnect before the helper was asked",
         in(P::Connecting, 2),
         Disconnect{},
         P::Disconnected,
         {"cancel 2", "clear"}},
        {"disconnect while the helper starts",
         in(P::Connecting, 2, true, "a", S::Helper),
         Disconnect{},
         P::Disconnected,
         {"cancel 2", "stop 3", "clear"}},
        {"another connect replaces the running one",
         in(P::Connecting, 2, true, "a", S::Exit),
         Connect{"b"},
         P::Connecting,
         {"cancel 2", "start 3 b"}},

        // Disconnect from up waits for the helper's answer; a connect asked meanwhile follows.
        {"disconnect from up",
         in(P::Connected, 5, true),
         Disconnect{},
         P::Disconnecting,
         {"report disconnect a", "stop! 6"}},
        {"stopped", in(P::Disconnecting, 6, true), Stopped{6}, P::Disconnected, {"clear"}},
        {"a stale stop is ignored",
         in(P::Disconnecting, 6, true),
         Stopped{5},
         P::Disconnecting,
         {}},

        // The toggle: a disconnect where one is up or on its way, else a connect to its code.
        {"toggle from down connects",
         in(P::Disconnected, 4),
         Toggle{"b"},
         P::Connecting,
         {"start 5 b"}},
        {"toggle from error connects", in(P::Error, 4), Toggle{"b"}, P::Connecting, {"start 5 b"}},
        {"toggle with nowhere to go does nothing",
         in(P::Disconnected, 4),
         Toggle{""},
         P::Disconnected,
         {}},
        {"toggle gives up a connect, whatever its code",
         in(P::Connecting, 2, true, "a", S::Helper),
         Toggle{"b"},
         P::Disconnected,
         {"cancel 2", "stop 3", "clear"}},
        {"toggle gives up a repair",
         in(P::Reconnecting, 7, true),
         Toggle{""},
         P::Disconnected,
         {"cancel 7", "stop 8", "clear"}},
        {"toggle from up disconnects",
         in(P::Connected, 5, true),
         Toggle{"b"},
         P::Disconnecting,
         {"report disconnect a", "stop! 6"}},
        {"toggle from blocked opens the machine",
         in(P::Blocked, 5, true),
         Toggle{"b"},
         P::Disconnecting,
         {"stop! 6"}},
        {"toggle while disconnecting waits for the stop",
         in(P::Disconnecting, 6, true),
         Toggle{"b"},
         P::Disconnecting,
         {}},

        // Health and repair.
        {"dead tunnel",
         in(P::Connected, 5, true),
         Dead{"no answer"},
         P::Reconnecting,
         {"start 6 a"}},
        {"a repair that fails waits",
         in(P::Reconnecting, 6, true, "a", S::Exit),
         Failed{6, "a", "e"},
         P::Reconnecting,
         {"report fail a", "retry 7 1000"}},
        {"the third failure turns to the automatic choice",
         in(P::Reconnecting, 8, true, "a", S::Exit, 2),
         Failed{8, "a", "e"},
         P::Reconnecting,
         {"report fail a", "retry 9 4000"}},
        {"retry",
         in(P::Reconnecting, 7, true, "a", S::Account, 1),
         RetryDue{7},
         P::Reconnecting,
         {"start 7 a"}},
        {"repaired",
         in(P::Reconnecting, 7, true, "a", S::Exit, 1),
         Up{7, "a", "ip"},
         P::Connected,
         {"repaired a", "report connect a"}},
        {"disconnect while repairing",
         in(P::Reconnecting, 7, true),
         Disconnect{},
         P::Disconnected,
         {"cancel 7", "stop 8", "clear"}},
        {"network change while up probes",
         in(P::Connected, 5, true),
         Check{},
         P::Connected,
         {"probe"}},
        {"network change while down does nothing",
         in(P::Disconnected),
         Check{},
         P::Disconnected,
         {}},

        // The helper's own word.
        {"helper lost while up",
         in(P::Connected, 5, true),
         Blocked{"stopped", ""},
         P::Blocked,
         {"clear"}},
        {"helper lost while repairing",
         in(P::Reconnecting, 6, true),
         Blocked{"stopped", ""},
         P::Blocked,
         {"cancel 6", "clear"}},
        {"a connect's own start clears a block",
         in(P::Connecting, 2),
         Blocked{"b", ""},
         P::Connecting,
         {}},
        {"blocked found at start", in(P::Disconnected), Blocked{"b", ""}, P::Blocked, {}},
        {"disconnect from blocked asks the helper",
         in(P::Blocked, 5, true),
         Disconnect{},
         P::Disconnecting,
         {"stop! 6"}},
        {"reconnect from blocked",
         in(P::Blocked, 5, true),
         Reconnect{},
         P::Connecting,
         {"start 6 a"}},
        // A restarted service: wait for it, then repair by ourselves.
        {"the service is waited for", in(P::Blocked, 5, true), Rejoin{}, P::Blocked, {"await 6"}},
        {"and only once", awaiting(P::Blocked, 6), Rejoin{}, P::Blocked, {}},
        {"rejoin means nothing unless blocked",
         in(P::Connected, 5, true),
         Rejoin{},
         P::Connected,
         {}},
        {"service back", awaiting(P::Blocked, 6), HelperBack{6}, P::Reconnecting, {"start 7 a"}},
        {"a stale answer of the service", awaiting(P::Blocked, 6), HelperBack{5}, P::Blocked, {}},
        {"service back but nobody waits", in(P::Blocked, 6, true), HelperBack{6}, P::Blocked, {}},
        {"disconnect while waiting for the service",
         awaiting(P::Blocked, 6),
         Disconnect{},
         P::Disconnecting,
         {"cancel 6", "stop! 7"}},
        {"reconnect while waiting for the service",
         awaiting(P::Blocked, 6),
         Reconnect{},
         P::Connecting,
         {"cancel 6", "start 7 a"}},
        {"tunnel turned off elsewhere",
         in(P::Connected, 5, true),
         Gone{},
         P::Disconnected,
         {"toast VPN was turned off by the system", "stop 6", "clear"}},
        {"adopted at start", in(P::Disconnected, 0, false, ""), Adopt{"c"}, P::Connected, {}},

        // Closing.
        {"close while connecting",
         in(P::Connecting, 2, true, "a", S::Helper),
         Close{},
         P::Connecting,
         {"cancel all"}},
    };
    for (const auto& c : cases) {
        Step s = next(c.from, c.event);
        std::vector<std::string> got;
        for (const auto& a : s.actions) got.push_back(word(a));
        // The names are compared, not the enum values, so that a failed row prints a readable
        // phase.
        EXPECT_EQ(phaseName(s.state.phase), phaseName(c.to)) << c.name;
        // The lists must match as a whole, so an extra, missing or reordered action fails the row.
        EXPECT_EQ(got, c.actions) << c.name;
    }
}

TEST(ConnMachine, RepairsTurnToAnotherLocationThenConnectOnceItAnswers) {
    Machine m = in(Phase::Connected, 1, true, "a");
    m = next(m, Dead{"no answer"}).state;
    // Each round is a failed repair followed by its retry. Both events take their number from the
    // latest m, since a failure moves the job on and an older number would be ignored. The code is
    // checked before the failure, so the last round may already switch to another location.
    for (int i = 0; i < kSameLocationRepairs; ++i) {
        EXPECT_EQ(m.code, "a");
        m = next(m, Failed{m.job, "a", "timeout"}).state;
        auto retry = next(m, RetryDue{m.job});
        ASSERT_EQ(retry.actions.size(), 1u);
        m = retry.state;
    }
    // The last round has already used up its retry. The same event is given once more and its
    // state thrown away, just to read the start that it yields.
    auto start = std::get<StartConnect>(next(m, RetryDue{m.job}).actions.at(0));
    EXPECT_EQ(start.code, "auto");
    EXPECT_EQ(start.avoid, "a");
    EXPECT_EQ(m.attempt, kSameLocationRepairs);
    EXPECT_EQ(m.reason, "timeout");

    // The location now comes from the answer, b, and not from the auto that was asked for. Attempt
    // and reason are cleared, so a later repair counts from zero and begins at b.
    m = next(m, Up{m.job, "b", "ip"}).state;
    EXPECT_EQ(m.phase, Phase::Connected);
    EXPECT_EQ(m.code, "b");
    EXPECT_EQ(m.attempt, 0);
    EXPECT_TRUE(m.reason.empty());
}

TEST(ConnMachine, ConnectAskedWhileDisconnectingFollowsTheStop) {
    Machine m = next(in(Phase::Connected, 1, true), Disconnect{}).state;
    m = next(m, Connect{"b"}).state;
    // The connect is only remembered at this point; starting at once would let the stop still
    // under way end the new tunnel.
    EXPECT_EQ(m.phase, Phase::Disconnecting);
    auto s = next(m, Stopped{m.job});
    EXPECT_EQ(s.state.phase, Phase::Connecting);
    EXPECT_EQ(s.state.code, "b");
    // Looks at the last action because the start has to come after whatever clears the old
    // session.
    EXPECT_TRUE(std::holds_alternative<StartConnect>(s.actions.back()));
}

TEST(ConnMachine, AToggleWhileDisconnectingConnectsOnceStopped) {
    // The toggle leaves the job at 6, so the stop already under way still counts as answered by
    // Stopped{6}.
    Machine m = next(in(Phase::Disconnecting, 6, true), Toggle{"b"}).state;
    Step s = next(m, Stopped{6});
    EXPECT_EQ(s.state.phase, Phase::Connecting);
    EXPECT_EQ(s.state.code, "b");
}

// The names are what the page, the command line and the tray show: each reads back as its phase.
TEST(ConnMachine, PhaseNamesReadBack) {
    const std::pair<Phase, std::string_view> names[] = {
        {Phase::Disconnected, "down"},
        {Phase::Connecting, "connecting"},
        {Phase::Connected, "up"},
        {Phase::Reconnecting, "reconnecting"},
        {Phase::Disconnecting, "disconnecting"},
        {Phase::Blocked, "blocked"},
        {Phase::Error, "error"},
    };
    for (const auto& [phase, name] : names) {
        EXPECT_EQ(phaseName(phase), name);
        EXPECT_EQ(parsePhase(name), phase) << name;
    }
    // Only the exact word is accepted: capitals and a trailing space are refused, and so are the
    // enum's own names in lower case.
    for (std::string_view other : {"", "Up", "up ", "connected", "disconnected"})
        EXPECT_EQ(parsePhase(other), std::nullopt) << other;
    EXPECT_EQ(stageName(Stage::Account), "account");
    EXPECT_EQ(stageName(Stage::Helper), "helper");
    EXPECT_EQ(stageName(Stage::Exit), "exit");
    // Having no stage is valid and gives an empty string, which the snapshots show outside a
    // connect.
    EXPECT_EQ(stageName(std::optional<Stage>()), "");
}

TEST(ConnMachine, ARestartedServiceIsRejoinedWhereTheTunnelWent) {
    // Found blocked at start: the tunnel went to "c", and that is where it is made again.
    auto s = next(in(Phase::Disconnected, 0, false, ""), Blocked{"b", "c"});
    // The machine started with an empty code, so c can only have come from the second field of
    // Blocked.
    EXPECT_EQ(s.state.code, "c");
    s = next(s.state, Rejoin{});
    // Rejoin gave the wait a number of its own, so the answer must take the job from the state
    // that Rejoin returned.
    s = next(s.state, HelperBack{s.state.job});
    EXPECT_EQ(s.state.phase, Phase::Reconnecting);
    EXPECT_EQ(s.state.reason, "The helper restarted");
    EXPECT_FALSE(s.state.awaiting);
    ASSERT_EQ(s.actions.size(), 1u);
    EXPECT_EQ(std::get<StartConnect>(s.actions[0]).code, "c");
    // A repair like any other: it keeps trying, and comes up as a repaired session.
    s = next(s.state, Failed{s.state.job, "c", "refused"});
    EXPECT_EQ(s.state.phase, Phase::Reconnecting);
    // The failure before this scheduled the retry under a new number, which is why the job is read
    // again and not reused.
    s = next(s.state, RetryDue{s.state.job});
    s = next(s.state, Up{s.state.job, "c", "ip"});
    EXPECT_EQ(s.state.phase, Phase::Connected);

    // Lost while up, then back.
    s = next(in(Phase::Connected, 4, true, "a"), Blocked{"lost", ""});
    // This Blocked names no location, so the code of the lost connection, a, has to survive it.
    s = next(s.state, Rejoin{});
    s = next(s.state, HelperBack{s.state.job});
    EXPECT_EQ(std::get<StartConnect>(s.actions.at(0)).code, "a");

    // Nothing known at all: the automatic choice.
    s = next(in(Phase::Disconnected, 0, false, ""), Blocked{"b", ""});
    s = next(s.state, Rejoin{});
    s = next(s.state, HelperBack{s.state.job});
    EXPECT_EQ(std::get<StartConnect>(s.actions.at(0)).code, "auto");
}

TEST(ConnMachine, NothingHappensOnceClosed) {
    Machine m = next(in(Phase::Connecting, 2, true, "a", Stage::Exit), Close{}).state;
    // Up and Failed carry job 2, the one that was running when the machine closed, so it is the
    // closing and not a stale number that silences them.
    for (Event e : {Event{Failed{2, "a", "e"}}, Event{Disconnect{}}, Event{Connect{"b"}},
                    Event{Up{2, "a", "ip"}}}) {
        EXPECT_TRUE(next(m, e).actions.empty());
    }
}

TEST(ConnMachine, RepairPausesGrowToHalfAMinute) {
    // The pause doubles from one second, so the fifth is 16 seconds. The sixth would be 32 and is
    // cut to 30. With 100, plain doubling would overflow a 64-bit count, so this also checks that
    // the limit holds for large attempts.
    EXPECT_EQ(repairDelay(1), std::chrono::seconds(1));
    EXPECT_EQ(repairDelay(2), std::chrono::seconds(2));
    EXPECT_EQ(repairDelay(5), std::chrono::seconds(16));
    EXPECT_EQ(repairDelay(6), std::chrono::seconds(30));
    EXPECT_EQ(repairDelay(100), std::chrono::seconds(30));
}

}  // namespace
}  // namespace tarvik::app::conn

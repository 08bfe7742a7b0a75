/*
 * Checks which desktop note, if any, noteFor gives for a run of state snapshots. The snapshots are
 * fed one by one with a NoteMemory that carries what was seen from call to call, so their order
 * matters and each run needs a memory of its own. The first snapshot sets the memory and gives no
 * note by itself.
 */
#include "app/notes.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvik::app {
namespace {

using P = conn::Phase;

// Seq keeps its default, so snapshots built here share one number unless a test sets it; noteFor
// must not drop them as late.
State at(P connection, std::string update = "", bool notifications = true) {
    State s;
    config::Server de;
    de.Code = "DE";
    de.CountryName = "Germany";
    de.City = "Frankfurt";
    s.Servers.push_back(makeServerView(de));
    s.Selected = "DE";
    s.Connection = connection;
    s.UpdateVersion = std::move(update);
    s.settings.Notifications = notifications;
    return s;
}

// A run of snapshots and the summaries they show, "" for none.
struct Sequence {
    // states and summaries go in pairs by index; the test asserts equal lengths before it walks
    // them.
    const char* name;
    std::vector<State> states;
    std::vector<std::string> summaries;
};

// At most one note comes from a snapshot. When the connection and an update change together,
// "Connected" goes first and the update follows with the next snapshot, even though that one is
// identical. With notes switched off the memory still moves on, so switching them on later brings
// up nothing old.
TEST(Notes, OnePerChangeAndNoneAtStart) {
    const Sequence runs[] = {
        {"start connected: nothing", {at(P::Connected)}, {""}},
        {"connect",
         {at(P::Disconnected), at(P::Connecting), at(P::Connecting), at(P::Connected),
          at(P::Connected)},
         {"", "", "", "Connected", ""}},
        {"lost and repaired",
         {at(P::Connected), at(P::Reconnecting), at(P::Reconnecting), at(P::Connected)},
         {"", "Connection lost", "", "Connected"}},
        {"reconnecting from connecting is no loss",
         {at(P::Connecting), at(P::Reconnecting)},
         {"", ""}},
        {"blocked once",
         {at(P::Connected), at(P::Blocked), at(P::Blocked)},
         {"", "Traffic blocked", ""}},
        {"update once",
         {at(P::Disconnected), at(P::Disconnected, "2.0"), at(P::Disconnected, "2.0")},
         {"", "Update available", ""}},
        {"connection first, the update with the next snapshot",
         {at(P::Connecting), at(P::Connected, "2.0"), at(P::Connected, "2.0"),
          at(P::Connected, "2.0")},
         {"", "Connected", "Update available", ""}},
        {"switched off",
         {at(P::Disconnected, "", false), at(P::Connected, "2.0", false)},
         {"", ""}},
        {"switched on again later: no stale note",
         {at(P::Disconnected, "", false), at(P::Connected, "", false), at(P::Connected, "", true)},
         {"", "", ""}},
        {"disconnect is quiet",
         {at(P::Connected), at(P::Disconnecting), at(P::Disconnected)},
         {"", "", ""}},
    };
    for (const auto& r : runs) {
        NoteMemory mem;
        ASSERT_EQ(r.states.size(), r.summaries.size()) << r.name;
        for (size_t i = 0; i < r.states.size(); ++i) {
            // Called for each snapshot, also where no note is expected, because the call is what
            // updates the memory.
            auto note = noteFor(mem, r.states[i]);
            EXPECT_EQ(note ? note->summary : "", r.summaries[i]) << r.name << " #" << i;
        }
    }
}

// Snapshots are published outside the controller's lock, so an older one can arrive after a newer
// one; it must neither notify again nor make the next change look new.
TEST(Notes, LateSnapshotChangesNothing) {
    auto seq = [](State s, int64_t n) {
        s.Seq = n;
        return s;
    };
    NoteMemory mem;
    std::vector<std::string> got;
    // Snapshot 2 arrives after 3 and is dropped. Had it been stored, the Reconnecting of 4 would
    // look like a second loss; instead 4 matches 3 and stays quiet, and 5 is the real change.
    for (const State& s :
         {seq(at(P::Connected), 1), seq(at(P::Reconnecting), 3), seq(at(P::Connected), 2),
          seq(at(P::Reconnecting), 4), seq(at(P::Connected), 5)}) {
        auto note = noteFor(mem, s);
        got.push_back(note ? note->summary : "");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"", "Connection lost", "", "", "Connected"}));
}

TEST(Notes, ConnectedNamesThePlace) {
    NoteMemory mem;
    // The result is ignored: this call gives the memory an earlier phase, without which Connected
    // would be a quiet start.
    noteFor(mem, at(P::Connecting));
    auto note = noteFor(mem, at(P::Connected));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->body, "Germany, Frankfurt");
}

}  // namespace
}  // namespace tarvik::app

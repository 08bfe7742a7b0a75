/*
 * Plays sequences of State snapshots into noteFor and compares the summary of each note, or its
 * absence, with what the user should see. NoteMemory carries what was seen from one call to the
 * next, so the calls must follow the order of arrival and each sequence needs a memory of its own.
 * The first snapshot sets the starting point and yields no note.
 */
#include "app/notes.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvik::app {
namespace {

// Seq keeps its default, so all snapshots made here carry the same number. Equal numbers are not
// taken for late ones.
State at(std::string connection, std::string update = "", bool notifications = true) {
    State s;
    core::Server de;
    de.Code = "DE";
    de.CountryName = "Germany";
    de.City = "Frankfurt";
    s.Servers.push_back(makeServerView(de));
    s.Selected = "DE";
    s.Connection = std::move(connection);
    s.UpdateVersion = std::move(update);
    s.settings.Notifications = notifications;
    return s;
}

// A run of snapshots and the summaries they show, "" for none.
struct Sequence {
    const char* name;
    std::vector<State> states;
    std::vector<std::string> summaries;
};

TEST(Notes, OnePerChangeAndNoneAtStart) {
    const Sequence runs[] = {
        {"start connected: nothing", {at("up")}, {""}},
        {"connect",
         {at("down"), at("connecting"), at("connecting"), at("up"), at("up")},
         {"", "", "", "Connected", ""}},
        {"lost and repaired",
         {at("up"), at("reconnecting"), at("reconnecting"), at("up")},
         {"", "Connection lost", "", "Connected"}},
        {"reconnecting from connecting is no loss",
         {at("connecting"), at("reconnecting")},
         {"", ""}},
        {"blocked once", {at("up"), at("blocked"), at("blocked")}, {"", "Traffic blocked", ""}},
        {"update once",
         {at("down"), at("down", "2.0"), at("down", "2.0")},
         {"", "Update available", ""}},
        {"connection first, the update with the next snapshot",
         {at("connecting"), at("up", "2.0"), at("up", "2.0"), at("up", "2.0")},
         {"", "Connected", "Update available", ""}},
        {"switched off", {at("down", "", false), at("up", "2.0", false)}, {"", ""}},
        {"switched on again later: no stale note",
         {at("down", "", false), at("up", "", false), at("up", "", true)},
         {"", "", ""}},
        {"disconnect is quiet", {at("up"), at("disconnecting"), at("down")}, {"", "", ""}},
    };
    for (const auto& r : runs) {
        NoteMemory mem;
        // The loop below indexes both lists with the same i, so a case with unequal lengths has to
        // stop here.
        ASSERT_EQ(r.states.size(), r.summaries.size()) << r.name;
        for (size_t i = 0; i < r.states.size(); ++i) {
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
    // Number 2 arrives after 3 and is ignored. Had it been remembered, it would have given
    // "Connected", and number 4 a second "Connection lost". Number 5 is newer and reports the real
    // return.
    for (const State& s : {seq(at("up"), 1), seq(at("reconnecting"), 3), seq(at("up"), 2),
                           seq(at("reconnecting"), 4), seq(at("up"), 5)}) {
        auto note = noteFor(mem, s);
        got.push_back(note ? note->summary : "");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"", "Connection lost", "", "", "Connected"}));
}

TEST(Notes, ConnectedNamesThePlace) {
    NoteMemory mem;
    // This call is made for its effect on the memory: without an earlier snapshot, "up" would be
    // the silent starting point.
    noteFor(mem, at("connecting"));
    auto note = noteFor(mem, at("up"));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->body, "Germany, Frankfurt");
}

}  // namespace
}  // namespace tarvik::app

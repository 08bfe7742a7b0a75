/*
 * Decides on notifications by comparing each state snapshot with a small memory of the one before.
 * noteFor is the way in: it drops stale snapshots, asks connectionNote first and updateNote
 * second, then overwrites the memory. Both helpers compare against the old values, so the memory's
 * connection and version must change only after they have run.
 */
#include "app/notes.h"

namespace tarvik::app {
std::string placeName(const State& s) {
    for (const auto& v : s.Servers) {
        if (v.server->Code != s.Selected) continue;
        std::string name = v.server->CountryName;
        if (!v.server->City.empty()) name += name.empty() ? v.server->City : ", " + v.server->City;
        return name.empty() ? v.server->Code : name;
    }
    return s.Selected;
}

namespace {

std::optional<Note> connectionNote(const NoteMemory& before, const State& s) {
    using conn::Phase;
    Phase was = before.connection;
    Phase now = s.Connection;
    if (now == was) return std::nullopt;
    if (now == Phase::Connected) return Note{"Connected", placeName(s)};
    if (now == Phase::Reconnecting && was == Phase::Connected) {
        return Note{"Connection lost", "Reconnecting to " + placeName(s) + "…"};
    }
    if (now == Phase::Blocked) {
        std::string body = "Traffic is stopped until you reconnect or disconnect.";
        if (!s.Reason.empty()) body = s.Reason + ". " + body;
        return Note{"Traffic blocked", body};
    }
    return std::nullopt;
}

std::optional<Note> updateNote(const NoteMemory& before, const State& s) {
    if (s.UpdateVersion.empty() || s.UpdateVersion == before.update) return std::nullopt;
    return Note{"Update available", "Tarvik VPN " + s.UpdateVersion + " is ready to install."};
}

}  // namespace

std::optional<Note> noteFor(NoteMemory& mem, const State& s) {
    // Seq 0 skips the age check; with 7 remembered, 6 and 7 both return before the memory is
    // touched.
    if (s.Seq != 0 && s.Seq <= mem.seq) return std::nullopt;
    mem.seq = s.Seq;
    std::optional<Note> note;
    bool updateDue = false;  // came with a change of connection: shown with the next snapshot
    if (mem.primed && s.settings.Notifications) {
        note = connectionNote(mem, s);
        if (!note) {
            note = updateNote(mem, s);
        } else {
            updateDue = updateNote(mem, s).has_value();
        }
    }
    mem.primed = true;
    mem.connection = s.Connection;
    // When a connection note wins, the old version stays remembered, so updateNote still sees a
    // difference next time. With notifications off updateDue stays false, and the version counts
    // as seen.
    if (!updateDue) mem.update = s.UpdateVersion;
    return note;
}

}  // namespace tarvik::app

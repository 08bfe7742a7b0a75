// Which desktop notification a change of state calls for: at most one per snapshot, and none for
// the state the program starts in.
#pragma once

#include <optional>
#include <string>

#include "app/state.h"

namespace tarvik::app {

struct Note {
    std::string summary;
    std::string body;
};

// What the previous snapshot said, as far as notifications care.
struct NoteMemory {
    bool primed = false;
    int64_t seq = 0;
    conn::Phase connection = conn::Phase::Disconnected;
    std::string update;
};

// The selected location as people read it: "Germany, Frankfurt", else its code.
std::string placeName(const State& s);

// The note for `s` after the snapshot `mem` remembers, if any; `mem` then remembers `s`. With
// notifications off in the settings nothing is shown, but `mem` still follows. A snapshot older
// than the one remembered (published late by another thread) changes nothing.
std::optional<Note> noteFor(NoteMemory& mem, const State& s);

}  // namespace tarvik::app

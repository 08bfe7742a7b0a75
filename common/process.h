// Child processes for both programs: no shell, each argument one element of the argument vector,
// no descriptor of ours inherited, default signal handling, always reaped. What differs between
// callers (where the program is looked up, a deadline, a cap on what is kept) is an option.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvik {

enum class Output {
    Capture,  // standard output and error together into ProcessResult::output
    Discard,  // both to /dev/null
};

inline constexpr size_t kUnlimitedOutput = std::numeric_limits<size_t>::max();

struct ProcessOptions {
    Output output = Output::Capture;
    // When set, argv[0] without a slash is looked up only here (colon-separated, absolute
    // entries only), and the child's PATH is this instead of ours. When not, argv[0] is the
    // program's path as given and the child gets our environment unchanged.
    std::optional<std::string> searchPath;
    // Killed when it runs this long; none waits as long as it takes.
    std::optional<std::chrono::milliseconds> deadline;
    // A captured output stops growing here; a child that writes more loses its pipe.
    size_t maxOutput = kUnlimitedOutput;
    // Standard input from /dev/null instead of ours.
    bool nullInput = false;
};

struct ProcessResult {
    int exitCode = -1;      // the exit status, or -1 when the child did not exit normally
    bool timedOut = false;  // killed at the deadline
    std::string output;     // with "killed after N ms" as its last line when timed out

    bool succeeded() const { return exitCode == 0 && !timedOut; }
};

// Runs argv to completion, or kills it at the deadline. The error, when it could not be started,
// reads "fork/exec <program>: <reason>" (or "pipe: <reason>").
Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options = {});

// Starts argv[0] (a path) with argv in the background; its standard output and error go to our
// standard error. A background thread reaps it; its exit is not looked at.
Status startDetached(const std::vector<std::string>& argv);

// The first executable regular file named `name` in the colon-separated `searchPath`, whose
// empty and relative entries are skipped; a name with a slash is itself checked.
std::optional<std::string> findExecutable(std::string_view name, std::string_view searchPath);

// The arguments joined by single blanks, as error texts show a command.
std::string joinArgs(const std::vector<std::string>& argv);

}  // namespace tarvik

// Running the system's tools (ip, resolvectl) as child processes: no shell, found through PATH,
// each argument one element of the argument vector.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::helper {

enum class Output {
    Capture,  // standard output and error together into ProcessResult::output
    Discard,  // both to /dev/null
};

// A captured output stops growing here; a child that writes more loses its pipe.
inline constexpr size_t kMaxCapturedOutput = 1 << 20;

// How long a tool may run: the helper's lock may be held meanwhile, so a hung one must not hold
// every client with it.
inline constexpr std::chrono::milliseconds kChildDeadline{5000};

struct ProcessResult {
    bool started = false;   // false when the program could not be started; output is then empty
    int exitCode = -1;      // the exit status, or -1 when the child did not exit normally
    bool timedOut = false;  // killed at the deadline, which counts as a failure
    std::string output;

    // A command fails when it cannot be started or exits non-zero.
    bool ok() const { return started && exitCode == 0; }
};

// Runs argv (argv[0] looked up on PATH) to completion, or kills it at the deadline; the child is
// always reaped.
ProcessResult runProcess(const std::vector<std::string>& argv, Output output,
                         std::chrono::milliseconds deadline = kChildDeadline);

// Whether PATH holds an executable file of that name (or the name, when it contains a slash).
bool foundOnPath(std::string_view program);

// The text without leading and trailing white space.
std::string trimSpace(std::string_view text);

// The arguments joined by single blanks, as error texts show a command.
std::string joinArgs(const std::vector<std::string>& argv);

}  // namespace tarvik::helper

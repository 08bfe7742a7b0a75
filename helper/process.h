// Running the system's tools (ip, resolvectl) as child processes: no shell, found only in the
// system's own directories (never the inherited PATH, which whoever started us controls), each
// argument one element of the argument vector.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::helper {

// Where tools are looked up; also the PATH a tool is started with.
inline constexpr std::string_view kToolPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Replaces the directories tools are looked up in (colon-separated, absolute ones only count).
// For tests and the test daemon, which place stand-ins there; tarvikd itself never calls it.
void setToolPath(std::string_view path);

// The directories in use: kToolPath unless a test replaced it.
std::string toolPath();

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

// Runs argv (argv[0] looked up on the tool path) to completion, or kills it at the deadline; the
// child is always reaped.
ProcessResult runProcess(const std::vector<std::string>& argv, Output output,
                         std::chrono::milliseconds deadline = kChildDeadline);

// Whether the tool path holds an executable file of that name (or the name itself, when it
// contains a slash).
bool foundOnPath(std::string_view program);

// The executable runProcess would start for that name, or "" when there is none.
std::string findTool(std::string_view program);

// The text without leading and trailing white space.
std::string trimSpace(std::string_view text);

// The arguments joined by single blanks, as error texts show a command.
std::string joinArgs(const std::vector<std::string>& argv);

}  // namespace tarvik::helper

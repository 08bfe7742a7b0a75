// How tarvikd runs the system's tools (ip, resolvectl): found only in the system's own
// directories (never the inherited PATH, which whoever started us controls), with that as their
// PATH too, standard input from /dev/null, a deadline and a cap on what is kept of their output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/process.h"

namespace tarvik::helper {

// Where tools are looked up; also the PATH a tool is started with.
inline constexpr std::string_view kToolPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Replaces the directories tools are looked up in (colon-separated, absolute ones only count).
// For tests and the test daemon, which place stand-ins there; tarvikd itself never calls it.
void setToolPath(std::string_view path);

// The directories in use: kToolPath unless a test replaced it.
std::string toolPath();

// A captured output stops growing here; a child that writes more loses its pipe.
inline constexpr size_t kMaxCapturedOutput = 1 << 20;

// How long a tool may run: the helper's lock may be held meanwhile, so a hung one must not hold
// every client with it.
inline constexpr std::chrono::milliseconds kChildDeadline{5000};

// The options every tool is run with.
ProcessOptions toolOptions(Output output, std::chrono::milliseconds deadline = kChildDeadline);

// Whether a tool ran and exited with status 0; one that could not be started did not.
inline bool toolSucceeded(const Result<ProcessResult>& r) {
    return r && r->succeeded();
}

// What a tool printed; nothing when it could not be started.
inline const std::string& toolOutput(const Result<ProcessResult>& r) {
    static const std::string kNone;
    return r ? r->output : kNone;
}

// The executable a tool of that name would be, or "" when there is none (a name with a slash
// is itself checked).
std::string findTool(std::string_view program);

// Whether the tool path holds an executable file of that name.
inline bool foundOnPath(std::string_view program) {
    return !findTool(program).empty();
}

}  // namespace tarvik::helper

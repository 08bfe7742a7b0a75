// Child processes without a shell: lookup on the search path, start in the background, run and
// capture.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvik::app {

// The first executable regular file named `name` in the colon-separated `path`; entries that
// are empty or relative are skipped.
std::optional<std::string> lookPath(const std::string& name, const std::string& path);

// Starts argv[0] with argv; its standard output and standard error go to ours. A background
// thread collects its exit, which is not looked at.
Status startDetached(const std::vector<std::string>& argv);

struct RunResult {
    int exitCode = -1;   // -1 when it did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs argv and waits for it, capturing its output.
Result<RunResult> runCaptured(const std::vector<std::string>& argv);

}  // namespace tarvik::app

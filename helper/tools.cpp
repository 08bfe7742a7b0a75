/*
 * Keeps the tools' search path behind a lock and builds from it the options they run with.
 */
#include "helper/tools.h"

#include <mutex>

namespace tarvik::helper {
namespace {

std::mutex& toolPathLock() {
    static std::mutex m;
    return m;
}

// The reference may be used only while toolPathLock() is held; toolPath() therefore returns a
// copy.
std::string& toolPathValue() {
    static std::string path(kToolPath);
    return path;
}

}  // namespace

void setToolPath(std::string_view path) {
    std::lock_guard lock(toolPathLock());
    toolPathValue() = std::string(path);
}

std::string toolPath() {
    std::lock_guard lock(toolPathLock());
    return toolPathValue();
}

ProcessOptions toolOptions(Output output, std::chrono::milliseconds deadline) {
    ProcessOptions o;
    o.output = output;
    o.searchPath = toolPath();
    o.deadline = deadline;
    o.maxOutput = kMaxCapturedOutput;
    // A tool that reads its input meets end of file instead of waiting.
    o.nullInput = true;
    return o;
}

std::string findTool(std::string_view program) {
    return findExecutable(program, toolPath()).value_or(std::string());
}

}  // namespace tarvik::helper

/*
 * Finds programs and runs them with posix_spawn, handing over the argument list as it is.
 * startDetached leaves the child to a waiting thread, while runCaptured reads the child's output
 * to its end and then collects the exit code. Both report failure to start as an error, and both
 * need a non-empty argv whose first item is a path, since posix_spawn does not search PATH.
 */
#include "app/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tarvik::app {
namespace {

// Builds the null-terminated pointer array that posix_spawn expects. The pointers lead into the
// caller's strings, which must outlive this object unchanged.
struct Argv {
    std::vector<char*> ptrs;
    explicit Argv(const std::vector<std::string>& args) {
        for (const auto& a : args) ptrs.push_back(const_cast<char*>(a.c_str()));
        ptrs.push_back(nullptr);
    }
};

struct Actions {
    posix_spawn_file_actions_t fa;
    Actions() { posix_spawn_file_actions_init(&fa); }
    ~Actions() { posix_spawn_file_actions_destroy(&fa); }
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
};

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
};

// Retries when a signal interrupts the wait. A child that exits with 3 gives 3; one killed by a
// signal gives -1, as does a failed wait.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<std::string> lookPath(const std::string& name, const std::string& path) {
    // A name with a slash is already a path and is returned without checking that it exists.
    if (name.find('/') != std::string::npos) return name;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        // For the last entry, end becomes path.size(), so start moves past it and the loop stops:
        // with "/bin", start goes from 0 to 5.
        if (end == std::string::npos) end = path.size();
        std::string_view dir = std::string_view(path).substr(start, end - start);
        start = end + 1;
        // Empty and relative entries name the working directory, which anyone may fill.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate;
        candidate.reserve(dir.size() + 1 + name.size());
        candidate.append(dir).append("/").append(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_mode & 0111) != 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

Status startDetached(const std::vector<std::string>& argv) {
    Argv a(argv);
    Actions act;
    posix_spawn_file_actions_adddup2(&act.fa, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &act.fa, nullptr, a.ptrs.data(), environ);
    if (rc != 0) return makeError("fork/exec " + argv[0] + ": " + std::strerror(rc));
    try {
        std::thread([pid] { waitFor(pid); }).detach();
    } catch (...) {
        // No thread to collect it: the child stays a zombie until we exit, which harms nothing.
    }
    return std::nullopt;
}

Result<RunResult> runCaptured(const std::vector<std::string>& argv) {
    Pipe p;
    // Close-on-exec keeps other children, started meanwhile by other threads, from inheriting the
    // write end and delaying end of file.
    if (::pipe2(p.fd, O_CLOEXEC) != 0)
        return makeError(std::string("pipe: ") + std::strerror(errno));
    Argv a(argv);
    Actions act;
    posix_spawn_file_actions_adddup2(&act.fa, p.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&act.fa, p.fd[1], STDERR_FILENO);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &act.fa, nullptr, a.ptrs.data(), environ);
    if (rc != 0) return makeError("fork/exec " + argv[0] + ": " + std::strerror(rc));
    ::close(p.fd[1]);
    // Marked as closed so that ~Pipe does not close a number that may since belong to another
    // file.
    p.fd[1] = -1;
    RunResult out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(p.fd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.output.append(buf, static_cast<size_t>(n));
    }
    // Waiting comes after reading: a child blocked on a full pipe would never exit if we waited
    // first.
    out.exitCode = waitFor(pid);
    return out;
}

}  // namespace tarvik::app

#include "helper/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "helper/fileio.h"

extern char** environ;

namespace tarvik::helper {
namespace {

// Keeps our descriptors off 0, 1 and 2: the child's dup2 onto those would clobber them when
// the helper was started with a standard descriptor closed.
UniqueFd aboveStdio(int fd) {
    if (fd < 0 || fd > 2) return UniqueFd(fd);
    UniqueFd low(fd);
    return UniqueFd(::fcntl(low.get(), F_DUPFD_CLOEXEC, 3));
}

struct FileActions {
    posix_spawn_file_actions_t a;
    bool ok;
    FileActions() : ok(posix_spawn_file_actions_init(&a) == 0) {}
    ~FileActions() {
        if (ok) posix_spawn_file_actions_destroy(&a);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t a;
    bool ok;
    SpawnAttr() : ok(posix_spawnattr_init(&a) == 0) {}
    ~SpawnAttr() {
        if (ok) posix_spawnattr_destroy(&a);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// A started child; reaped at the latest when this goes out of scope.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { wait(); }

    // The exit status, or -1 when the child was killed by a signal.
    int wait() {
        if (pid_ <= 0) return code_;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        pid_ = -1;
        if (r > 0 && WIFEXITED(status)) code_ = WEXITSTATUS(status);
        return code_;
    }

  private:
    pid_t pid_;
    int code_ = -1;
};

// Reads until end of file or until the limit; at the limit the read end is closed so that a
// runaway child gets EPIPE instead of blocking us.
void readCapped(UniqueFd& fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        size_t room = kMaxCapturedOutput - out.size();
        out.append(buf, std::min(room, static_cast<size_t>(n)));
        if (out.size() >= kMaxCapturedOutput) break;
    }
    fd.reset();
}

// Collects the output (when capturing) until the child has exited and the pipe is at its end,
// or until the deadline, when the child is killed. Gives whether the deadline struck.
bool waitWithDeadline(pid_t pid, UniqueFd& readEnd, std::string& out,
                      std::chrono::milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {  // a kernel without pidfds: wait as long as it takes
        if (readEnd) readCapped(readEnd, out);
        return false;
    }
    const auto end = Clock::now() + deadline;
    bool exited = false;
    char buf[65536];
    while (!exited || readEnd) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            return true;
        }
        pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {readEnd.get(), POLLIN, 0}};
        int n = ::poll(fds, readEnd ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[0].revents) exited = true;
        if (readEnd && fds[1].revents) {
            ssize_t r = ::read(readEnd.get(), buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                readEnd.reset();
                continue;
            }
            out.append(buf, std::min(kMaxCapturedOutput - out.size(), static_cast<size_t>(r)));
            if (out.size() >= kMaxCapturedOutput) readEnd.reset();  // a runaway gets EPIPE
        }
    }
    return false;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::mutex& toolPathLock() {
    static std::mutex m;
    return m;
}

std::string& toolPathValue() {
    static std::string path(kToolPath);
    return path;
}

// Our environment with PATH replaced by the tool path: a tool that starts others must not reach
// into the inherited PATH either.
class ChildEnv {
  public:
    explicit ChildEnv(const std::string& path) : path_("PATH=" + path) {
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "PATH=", 5) != 0) ptrs_.push_back(*e);
        ptrs_.push_back(path_.data());
        ptrs_.push_back(nullptr);
    }
    char** get() { return ptrs_.data(); }

  private:
    std::string path_;
    std::vector<char*> ptrs_;
};

}  // namespace

void setToolPath(std::string_view path) {
    std::lock_guard lock(toolPathLock());
    toolPathValue() = std::string(path);
}

std::string toolPath() {
    std::lock_guard lock(toolPathLock());
    return toolPathValue();
}

std::string findTool(std::string_view program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string_view::npos)
        return isExecutableFile(std::string(program)) ? std::string(program) : std::string();
    const std::string dirs = toolPath();
    std::string_view rest = dirs;
    for (;;) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // A relative entry would make the lookup depend on our working directory.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            candidate.append("/").append(program);
            if (isExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

ProcessResult runProcess(const std::vector<std::string>& argv, Output output,
                         std::chrono::milliseconds deadline) {
    ProcessResult res;
    if (argv.empty() || argv[0].empty()) return res;
    const std::string program = findTool(argv[0]);
    if (program.empty()) return res;
    ChildEnv env(toolPath());

    UniqueFd devnull = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return res;
    UniqueFd readEnd, writeEnd;
    if (output == Output::Capture) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return res;
        readEnd = aboveStdio(p[0]);
        writeEnd = aboveStdio(p[1]);
        if (!readEnd || !writeEnd) return res;
    }
    int out = output == Output::Capture ? writeEnd.get() : devnull.get();

    FileActions actions;
    SpawnAttr attr;
    if (!actions.ok || !attr.ok) return res;
    if (posix_spawn_file_actions_adddup2(&actions.a, devnull.get(), STDIN_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&actions.a, out, STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&actions.a, out, STDERR_FILENO) != 0)
        return res;

    // The daemon blocks or ignores signals for its own handling; a tool must start with the
    // defaults, or it could not be interrupted and would not see SIGPIPE.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (posix_spawnattr_setsigmask(&attr.a, &none) != 0 ||
        posix_spawnattr_setsigdefault(&attr.a, &all) != 0 ||
        posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0)
        return res;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions.a, &attr.a, args.data(), env.get());
    // Our copy of the write end must go, or the read below never sees end of file.
    writeEnd.reset();
    if (rc != 0) return res;

    Child child(pid);
    res.started = true;
    res.timedOut = waitWithDeadline(pid, readEnd, res.output, deadline);
    res.exitCode = child.wait();
    if (res.timedOut) {
        res.exitCode = -1;
        if (output == Output::Capture)
            res.output = trimSpace(res.output) + (res.output.empty() ? "" : "\n") +
                         "killed after " + std::to_string(deadline.count()) + " ms";
    }
    return res;
}

bool foundOnPath(std::string_view program) {
    return !findTool(program).empty();
}

std::string trimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    size_t b = text.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(kSpace);
    return std::string(text.substr(b, e - b + 1));
}

std::string joinArgs(const std::vector<std::string>& argv) {
    std::string s;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) s.push_back(' ');
        s.append(argv[i]);
    }
    return s;
}

}  // namespace tarvik::helper

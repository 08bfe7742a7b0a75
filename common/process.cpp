#include "common/process.h"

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
#include <cstring>
#include <thread>
#include <utility>

#include "common/text.h"
#include "common/unique_fd.h"

extern char** environ;

namespace tarvik {
namespace {

// Keeps our descriptors off 0, 1 and 2: the child's dup2 onto those would clobber them when
// we were started with a standard descriptor closed.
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

// The exit status, or -1 when the child was killed by a signal.
int reap(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A started child; reaped at the latest when this goes out of scope.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { wait(); }

    int wait() {
        if (pid_ > 0) code_ = reap(std::exchange(pid_, -1));
        return code_;
    }

  private:
    pid_t pid_;
    int code_ = -1;
};

// Our environment with PATH replaced: a tool that starts others must not reach into the
// inherited PATH either.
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

Error spawnError(const std::string& program, int err) {
    return makeError("fork/exec " + program + ": " + std::strerror(err));
}

void appendCapped(std::string& out, const char* data, size_t n, size_t cap) {
    out.append(data, std::min(cap - std::min(cap, out.size()), n));
}

// Reads until end of file or until the cap; at the cap the read end is closed so that a
// runaway child gets EPIPE instead of blocking us.
void readCapped(UniqueFd& fd, std::string& out, size_t cap) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        appendCapped(out, buf, static_cast<size_t>(n), cap);
        if (out.size() >= cap) break;
    }
    fd.reset();
}

// Collects the output (when capturing) until the child has exited and the pipe is at its end,
// or until the deadline, when the child is killed. Gives whether the deadline struck.
bool waitWithDeadline(pid_t pid, UniqueFd& readEnd, std::string& out, size_t cap,
                      std::chrono::milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {  // a kernel without pidfds: wait as long as it takes
        if (readEnd) readCapped(readEnd, out, cap);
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
            appendCapped(out, buf, static_cast<size_t>(r), cap);
            if (out.size() >= cap) readEnd.reset();  // a runaway gets EPIPE
        }
    }
    return false;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The child starts with the default signal dispositions and an empty mask: a program that
// blocks or ignores signals for its own handling must not pass that on, or the child could not
// be interrupted and would not see SIGPIPE.
bool defaultSignals(SpawnAttr& attr) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    return posix_spawnattr_setsigmask(&attr.a, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attr.a, &all) == 0 &&
           posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

std::vector<char*> argPointers(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

}  // namespace

std::optional<std::string> findExecutable(std::string_view name, std::string_view searchPath) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (isExecutableFile(path)) return path;
        return std::nullopt;
    }
    std::string_view rest = searchPath;
    for (;;) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Empty and relative entries name the working directory, which anyone may fill.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate;
            candidate.reserve(dir.size() + 1 + name.size());
            candidate.append(dir).append("/").append(name);
            if (isExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

Result<ProcessResult> runProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
    if (argv.empty() || argv[0].empty()) return makeError("fork/exec: no program");
    std::string program = argv[0];
    std::optional<ChildEnv> env;
    if (options.searchPath) {
        auto found = findExecutable(argv[0], *options.searchPath);
        if (!found) return spawnError(argv[0], ENOENT);
        program = std::move(*found);
        env.emplace(*options.searchPath);
    }

    UniqueFd devnull = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return makeError(std::string("open /dev/null: ") + std::strerror(errno));
    UniqueFd readEnd, writeEnd;
    if (options.output == Output::Capture) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            return makeError(std::string("pipe: ") + std::strerror(errno));
        readEnd = aboveStdio(p[0]);
        writeEnd = aboveStdio(p[1]);
        if (!readEnd || !writeEnd) return makeError(std::string("pipe: ") + std::strerror(errno));
    }
    const int out = options.output == Output::Capture ? writeEnd.get() : devnull.get();

    FileActions actions;
    SpawnAttr attr;
    if (!actions.ok || !attr.ok || !defaultSignals(attr) ||
        (options.nullInput &&
         posix_spawn_file_actions_adddup2(&actions.a, devnull.get(), STDIN_FILENO) != 0) ||
        posix_spawn_file_actions_adddup2(&actions.a, out, STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&actions.a, out, STDERR_FILENO) != 0)
        return spawnError(argv[0], ENOMEM);

    auto args = argPointers(argv);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions.a, &attr.a, args.data(),
                           env ? env->get() : environ);
    // Our copy of the write end must go, or the read below never sees end of file.
    writeEnd.reset();
    if (rc != 0) return spawnError(argv[0], rc);

    Child child(pid);
    ProcessResult res;
    if (options.deadline) {
        res.timedOut =
            waitWithDeadline(pid, readEnd, res.output, options.maxOutput, *options.deadline);
    } else if (readEnd) {
        readCapped(readEnd, res.output, options.maxOutput);
    }
    res.exitCode = child.wait();
    if (res.timedOut) {
        res.exitCode = -1;
        if (options.output == Output::Capture)
            res.output = trimSpace(res.output) + (res.output.empty() ? "" : "\n") +
                         "killed after " + std::to_string(options.deadline->count()) + " ms";
    }
    return res;
}

Status startDetached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return makeError("fork/exec: no program");
    FileActions actions;
    SpawnAttr attr;
    if (!actions.ok || !attr.ok || !defaultSignals(attr) ||
        posix_spawn_file_actions_adddup2(&actions.a, STDERR_FILENO, STDOUT_FILENO) != 0)
        return spawnError(argv[0], ENOMEM);
    auto args = argPointers(argv);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions.a, &attr.a, args.data(), environ);
    if (rc != 0) return spawnError(argv[0], rc);
    try {
        std::thread([pid] { reap(pid); }).detach();
    } catch (...) {
        // No thread to collect it: the child stays a zombie until we exit, which harms nothing.
    }
    return std::nullopt;
}

std::string joinArgs(const std::vector<std::string>& argv) {
    std::string s;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) s.push_back(' ');
        s.append(argv[i]);
    }
    return s;
}

}  // namespace tarvik

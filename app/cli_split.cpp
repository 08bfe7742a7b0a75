// The command line's split tunnelling: --split changes or shows the user's list and --exclude
// runs one command outside the tunnel. Both speak to tarvikd on its socket, as the window does,
// so they work whether or not the window runs; tarvikd authorizes them by the caller's uid.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "app/installed_apps.h"
#include "app/unix_conn.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "helperproto/reply.h"
#include "helperproto/request.h"

namespace tarvik::app::cli {
namespace {

constexpr auto kDialLimit = std::chrono::seconds(2);
// tarvikd may ask polkit first, which can wait for the user to type a password.
constexpr auto kExchangeLimit = std::chrono::seconds(120);
// A reply carries the user's whole list.
constexpr size_t kMaxSplitReply = 256 * 1024;
constexpr int kNotFound = 127;
constexpr int kNotRunnable = 126;
// The held process looks at this many descriptors at most for ones to close.
constexpr int kMaxScannedFds = 1 << 16;

// One request and its reply on a fresh connection.
Result<helperproto::helperResp> askHelper(const Env& env, const helperproto::helperReq& req) {
    auto conn = UnixConn::dial(env.helperSocket, kDialLimit);
    if (!conn) return wrap("tarvikd", conn.error());
    auto deadline = UnixConn::Clock::now() + kExchangeLimit;
    if (auto e = conn->writeAll(helperproto::encodeRequest(req), deadline))
        return wrap("tarvikd", *e);
    auto line = conn->readLine(deadline, kMaxSplitReply);
    if (!line) return wrap("tarvikd", line.error());
    return helperproto::decodeResponse(*line);
}

void printList(const helperproto::helperResp& r, bool asJson) {
    if (asJson) {
        nlohmann::json apps = nlohmann::json::array();
        for (const auto& a : r.splitApps)
            apps.push_back({{"path", a.path}, {"desktop", a.desktop}});
        nlohmann::json out = {{"splitApps", apps},
                              {"splitWhileBlocked", r.splitWhileBlocked},
                              {"splitUnavailable", r.splitUnavailable}};
        std::printf("%s\n",
                    out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return;
    }
    if (!r.splitUnavailable.empty())
        std::printf("split tunnelling unavailable: %s\n", r.splitUnavailable.c_str());
    for (const auto& a : r.splitApps) {
        if (a.desktop.empty())
            std::printf("%s\n", a.path.c_str());
        else
            std::printf("%s  (%s)\n", a.path.c_str(), a.desktop.c_str());
    }
    if (r.splitApps.empty()) std::printf("no program bypasses the tunnel\n");
    std::printf("while blocked: %s\n", r.splitWhileBlocked ? "allowed" : "blocked too");
}

int failed(const std::string& why) {
    std::fprintf(stderr, "tarvik: %s\n", why.c_str());
    return kFailed;
}

// Set by runExcluded while its command runs: where SIGTERM and SIGHUP are passed on to.
volatile sig_atomic_t gChild = 0;

void passOn(int sig) {
    if (gChild > 0) ::kill(static_cast<pid_t>(gChild), sig);
}

int exitStatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kFailed;
}

pid_t waitFor(pid_t pid, int* status) {
    for (;;) {
        pid_t r = ::waitpid(pid, status, 0);
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

int runSplit(const Request& req, const Env& env) {
    helperproto::helperReq h;
    switch (req.splitOp) {
        case SplitOp::List:
            h = helperproto::forCommand(helperproto::Command::SplitList);
            break;
        case SplitOp::Add: {
            // What tarvikd matches is the program's real file, as its processes show it.
            auto program = resolveProgram(req.path, env.searchPath);
            if (!program) return failed(program.error().text);
            h = helperproto::forCommand(helperproto::Command::SplitAdd);
            h.path = *program;
            break;
        }
        case SplitOp::Remove: {
            // The list holds real files; a program gone from the disk is removed as written.
            auto program = resolveProgram(req.path, env.searchPath);
            h = helperproto::forCommand(helperproto::Command::SplitRemove);
            h.path = program ? *program : req.path;
            if (h.path.front() != '/')
                return failed("split tunnelling: not an absolute path: " + req.path.substr(0, 256));
            break;
        }
    }
    auto reply = askHelper(env, h);
    if (!reply) return failed(reply.error().text);
    if (!reply->ok) {
        if (!reply->splitUnavailable.empty() && reply->error.empty())
            return failed("split tunnelling: " + reply->splitUnavailable);
        return failed(reply->error.empty() ? "tarvikd refused" : reply->error);
    }
    printList(*reply, req.json);
    return kOk;
}

int runExcluded(const std::vector<std::string>& command, const Env& env) {
    if (command.empty() || command.size() > kMaxCommandArgs + 1) return failed("no command to run");
    // Looked up as a shell would, before anything starts.
    auto program = findExecutable(command[0], env.searchPath);
    if (!program) {
        std::fprintf(stderr, "tarvik: %s: command not found\n", command[0].c_str());
        return kNotFound;
    }
    auto conn = UnixConn::dial(env.helperSocket, kDialLimit);
    if (!conn) return failed(wrap("tarvikd", conn.error()).text);

    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    rlimit files{};
    int highestFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kMaxScannedFds
                        ? static_cast<int>(files.rlim_cur)
                        : kMaxScannedFds;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failed(std::string("pipe: ") + std::strerror(errno));
    UniqueFd gateRead(fds[0]), gateWrite(fds[1]);
    pid_t child = ::fork();
    if (child < 0) return failed(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        // What exec would close is closed now, so that the held process keeps no connection of
        // ours open (tarvikd's, or any other) while it waits; descriptors handed to us for the
        // command stay.
        for (int fd = 3; fd < highestFd; ++fd) {
            int flags = ::fcntl(fd, F_GETFD);
            if (fd != gateRead.get() && flags >= 0 && (flags & FD_CLOEXEC)) ::close(fd);
        }
        // Held until tarvikd has placed this process; a parent that goes away (EOF) or a
        // refusal (killed) means the program never runs inside the tunnel.
        char go = 0;
        ssize_t n;
        do n = ::read(gateRead.get(), &go, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1 || go != 'g') ::_exit(kNotFound);
        ::execv(program->c_str(), argv.data());
        int err = errno;
        const char* why = std::strerror(err);
        ssize_t ignored = ::write(STDERR_FILENO, "tarvik: exec: ", 14);
        ignored = ::write(STDERR_FILENO, why, std::strlen(why));
        ignored = ::write(STDERR_FILENO, "\n", 1);
        (void)ignored;
        ::_exit(err == ENOENT ? kNotFound : kNotRunnable);
    }
    gateRead.reset();

    auto refuse = [&](const std::string& why) {
        ::kill(child, SIGKILL);
        int status = 0;
        waitFor(child, &status);
        return failed(why);
    };
    helperproto::helperReq h = helperproto::forCommand(helperproto::Command::Exclude);
    h.pid = std::to_string(child);
    auto deadline = UnixConn::Clock::now() + kExchangeLimit;
    if (auto e = conn->writeAll(helperproto::encodeRequest(h), deadline))
        return refuse(wrap("tarvikd", *e).text);
    auto line = conn->readLine(deadline, kMaxSplitReply);
    if (!line) return refuse(wrap("tarvikd", line.error()).text);
    auto reply = helperproto::decodeResponse(*line);
    if (!reply) return refuse(reply.error().text);
    if (!reply->ok) return refuse(reply->error.empty() ? "tarvikd refused" : reply->error);
    conn->close();

    // The terminal's interrupt reaches the command itself; we only wait for it, as a shell does.
    struct sigaction ignore {
    }, pass{}, oldInt{}, oldQuit{}, oldTerm{}, oldHup{};
    ignore.sa_handler = SIG_IGN;
    pass.sa_handler = passOn;
    gChild = child;
    ::sigaction(SIGINT, &ignore, &oldInt);
    ::sigaction(SIGQUIT, &ignore, &oldQuit);
    ::sigaction(SIGTERM, &pass, &oldTerm);
    ::sigaction(SIGHUP, &pass, &oldHup);
    char go = 'g';
    ssize_t n;
    do n = ::write(gateWrite.get(), &go, 1);
    while (n < 0 && errno == EINTR);
    gateWrite.reset();
    int status = 0;
    pid_t waited = waitFor(child, &status);
    gChild = 0;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    if (n != 1) return failed("the command could not be released");
    if (waited < 0) return failed(std::string("wait: ") + std::strerror(errno));
    return exitStatusOf(status);
}

}  // namespace tarvik::app::cli

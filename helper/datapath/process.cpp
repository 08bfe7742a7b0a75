#include "helper/datapath/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "helper/datapath/child_main.h"

namespace tarvik::helper::datapath {

struct Channel {
    int sock = -1;
    std::mutex mu;
    std::condition_variable cv;
    // Replies come in the order of the requests: the n-th reply answers the n-th request, even
    // when an earlier request gave up waiting.
    uint64_t sent = 0;
    uint64_t answered = 0;
    std::optional<Message> reply;  // the latest reply
    bool closed = false;           // the process's end is gone
    bool stopping = false;         // the owner is stopping it: no death to report
    std::atomic<int64_t> up{0}, down{0};
};

namespace {

Error sysError(std::string_view what, int err = errno) {
    return makeError(std::string(what) + ": " + std::strerror(err));
}

int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Waits until the process has ended, up to deadline; true when it has.
bool waitEnded(int pidfd, std::chrono::milliseconds deadline) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(deadline.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// The process's words, as tarvikd logs and returns them: one printable line, bounded, and marked.
std::string fromDataPath(std::string_view text) {
    return std::string(kDataPathPrefix) + log::printableLine(text, kMaxDataPathText);
}

void readLoop(const std::shared_ptr<Channel>& ch, int pidfd, pid_t pid,
              const DataPathProcess::DeathHandler& onDeath) {
    std::string why;
    for (;;) {
        auto got = receiveMessage(ch->sock);
        if (!got) {
            why = got.error().text;
            break;
        }
        if (!*got) break;
        Message& m = **got;
        if (m.fd >= 0) ::close(m.fd);  // the process never sends descriptors
        if (m.kind == Kind::Counters) {
            int64_t up = 0, down = 0;
            if (decodeCounters(m.payload, up, down)) {
                ch->up.store(up, std::memory_order_relaxed);
                ch->down.store(down, std::memory_order_relaxed);
            }
            continue;
        }
        if (m.kind != Kind::Ok && m.kind != Kind::CoreFailed && m.kind != Kind::StackFailed)
            continue;
        std::lock_guard lock(ch->mu);
        ch->reply = std::move(m);
        ++ch->answered;
        ch->cv.notify_all();
    }
    bool report;
    {
        std::lock_guard lock(ch->mu);
        ch->closed = true;
        report = !ch->stopping;
        ch->cv.notify_all();
    }
    if (!report || !onDeath) return;
    // The channel closes as the process exits; its status follows a moment later.
    std::string how = waitEnded(pidfd, std::chrono::milliseconds(1000)) ? describeExit(pidfd)
                                                                        : "closed its channel";
    if (!why.empty()) how += " (" + why + ")";
    std::string text = "data path process " + std::to_string(pid) + " " + how;
    // The handler takes the tunnel's lock, which the owner may hold while it waits for this
    // thread: it runs apart.
    try {
        std::thread([onDeath, text] { onDeath(text); }).detach();
    } catch (const std::system_error&) {
        onDeath(text);
    }
}

}  // namespace

void relayStderr(int fd) {
    // One byte more than a log line shows is enough to know that it has to be cut.
    constexpr size_t kKeep = kMaxDataPathText + 1;
    std::string line;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (std::string_view chunk(buf, static_cast<size_t>(n)); !chunk.empty();) {
            size_t nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
            if (line.size() < kKeep) line.append(part.substr(0, kKeep - line.size()));
            if (nl == std::string_view::npos) break;
            if (!line.empty()) log::line(fromDataPath(line));
            line.clear();
        }
    }
    if (!line.empty()) log::line(fromDataPath(line));
}

std::string describeExit(int pidfd) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0)
        return "is still running";
    if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
    return "was killed by signal " + std::to_string(info.si_status) + " (" +
           ::strsignal(info.si_status) + ")";
}

Result<std::unique_ptr<DataPathProcess>> DataPathProcess::spawn(const SandboxIdentity& id,
                                                                const SandboxPorts& ports,
                                                                DeathHandler onDeath) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return sysError("data path: socketpair");
    // Its standard error comes to us, never straight into tarvikd's log: a compromised process
    // could otherwise write lines that look like ours.
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        return sysError("data path: pipe", err);
    }
    // The same binary, whatever became of its path since it started.
    std::string uid = std::to_string(id.uid), gid = std::to_string(id.gid);
    std::string port = std::to_string(ports.server);
    char* argv[] = {const_cast<char*>("tarvikd"),
                    const_cast<char*>(kDataPathFlag),
                    uid.data(),
                    gid.data(),
                    port.data(),
                    nullptr};
    char* envp[] = {nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], kChannelFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kChannelFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // tarvikd's signals are tarvikd's: the process ends when its channel does, never by a
    // Ctrl-C meant for the helper. Its own group keeps the terminal's signals away.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pair[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(pair[0]);
        ::close(errPipe[0]);
        return sysError("data path: spawn", rc);
    }
    int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(pair[0]);
        ::close(errPipe[0]);
        return sysError("data path: pidfd", err);
    }
    auto ch = std::make_shared<Channel>();
    ch->sock = pair[0];
    std::unique_ptr<DataPathProcess> p(new DataPathProcess(pid, pidfd, ch));
    try {
        p->stderrReader_ = std::thread([fd = errPipe[0]] {
            relayStderr(fd);
            ::close(fd);
        });
    } catch (const std::system_error& e) {
        ::close(errPipe[0]);
        return makeError(std::string("data path: stderr thread: ") + e.what());
    }
    try {
        p->reader_ = std::thread(
            [ch, pidfd, pid, onDeath = std::move(onDeath)] { readLoop(ch, pidfd, pid, onDeath); });
    } catch (const std::system_error& e) {
        return makeError(std::string("data path: reader thread: ") + e.what());
    }
    return p;
}

DataPathProcess::~DataPathProcess() {
    {
        std::lock_guard lock(ch_->mu);
        ch_->stopping = true;
    }
    // The process sees the end of its channel, stops the stack and the core, and exits.
    ::shutdown(ch_->sock, SHUT_RDWR);
    if (!waitEnded(pidfd_, kStopDeadline)) {
        log::line("data path: process " + std::to_string(pid_) + " did not stop in time; killed");
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    }
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
    if (reader_.joinable()) reader_.join();
    if (stderrReader_.joinable()) stderrReader_.join();
    ::close(ch_->sock);
    ::close(pidfd_);
}

Result<Message> DataPathProcess::exchange(Kind kind, std::string_view payload, int fd,
                                          std::chrono::milliseconds deadline) {
    std::lock_guard one(requestMu_);
    uint64_t mine;
    {
        std::lock_guard lock(ch_->mu);
        if (ch_->closed) return makeError("data path process is gone");
        mine = ++ch_->sent;
    }
    if (auto err = sendMessage(ch_->sock, kind, payload, fd)) {
        std::lock_guard lock(ch_->mu);
        --ch_->sent;  // nothing went out: no reply will come for it
        return wrap("data path", *err);
    }
    std::unique_lock lock(ch_->mu);
    if (!ch_->cv.wait_for(lock, deadline, [&] { return ch_->answered >= mine || ch_->closed; }))
        return makeError("data path: no answer in " + std::to_string(deadline.count()) + " ms");
    if (ch_->answered != mine || !ch_->reply) return makeError("data path process is gone");
    Message m = std::move(*ch_->reply);
    ch_->reply.reset();
    return m;
}

Status DataPathProcess::request(Kind kind, std::string_view payload,
                                std::chrono::milliseconds deadline) {
    auto m = exchange(kind, payload, -1, deadline);
    if (!m) return m.error();
    if (m->kind != Kind::Ok) return makeError(fromDataPath(m->payload));
    return std::nullopt;
}

Status DataPathProcess::start(const StartRequest& request, int deviceFd) {
    auto m = exchange(Kind::Start, encodeStart(request), deviceFd, kRequestDeadline);
    if (!m) return wrap("xray start", m.error());
    switch (m->kind) {
        case Kind::Ok:
            return std::nullopt;
        case Kind::StackFailed:
            return makeError("netstack: " + fromDataPath(m->payload));
        default:
            return makeError("xray start: " + fromDataPath(m->payload));
    }
}

const std::atomic<int64_t>& DataPathProcess::up() const {
    return ch_->up;
}
const std::atomic<int64_t>& DataPathProcess::down() const {
    return ch_->down;
}

}  // namespace tarvik::helper::datapath
